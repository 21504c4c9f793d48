#!/usr/bin/python3
"""A real FTP server for the tests: pyftpdlib on 127.0.0.1 with one user.

Prints the port it listens on as the first line of stdout, then serves until
it is terminated. Every command line it receives is appended to --log (the
password shown as "PASS ****"), so tests can see what reached the server.
The password comes from the environment (KELVRA_TEST_FTP_PASSWORD);
KELVRA_TEST_FTP_SEND_LIMIT, when set, caps what the server sends over a data
connection at that many bytes per second (for a transfer that must still be
running when a test acts on it).
"""
import argparse
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--user", default="user")
    ap.add_argument("--log", default="")
    args = ap.parse_args()
    password = os.environ.get("KELVRA_TEST_FTP_PASSWORD", "secret")

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, password, args.root, perm="elradfmwMT")

    log_path = args.log

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            if log_path:
                shown = "PASS ****" if cmd == "PASS" else line
                with open(log_path, "a", encoding="utf-8", errors="surrogateescape") as f:
                    f.write(shown + "\n")
            return super().pre_process_command(line, cmd, arg)

    Handler.authorizer = authorizer
    Handler.banner = "kelvra test server ready"
    Handler.use_sendfile = False
    send_limit = int(os.environ.get("KELVRA_TEST_FTP_SEND_LIMIT", "0") or 0)
    if send_limit > 0:
        class Throttled(ThrottledDTPHandler):
            write_limit = send_limit
        Handler.dtp_handler = Throttled

    import logging
    logging.basicConfig(level=logging.CRITICAL)

    server = FTPServer(("127.0.0.1", 0), Handler)
    server.max_cons = 64
    port = server.socket.getsockname()[1]
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()
    server.serve_forever(timeout=0.5)


if __name__ == "__main__":
    main()
