// kelvra-cli's login: the user name and password (the terminal's echo off
// while it is typed), the number of sessions, and the session and pool set
// up from ftp.ini through the one opener.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "text/Errors.h"
#include "text/Numbers.h"
#include "text/Settings.h"
#include "text/TextCase.h"
#include "remote/OpenRemote.h"
#include "remote/Remote.h"
#include "remote/SessionPool.h"
#include "sync/WorkingCopy.h"
#include "cli/CliSession.h"

namespace kelvra {

namespace {

// The terminal's settings while echo is off, for the signal handler.
termios gSavedTerminal{};

// Ctrl-C (or a kill) at the prompt: echo back on, then die of the signal.
extern "C" void RestoreEchoAndDie(int sig) {
    tcsetattr(0, TCSANOW, &gSavedTerminal);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Turns echo off on fd 0 and restores it on every way out of the password
// prompt, a signal included.
class EchoOff {
public:
    EchoOff() {
        if (tcgetattr(0, &gSavedTerminal) != 0)
            throw KelvraError("cannot turn off echo on the terminal: " + SystemReason(errno));
        struct sigaction act {};
        act.sa_handler = RestoreEchoAndDie;
        sigemptyset(&act.sa_mask);
        // A signal ignored since the start (a background job, nohup) stays
        // ignored here too.
        for (size_t i = 0; i < kSignals.size(); ++i) {
            sigaction(kSignals[i], nullptr, &old_[i]);
            if (old_[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &act, nullptr);
        }
        termios quiet = gSavedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        if (tcsetattr(0, TCSAFLUSH, &quiet) != 0) {
            int e = errno;
            RestoreSignals();
            throw KelvraError("cannot turn off echo on the terminal: " + SystemReason(e));
        }
    }
    ~EchoOff() {
        tcsetattr(0, TCSANOW, &gSavedTerminal);
        RestoreSignals();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    void RestoreSignals() {
        for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    }
    std::array<struct sigaction, 4> old_{};
};

// One line from in without its line break; false at the end of the input.
bool ReadLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

std::string UserName(const CliArgs& args, CliStreams& io, const std::string& host) {
    if (args.Has("user")) return args.Get("user");
    if (const char* env = std::getenv("KELVRA_USER")) return env;
    if (io.inIsTerminal && !args.Has("password-stdin")) {
        io.err << "User for " << host << ": " << std::flush;
        std::string user;
        if (ReadLine(io.in, user)) return user;
    }
    throw UsageError("no user name: pass --user NAME or set KELVRA_USER");
}

// The password lives in this string and in the session only: it is never
// printed, traced, put into an error text or handed to another process.
// Over SFTP a password may not be needed at all (ssh-agent, a key file
// without a passphrase): with none given and no terminal to ask on, the
// login goes on without one.
std::string Password(const CliArgs& args, CliStreams& io, const std::string& user,
                     const std::string& host, bool sftp) {
    std::string password;
    if (args.Has("password-stdin")) {
        if (!ReadLine(io.in, password)) throw KelvraError("no password on standard input");
        return password;
    }
    if (const char* env = std::getenv("KELVRA_PASSWORD")) return env;
    if (!io.inIsTerminal && sftp) return "";
    if (!io.inIsTerminal)
        throw UsageError(
            "no password: set KELVRA_PASSWORD, pass --password-stdin, or run on a terminal");
    bool got;
    {
        // Echo goes off before the prompt shows, so that nothing typed
        // after the prompt can ever be echoed or flushed away.
        EchoOff quiet;
        io.err << "Password for " << user << "@" << host << ": " << std::flush;
        got = ReadLine(io.in, password);
    }
    if (!got) throw KelvraError("no password typed");
    return password;
}

// The sessions a command may work over: --parallel N, else Connections of
// ftp.ini. UsageError for a --parallel that is no count from 1 to 16.
int SessionCount(const CliArgs& args, const WorkingCopy& wc) {
    if (!args.Has("parallel")) return SettingConnections(wc.settings);
    const std::string n = args.Get("parallel");
    int count = 0;
    if (!ParseDigits(n, count) || !SettingSessionCount(n))
        throw UsageError("--parallel " + n + " is not a number of sessions (1 to 16)");
    return count;
}

}  // namespace

namespace {

// The first cause of a stop (0: none), and the session an apply runs over.
std::atomic<int> gStopCause{0};
std::atomic<Remote*> gAbortSession{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<Remote*>::is_always_lock_free,
              "used in a signal handler");

extern "C" void StopApplyOnSignal(int sig) { StopApply(sig); }

constexpr std::array<int, 2> kStopSignals = {SIGINT, SIGTERM};
std::array<struct sigaction, 2> gOldStopHandlers{};
std::array<bool, 2> gStopHandlerSet{};

}  // namespace

int StopSignal() { return gStopCause.load(); }

void ClearStop() { gStopCause = 0; }

void StopApply(int cause) {
    int none = 0;
    gStopCause.compare_exchange_strong(none, cause);
    if (Remote* s = gAbortSession.load()) s->Abort();
}

AbortOnSignal::AbortOnSignal(Remote& session) {
    gAbortSession = &session;
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
        struct sigaction now {};
        sigaction(kStopSignals[i], nullptr, &now);
        gStopHandlerSet[i] = now.sa_handler != SIG_IGN;
        if (!gStopHandlerSet[i]) continue;
        struct sigaction act {};
        act.sa_handler = StopApplyOnSignal;
        act.sa_flags = SA_RESETHAND;
        sigemptyset(&act.sa_mask);
        for (int other : kStopSignals) sigaddset(&act.sa_mask, other);
        sigaction(kStopSignals[i], &act, &gOldStopHandlers[i]);
    }
}

AbortOnSignal::~AbortOnSignal() {
    for (size_t i = 0; i < kStopSignals.size(); ++i)
        if (gStopHandlerSet[i]) sigaction(kStopSignals[i], &gOldStopHandlers[i], nullptr);
    gAbortSession = nullptr;
}

bool OutputClosed(CliStreams& io) {
    if (io.out.good()) return false;
    StopApply(SIGPIPE);
    return true;
}

int ReportStop(CliStreams& io, const char* command, bool applied) {
    const int cause = StopSignal();
    const std::string why = cause == SIGPIPE  ? "standard output was closed"
                            : cause == SIGINT ? "stopped by SIGINT"
                                              : "stopped by SIGTERM";
    if (applied)
        PrintError(io, why + "; what completed is saved, and kelvra-cli " + command +
                           " goes on from there");
    else
        PrintError(io, why + " before the apply began; nothing was applied (kelvra-cli " +
                           command + " -q applies without the list)");
    io.err.flush();
    return 128 + cause;
}

// Held while writing to stdout or stderr: the trace of several sessions and
// the apply's log come from different threads, and a write to stderr first
// flushes stdout (the two are tied).
std::mutex& OutputLock() {
    static std::mutex lock;
    return lock;
}

Login::Login(const CliArgs& args, CliStreams& io, const WorkingCopy& wc) {

    const int count = SessionCount(args, wc);
    std::string host = SettingFTPHost(wc.settings);
    if (host.empty())
        throw KelvraError(wc.MetaFile(kFileFtpIni) + " has no " + kKeyFTPHost + " line");
    RemoteLogin login;
    login.user = UserName(args, io, host);
    login.password = Password(args, io, login.user, host, SettingSFTP(wc.settings));
    TraceFn trace;
    if (args.Has("trace")) {
        std::ostream* err = &io.err;
        // Several sessions trace from their own threads: one line at a time.
        trace = [err](TraceDirection dir, const std::string& line) {
            // The session already masks the password; a PASS line is
            // masked here again so that no trace can ever show it (an
            // extra session's line begins with its "[N] " mark).
            size_t mark = 0;
            if (!line.empty() && line[0] == '[')
                if (size_t end = line.find("] "); end != std::string::npos && end < 4) mark = end + 2;
            bool pass = dir == TraceDirection::Sent && line.size() >= mark + 4 &&
                        (line.compare(mark, 4, "PASS") == 0 || line.compare(mark, 4, "pass") == 0);
            const char* sign = dir == TraceDirection::Sent       ? "> "
                               : dir == TraceDirection::Received ? "< "
                                                                 : "* ";
            std::lock_guard<std::mutex> hold(OutputLock());
            *err << sign
                 << (pass ? line.substr(0, mark) + "PASS ****" : PrintableText(line)) << "\n"
                 << std::flush;
        };
    }
    session = OpenRemote(wc.settings, login, trace);
    pool = std::make_unique<SessionPool>(*session, wc.settings, login, count, std::move(trace));
    login.password.assign(login.password.size(), '\0');

}

WalkOptions WalkOptionsOfEnvironment() {
    WalkOptions options;
    // Lenient: anything but a plain count means the engine's own choice.
    int n = 0;
    if (const char* env = std::getenv("KELVRA_WALK_THREADS"); env && ParseDigits(env, n) && n >= 1)
        options.localThreads = n;
    return options;
}

}  // namespace kelvra
