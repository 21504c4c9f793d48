// kelvra-bench-get HOST PORT USER REMOTE LOCAL: logs in (password from
// KELVRA_PASSWORD), retrieves REMOTE in binary type into LOCAL the way a
// check-out does, and exits 0; on a failure prints it and exits 1.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "ftp/FtpSession.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: kelvra-bench-get HOST PORT USER REMOTE LOCAL\n");
        return 2;
    }
    const char* password = std::getenv("KELVRA_PASSWORD");
    try {
        kelvra::FtpSession session;
        session.SetHost(argv[1]);
        session.SetPort(std::atoi(argv[2]));
        session.SetUser(argv[3]);
        session.SetPassword(password ? password : "");
        session.Connect();
        session.SetTransferType(kelvra::TransferType::Binary);
        session.Retrieve(argv[4], argv[5]);
        session.Disconnect();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvra-bench-get: %s\n", e.what());
        return 1;
    }
    return 0;
}
