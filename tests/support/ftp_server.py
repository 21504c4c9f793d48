#!/usr/bin/python3
"""A real FTP server for the tests: pyftpdlib on 127.0.0.1 with one user.

Prints the port it listens on as the first line of stdout, then serves until
it is terminated. Every command line it receives is appended to --log (the
password shown as "PASS ****"), so tests can see what reached the server.
The password comes from the environment (KELVRA_TEST_FTP_PASSWORD);
KELVRA_TEST_FTP_SEND_LIMIT, when set, caps what the server sends over a data
connection at that many bytes per second, KELVRA_TEST_FTP_RECEIVE_LIMIT what
it takes in (for a transfer that must still be running when a test acts on
it).
--host ::1 listens on IPv6; --tls-cert/--tls-key serve explicit FTPS (TLS
required for the login and the data); --passive-only refuses PORT and EPRT;
--rnfr-reply TEXT answers every RNFR with TEXT (a server that can't rename). --drop-login N closes the connection of
the Nth login (1 the first) at its first RETR or STOR, or, with --drop-after K,
at the first RETR, STOR or RNFR after its first K RETR or STOR.
--drop-every K resets the connection that sends the server's Kth, 2Kth, ...
RETR or STOR (counted over all connections) instead of answering it, as a
link that drops every K files would.
--mute-after CMD carries out the first CMD (RNFR, RNTO) as usual, then sends
that connection nothing more: a client that stops there, as a kill would.
--login-folder PATH: the folder (below the root, "/sub") that a login starts
in, as a server that logs an account into its home below the root does.
--ports FIRST-LAST: the ports to listen on and to take passive data
connections on (the launcher's range out of the kernel's crowded ephemeral
ports); the kernel chooses when none of them is free.
"""
import argparse
import errno
import os
import random
import socket
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--user", default="user")
    ap.add_argument("--log", default="")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--tls-cert", default="")
    ap.add_argument("--tls-key", default="")
    ap.add_argument("--passive-only", action="store_true")
    ap.add_argument("--drop-login", type=int, default=0)
    ap.add_argument("--drop-after", type=int, default=0)
    ap.add_argument("--drop-every", type=int, default=0)
    ap.add_argument("--rnfr-reply", default="")
    ap.add_argument("--mute-after", default="")
    ap.add_argument("--ports", default="")
    ap.add_argument("--login-folder", default="")
    args = ap.parse_args()
    password = os.environ.get("KELVRA_TEST_FTP_PASSWORD", "secret")

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, password, args.root, perm="elradfmwMT")

    log_path = args.log

    base = FTPHandler
    if args.tls_cert:
        from pyftpdlib.handlers import TLS_FTPHandler
        base = TLS_FTPHandler

    logins = [0]
    transfers = [0]
    muted_once = [False]

    class Handler(base):
        def on_login(self, username):
            logins[0] += 1
            self.login_number = logins[0]
            if args.login_folder:
                self.fs.cwd = args.login_folder

        def pre_process_command(self, line, cmd, arg):
            if args.drop_every and cmd in ("RETR", "STOR"):
                transfers[0] += 1
                if transfers[0] % args.drop_every == 0:
                    # A reset, not an orderly close: what a broken link gives.
                    import struct
                    self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.close()
                    return
            if (args.drop_login and cmd in ("RETR", "STOR", "RNFR")
                    and getattr(self, "login_number", 0) == args.drop_login):
                seen = getattr(self, "transfers_seen", 0)
                if seen >= args.drop_after:
                    self.close()
                    return
                if cmd != "RNFR":
                    self.transfers_seen = seen + 1
            if log_path:
                shown = "PASS ****" if cmd == "PASS" else line
                with open(log_path, "a", encoding="utf-8", errors="surrogateescape") as f:
                    f.write(shown + "\n")
            return super().pre_process_command(line, cmd, arg)

        # pyftpdlib 1.5.7 keeps the ActiveDTP of a PORT or EPRT after it has
        # connected and handed its socket to the data channel, and closes it
        # at the session's next PORT, EPRT, PASV, EPSV or its end. That close
        # takes the descriptor number the connector once had off the IO
        # loop, and by then the number often belongs to another session's
        # connection: a data connection being made never completes ("Active
        # data channel timed out." after 30 s) or a control connection is no
        # longer read. With one session the number is rarely reused in
        # between; with several in active mode it soon is. A connector that
        # has connected owns nothing any more, so it is only forgotten.
        def _shutdown_connecting_dtp(self):
            if self._dtp_connector is not None and self._dtp_connector.connected:
                self._dtp_connector = None
            super()._shutdown_connecting_dtp()

        def respond(self, resp, *rest, **kwargs):
            if not getattr(self, "muted", False):
                super().respond(resp, *rest, **kwargs)

        def process_command(self, cmd, *rest, **kwargs):
            if cmd == args.mute_after and not muted_once[0]:
                muted_once[0] = True
                self.muted = True
            super().process_command(cmd, *rest, **kwargs)

        if args.rnfr_reply:
            def ftp_RNFR(self, path):
                self.respond(args.rnfr_reply)

        if args.passive_only:
            def ftp_PORT(self, line):
                self.respond("550 Permission denied.")

            def ftp_EPRT(self, line):
                self.respond("550 Permission denied.")

    Handler.authorizer = authorizer
    Handler.banner = "kelvra test server ready"
    Handler.use_sendfile = False
    if args.tls_cert:
        Handler.certfile = args.tls_cert
        Handler.keyfile = args.tls_key
        Handler.tls_control_required = True
        Handler.tls_data_required = True
    send_limit = int(os.environ.get("KELVRA_TEST_FTP_SEND_LIMIT", "0") or 0)
    receive_limit = int(os.environ.get("KELVRA_TEST_FTP_RECEIVE_LIMIT", "0") or 0)
    if send_limit > 0 or receive_limit > 0:
        class Throttled(ThrottledDTPHandler):
            write_limit = send_limit
            read_limit = receive_limit
        Handler.dtp_handler = Throttled

    import logging
    logging.basicConfig(level=logging.CRITICAL)

    ports = []
    if args.ports:
        first, last = (int(p) for p in args.ports.split("-"))
        ports = range(first, last + 1)
        Handler.passive_ports = ports
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    # Random ports of the range, then the kernel's choice when none was free.
    tries = [random.choice(ports) for _ in range(200)] if ports else []
    tries.append(0)
    for i, port in enumerate(tries):
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listener.bind((args.host, port))
            break
        except OSError as err:
            listener.close()
            if err.errno != errno.EADDRINUSE or i == len(tries) - 1:
                raise
    server = FTPServer(listener, Handler)
    server.max_cons = 64
    port = server.socket.getsockname()[1]
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()
    server.serve_forever(timeout=0.5)


if __name__ == "__main__":
    main()
