/*
 * Starts a Python FTP server as a child process and learns its port from the first line it prints
 * into a pipe. The constructor turns the options into arguments, blocks until that line or the end
 * of the pipe arrives, and throws if it holds no port. The command log is a temporary file shared
 * by path: the child gets its name, Commands() reads it and ClearCommands() empties it.
 */
#include "RealFtpServer.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "Vsftpd.h"

namespace kelvra::test {

RealFtpServer::RealFtpServer(const std::string& root, const std::string& user,
                             const std::string& password, const RealFtpOptions& options)
    : root_(root), user_(user), password_(password), options_(options) {
    char logTemplate[] = "/tmp/kelvra-ftplog-XXXXXX";
    int logFd = mkstemp(logTemplate);
    if (logFd < 0) throw std::runtime_error("cannot create the server's command log");
    close(logFd);
    logPath_ = logTemplate;

    char errTemplate[] = "/tmp/kelvra-ftperr-XXXXXX";
    int errFd = mkstemp(errTemplate);
    if (errFd < 0) {
        unlink(logPath_.c_str());
        throw std::runtime_error("cannot create the server's error file");
    }
    close(errFd);
    const std::string errPath = errTemplate;
    const PortRange range = ServerPorts();
    // A range of 20000 to 20999 becomes "20000-20999"; without a range the text stays empty and
    // --ports is left out.
    const std::string ports =
        range.first > 0 ? std::to_string(range.first) + "-" + std::to_string(range.last) : "";

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    // The server must never outlive the test that started it.
    pid_ = ForkTestProcess(false);
    if (pid_ == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // What Python says before the port line (a traceback) is kept for
        // the failure's text; once serving, the server's stderr is not read.
        int err = open(errPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        // The copy at descriptor 2 survives the exec, although err itself is closed by O_CLOEXEC.
        if (err >= 0) dup2(err, 2);
        // Passed through the environment, so the password does not show in the process's argument
        // list.
        setenv("KELVRA_TEST_FTP_PASSWORD", password.c_str(), 1);
        // argv holds bare pointers, so every string behind them must live until execv.
        std::vector<const char*> argv = {"python3", KELVRA_FTP_SERVER_SCRIPT, "--root", root.c_str(),
                                         "--user", user.c_str(), "--log", logPath_.c_str(),
                                         "--host", options.host.c_str()};
        if (!ports.empty()) for (const char* a : {"--ports", ports.c_str()}) argv.push_back(a);
        if (!options.tlsCert.empty()) {
            for (const char* a : {"--tls-cert", options.tlsCert.c_str(), "--tls-key",
                                  options.tlsKey.c_str()})
                argv.push_back(a);
        }
        if (options.passiveOnly) argv.push_back("--passive-only");
        if (!options.rnfrReply.empty())
            for (const char* a : {"--rnfr-reply", options.rnfrReply.c_str()}) argv.push_back(a);
        if (!options.muteAfter.empty())
            for (const char* a : {"--mute-after", options.muteAfter.c_str()}) argv.push_back(a);
        if (!options.loginFolder.empty())
            for (const char* a : {"--login-folder", options.loginFolder.c_str()}) argv.push_back(a);
        // Named outside the if for that reason: temporaries would be gone before execv. dropAfter
        // has no effect unless dropLogin is above 0.
        const std::string drop = std::to_string(options.dropLogin);
        const std::string after = std::to_string(options.dropAfter);
        if (options.dropLogin > 0)
            for (const char* a : {"--drop-login", drop.c_str(), "--drop-after", after.c_str()}) argv.push_back(a);
        argv.push_back(nullptr);
        execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    // Without this the parent would hold a writing end itself, and the read below would never end
    // if the child died silently.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // An empty line or one that begins with text gives 0, which counts as a failed start.
    port_ = std::atoi(line.c_str());
    std::string complaint;
    if (port_ <= 0) {
        kill(pid_, SIGTERM);
        // Waiting first makes sure the traceback is written completely before it is read.
        waitpid(pid_, nullptr, 0);
        // The last line of a traceback says what went wrong.
        std::ifstream in(errPath);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) complaint = l;
    }
    // Removed on success too: a running server keeps writing to its open descriptor, and the space
    // is freed when it ends.
    unlink(errPath.c_str());
    if (port_ <= 0) {
        // The destructor does not run after a throw here, so the log is removed by hand.
        unlink(logPath_.c_str());
        throw std::runtime_error(
            "the pyftpdlib test server did not start: " +
            (complaint.empty() ? std::string("it ended without a word") : complaint) +
            (complaint.find("No module named") != std::string::npos
                 ? " (bash scripts/setup.sh installs python3-pyftpdlib)"
                 : ""));
    }
}

RealFtpServer::~RealFtpServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    unlink(logPath_.c_str());
}

std::vector<std::string> RealFtpServer::Commands() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Empties the file in place. Deleting it would cut Commands() off from a server that still has it
// open.
void RealFtpServer::ClearCommands() const { std::ofstream(logPath_, std::ios::trunc); }

}  // namespace kelvra::test
