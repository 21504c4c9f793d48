// kelvra-cli: the terminal twin of the desktop program. All work is done by
// the kelvra_cli library; this entry only hands it the process's streams.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/Cli.h"

int main(int argc, char** argv) {
    // Blocks of 128 KiB and more (the lists) mapped on their own and handed
    // back when freed, instead of a threshold that rises with them and
    // leaves the freed lists resident. (One malloc arena would save a few
    // MiB more on status but slows the threaded local walk by half.)
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // No write may end the program unseen: a socket or a pipe whose reader
    // has gone (a refused TLS data connection, "| head") fails the write
    // with EPIPE, which the commands report and stop on.
    signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    kelvra::gCliProgramPath = n > 0 ? std::string(self, static_cast<size_t>(n)) : argv[0];
    std::vector<std::string> args(argv + 1, argv + argc);
    kelvra::CliStreams io{std::cout, std::cerr, std::cin, isatty(2) == 1, isatty(0) == 1};
    const int rc = kelvra::RunCli(args, io);
    // Stopped by SIGINT or SIGTERM once what completed was saved: the
    // program ends by that signal, so that a shell sees 130 or 143 and a
    // script running it stops as for any interrupted program.
    if (const int sig = kelvra::StopSignal(); sig == SIGINT || sig == SIGTERM) {
        std::cout.flush();
        std::cerr.flush();
        signal(sig, SIG_DFL);
        raise(sig);
    }
    return rc;
}
