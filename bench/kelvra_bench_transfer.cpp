// kelvra-bench-transfer FTPINI get|put REMOTE LOCAL: builds the session an
// ftp.ini asks for (OpenRemote: Passive, TLS, TLSFingerprint, ...), logs in
// (KELVRA_USER, KELVRA_PASSWORD), moves one file in binary type the way a
// check-out (get) or check-in (put) does, and exits 0; on a failure prints
// it and exits 1. KELVRA_BENCH_TRACE set: the dialogue on stderr.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "remote/OpenRemote.h"
#include "remote/Remote.h"
#include "text/StringList.h"

int main(int argc, char** argv) {
    const std::string verb = argc == 5 ? argv[2] : "";
    if (verb != "get" && verb != "put") {
        std::fprintf(stderr, "usage: kelvra-bench-transfer FTPINI get|put REMOTE LOCAL\n");
        return 2;
    }
    const char* user = std::getenv("KELVRA_USER");
    const char* password = std::getenv("KELVRA_PASSWORD");
    try {
        kelvra::StringList settings;
        settings.LoadFromFile(argv[1]);
        kelvra::TraceFn trace;
        if (std::getenv("KELVRA_BENCH_TRACE"))
            trace = [](kelvra::TraceDirection d, const std::string& line) {
                std::fprintf(stderr, "%s %s\n", d == kelvra::TraceDirection::Sent ? ">" : "<",
                             line.c_str());
            };
        auto remote =
            kelvra::OpenRemote(settings, {user ? user : "", password ? password : ""}, trace);
        remote->Connect();
        remote->SetTransferType(kelvra::TransferType::Binary);
        if (verb == "get")
            remote->Retrieve(argv[3], argv[4]);
        else
            remote->Store(argv[4], argv[3]);
        remote->Disconnect();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvra-bench-transfer: %s\n", e.what());
        return 1;
    }
    return 0;
}
