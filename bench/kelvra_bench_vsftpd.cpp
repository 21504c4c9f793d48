// kelvra-bench-vsftpd ROOT [KEY=VALUE]...: starts vsftpd through the tests'
// launcher (as root, a temporary configuration, a login with a fresh password
// that exists only in the server's mount namespace, a free port on
// 127.0.0.1), prints "PORT USER PASSWORD" on one line, and serves
// until SIGTERM or SIGINT, when it stops the server and exits 0. A server
// that does not come up is printed and exits 1.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Vsftpd.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kelvra-bench-vsftpd ROOT [KEY=VALUE]...\n");
        return 2;
    }
    try {
        kelvra::test::VsftpdServer server(argv[1], std::vector<std::string>(argv + 2, argv + argc));
        // Blocked only now: vsftpd, forked above, must not inherit the mask.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        sigprocmask(SIG_BLOCK, &stop, nullptr);
        std::printf("%d %s %s\n", server.port(), server.user().c_str(), server.password().c_str());
        std::fflush(stdout);
        int sig;
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvra-bench-vsftpd: %s\n", e.what());
        return 1;
    }
    return 0;
}
