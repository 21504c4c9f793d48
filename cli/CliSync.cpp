// kelvra-cli's working-copy commands: init, status, checkout, checkin and
// remote-snapshot. Each opens the working copy, logs in only when a step
// needs the server, prints the system's own texts on stdout and leaves
// errors to RunCli (one line on stderr, exit 1; UsageError exit 2).
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "text/ByteSizes.h"
#include "text/Errors.h"
#include "text/Numbers.h"
#include "text/Settings.h"
#include "text/TextCase.h"
#include "text/StringList.h"
#include "cli/Cli.h"
#include "ftp/Channel.h"
#include "ftp/Remote.h"
#include "ftp/SessionPool.h"
#include "sync/Sync.h"
#include "sync/WorkingCopy.h"
#include "tree/uListTools.h"

namespace kelvra {

namespace {

// ---- login ---------------------------------------------------------------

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
        for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &act, &old_[i]);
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
std::string Password(const CliArgs& args, CliStreams& io, const std::string& user,
                     const std::string& host) {
    std::string password;
    if (args.Has("password-stdin")) {
        if (!ReadLine(io.in, password)) throw KelvraError("no password on standard input");
        return password;
    }
    if (const char* env = std::getenv("KELVRA_PASSWORD")) return env;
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

// Held while writing to stdout or stderr: the trace of several sessions and
// the apply's log come from different threads, and a write to stderr first
// flushes stdout (the two are tied).
std::mutex& OutputLock() {
    static std::mutex lock;
    return lock;
}

// The sessions a command may work over: --parallel N, else Connections of
// ftp.ini. UsageError for a --parallel that is no count from 1 to 16.
int SessionCount(const CliArgs& args, const WorkingCopy& wc) {
    if (!args.Has("parallel")) return SettingConnections(wc.settings);
    const std::string n = args.Get("parallel");
    if (n.find_first_not_of("0123456789") != std::string::npos || !SettingSessionCount(n))
        throw UsageError("--parallel " + n + " is not a number of sessions (1 to 16)");
    return std::stoi(n);
}

// A session set up from ftp.ini by the one opener, with the user and
// password resolved (so that a missing login is reported before any work),
// the trace on stderr when asked for; Connect logs in when a step first
// needs the server. With more than one session to work over, the login
// stays in memory for the extra ones, which the pool opens as the work
// needs them.
class Login {
public:
    Login(const CliArgs& args, CliStreams& io, const WorkingCopy& wc) {
        const int count = SessionCount(args, wc);
        std::string host = SettingFTPHost(wc.settings);
        if (host.empty())
            throw KelvraError(wc.MetaFile(kFileFtpIni) + " has no " + kKeyFTPHost + " line");
        RemoteLogin login;
        login.user = UserName(args, io, host);
        login.password = Password(args, io, login.user, host);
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
    Remote& Connect() {
        if (!session->Connected()) session->Connect();
        return *session;
    }
    // The pool of sessions, the first connected.
    SessionPool& Pool() {
        Connect();
        return *pool;
    }
    ~Login() {
        pool.reset();
        session->Disconnect();
    }
    Login(const Login&) = delete;
    Login& operator=(const Login&) = delete;

    std::unique_ptr<Remote> session;
    std::unique_ptr<SessionPool> pool;
};

// ---- output --------------------------------------------------------------

// The change list on stdout (names escaped: a name must not rewrite the
// terminal), then the walk's issues and the conflicts on stderr.
void PrintChanges(CliStreams& io, const PrepareResult& result, const char* nothing,
                  bool showChanges = true) {
    if (showChanges && result.Empty()) io.out << nothing << "\n";
    if (showChanges)
        for (const std::string& line : result.changes.lines()) io.out << PrintableText(line) << "\n";
    io.out.flush();
    PrintWalkIssues(io, result.issues);
    for (const std::string& path : result.conflicts)
        io.err << "conflict: " << PrintableText(path) << " (changed on both sides)\n";
    io.err.flush();
}

// "1:05" or "1:02:03": a duration in whole seconds.
std::string Duration(double seconds) {
    long long t = static_cast<long long>(seconds + 0.5);
    char buf[32];
    if (t >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
    return buf;
}

// Every log line goes to stdout as it comes (none with quiet); on a
// terminal, stderr carries one progress line per transfer, rewritten in
// place and cleared before the next log line. What the entries came to is
// counted for the summary line.
class CliLog : public LogSink {
public:
    CliLog(CliStreams& io, bool quiet) : io_(io), quiet_(quiet) {}
    ~CliLog() override {
        std::lock_guard<std::mutex> hold(OutputLock());
        ClearProgress();
    }

    void BeginLog() override {}
    void AddLine(const std::string& text) override {
        if (quiet_) return;
        std::lock_guard<std::mutex> hold(OutputLock());
        ClearProgress();
        io_.out << PrintableText(text) << "\n" << std::flush;
    }
    void MarkDone() override {
        std::lock_guard<std::mutex> hold(OutputLock());
        ClearProgress();
    }
    void EntryDone(int index, ApplyAction action) override {
        ++counts_[static_cast<size_t>(action)];
        if (index == lastIndex_) bytes_ += lastDone_;
        lastDone_ = 0;
        if (auto it = moved_.find(index); it != moved_.end()) {
            bytes_ += it->second;
            moved_.erase(it);
        }
    }
    void Progress(int index, int count, const std::string& path, int64_t done,
                  int64_t total) override {
        auto now = std::chrono::steady_clock::now();
        // The size from the snapshot comes first; the session may report
        // its bytes without one.
        if (path != lastPath_ || index != lastIndex_) {
            lastPath_ = path;
            lastIndex_ = index;
            knownTotal_ = -1;
            lastDone_ = 0;
            shownOnce_ = false;
            started_ = now;
        }
        if (done > lastDone_) lastDone_ = done;
        // Removals and folders come with nothing to count: no line for them.
        if (!io_.errIsTerminal || (total < 0 && done == 0)) return;
        if (total >= 0)
            knownTotal_ = total;
        else
            total = knownTotal_;
        // Nothing moved yet: the log line about the transfer comes next.
        if (done == 0) return;
        // ASCII mode may move more bytes than the file holds (line ends).
        if (done > total) total = -1;
        bool finished = total >= 0 && done == total;
        if (!DueToShow(now, finished)) return;
        std::lock_guard<std::mutex> hold(OutputLock());
        ShowLine(index, count, path, 0, done, total, now - started_);
    }

    // Over several sessions: one line for every running transfer, the
    // first one's name and the bytes of them all.
    void Transfers(int count, const std::vector<RunningTransfer>& running) override {
        for (const RunningTransfer& t : running) {
            int64_t& moved = moved_[t.index];
            if (t.done > moved) moved = t.done;
        }
        if (!io_.errIsTerminal) return;
        int64_t done = 0, total = 0;
        for (const RunningTransfer& t : running) {
            done += t.done;
            total = total < 0 || t.total < 0 || t.done > t.total ? -1 : total + t.total;
        }
        if (running.empty() || done == 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (!DueToShow(now, false)) return;
        const RunningTransfer& first = running.front();
        std::lock_guard<std::mutex> hold(OutputLock());
        ShowLine(first.index, count, first.path, static_cast<int>(running.size()) - 1, done, total,
                 now - begun_);
    }

    // "checkout: 3 downloaded, 1 folder created, 2 deleted, 0 failed; 12.0 KiB
    // in 0.4 s" on stderr, with "N folders left" when a deleted folder was.
    void PrintSummary(bool checkout, int failed) {
        std::lock_guard<std::mutex> hold(OutputLock());
        ClearProgress();
        auto count = [this](ApplyAction a) { return counts_[static_cast<size_t>(a)]; };
        auto some = [](int n, const char* one, const char* many) {
            return std::to_string(n) + " " + (n == 1 ? one : many);
        };
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
        char time[32];
        std::snprintf(time, sizeof time, "%.1f s", seconds);
        std::string line = std::string(checkout ? "checkout: " : "checkin: ") +
                           std::to_string(count(ApplyAction::Transferred)) +
                           (checkout ? " downloaded, " : " uploaded, ") +
                           some(count(ApplyAction::FolderCreated), "folder created, ",
                                "folders created, ") +
                           std::to_string(count(ApplyAction::Deleted)) + " deleted, ";
        if (count(ApplyAction::FolderLeft) > 0)
            line += some(count(ApplyAction::FolderLeft), "folder left, ", "folders left, ");
        line += std::to_string(failed) + " failed; " + HumanBytes(bytes_) + " in " + time;
        io_.err << line << "\n" << std::flush;
    }

private:
    // A terminal is slow next to a local transfer: a few updates a second
    // are enough, the last one always shown.
    bool DueToShow(std::chrono::steady_clock::time_point now, bool finished) {
        if (shownOnce_ && !finished && now - lastShown_ < std::chrono::milliseconds(100)) return false;
        lastShown_ = now;
        shownOnce_ = true;
        return true;
    }

    // "[2/9] /img/photo.jpg  1.2 MiB of 4.0 MiB (30%)  2.1 MiB/s  0:02 left",
    // "+2 more" after the name for that many other transfers running.
    void ShowLine(int index, int count, const std::string& path, int others, int64_t done,
                  int64_t total, std::chrono::steady_clock::duration since) {
        std::string line = "[" + std::to_string(index + 1) + "/" + std::to_string(count) + "] " +
                           PrintableText(path) + (others > 0 ? " +" + std::to_string(others) + " more" : "") +
                           "  " + HumanBytes(done);
        if (total >= 0) {
            line += " of " + HumanBytes(total);
            if (total > 0) line += " (" + std::to_string(done * 100 / total) + "%)";
        }
        // The rate since the transfer began, and the time left at that rate.
        const double seconds = std::chrono::duration<double>(since).count();
        if (seconds > 0) {
            const double rate = static_cast<double>(done) / seconds;
            line += "  " + HumanBytes(static_cast<int64_t>(rate)) + "/s";
            if (total >= 0 && rate > 0 && others == 0)
                line += "  " + Duration(static_cast<double>(total - done) / rate) + " left";
        }
        io_.err << "\r\033[K" << line << std::flush;
        shown_ = true;
    }

    void ClearProgress() {
        if (!shown_) return;
        io_.err << "\r\033[K" << std::flush;
        shown_ = false;
    }

    CliStreams& io_;
    const bool quiet_;
    const std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
    std::array<int, 4> counts_{};  // one per ApplyAction
    int64_t bytes_ = 0;
    int64_t lastDone_ = 0;
    bool shown_ = false;
    std::string lastPath_;
    int lastIndex_ = -1;
    int64_t knownTotal_ = -1;
    bool shownOnce_ = false;
    std::chrono::steady_clock::time_point started_{};
    std::chrono::steady_clock::time_point lastShown_{};
    std::map<int, int64_t> moved_;  // over several sessions: bytes by entry, until it is done
};

// Runs an apply with its log and ends it with the summary line, also when
// the apply fails (the error line then follows).
template <typename ApplyFn>
ApplyResult ApplyWithSummary(CliStreams& io, bool quiet, bool checkout, ApplyFn apply) {
    CliLog log(io, quiet);
    ApplyResult result;
    try {
        result = apply(log);
    } catch (...) {
        log.PrintSummary(checkout, 1);
        throw;
    }
    log.PrintSummary(checkout, static_cast<int>(result.failed.size()));
    return result;
}

// ---- checkout / checkin --------------------------------------------------

// The --skip paths as relative paths: a leading "/" added when missing, a
// closing "/" of a folder removed.
std::set<std::string> SkipPaths(const CliArgs& args) {
    std::set<std::string> paths;
    for (std::string p : args.All("skip")) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
        paths.insert(p);
    }
    return paths;
}

// Every entry checked but the skipped ones, the change lines moved out of
// result. A --skip that names no entry is refused before anything is
// applied: a typo must not let through the very entry that was meant to stay.
std::vector<ChangeItem> CheckedItems(PrepareResult& result, const CliArgs& args) {
    std::set<std::string> skip = SkipPaths(args);
    std::vector<ChangeItem> items = AllChecked(std::move(result.changes));
    std::set<std::string> used;
    for (ChangeItem& item : items) {
        std::string path(StringList::NameOf(item.line));
        if (skip.count(path)) {
            item.checked = false;
            used.insert(path);
        }
    }
    for (const std::string& p : skip)
        if (!used.count(p)) throw UsageError("--skip " + p + " names no entry of the change list");
    return items;
}

// Refuses an apply that would delete more than half of a baseline of at
// least 10 entries: a broken listing or an unreadable folder looks like a
// mass deletion, and a script must not wipe a site on it.
void GuardMassDelete(const WorkingCopy& wc, bool checkout, const std::vector<ChangeItem>& items,
                     const CliArgs& args, const char* sideName) {
    if (args.Has("allow-mass-delete")) return;
    const MassDeleteCheck check = CheckMassDelete(wc, checkout, items);
    if (check.Exceeds())
        throw KelvraError("refusing to delete " + std::to_string(check.checkedDeletes) + " of the " +
                          std::to_string(check.baselineEntries) + " entries of the " + sideName +
                          " baseline; nothing was applied (check the tree, or pass "
                          "--allow-mass-delete)");
}

ApplyOptions Options(const CliArgs& args) {
    ApplyOptions options;
    options.overwrite = args.Has("overwrite");
    return options;
}

// What the apply left pending: conflicts that Prepare did not show already
// (the other side changed in between) on stderr, and with --quiet (which
// leaves out the log) the failed entries as warnings; exit 1 when an entry
// failed.
int Finish(CliStreams& io, const CliArgs& args, const PrepareResult& prepared,
           const ApplyResult& applied) {
    if (args.Has("quiet")) {
        WalkIssues failed;
        for (const FailedEntry& f : applied.failed) failed.push_back({f.path, "failed: " + f.reason});
        PrintWalkIssues(io, failed);
    }
    const std::set<std::string> shown(prepared.conflicts.begin(), prepared.conflicts.end());
    for (const std::string& path : applied.conflicts)
        if (!shown.count(path)) io.err << "conflict: " << PrintableText(path) << " (changed on both sides)\n";
    io.err.flush();
    return applied.failed.empty() ? 0 : 1;
}

// SIGINT and SIGTERM while an apply runs abort the session's running
// operation, as the window's close does: the apply saves what it completed,
// removes the running transfer's temporary file and ends with "Aborted". A
// second signal ends the process at once. The earlier handlers come back
// when the apply is over.
Remote* gAbortSession = nullptr;

extern "C" void AbortSessionOnSignal(int) {
    if (Remote* s = gAbortSession) s->Abort();  // an atomic store and an eventfd write
}

class AbortOnSignal {
public:
    explicit AbortOnSignal(Remote& session) {
        gAbortSession = &session;
        struct sigaction act {};
        act.sa_handler = AbortSessionOnSignal;
        act.sa_flags = SA_RESETHAND;
        sigemptyset(&act.sa_mask);
        sigaction(SIGINT, &act, &oldInt_);
        sigaction(SIGTERM, &act, &oldTerm_);
    }
    ~AbortOnSignal() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
        gAbortSession = nullptr;
    }
    AbortOnSignal(const AbortOnSignal&) = delete;
    AbortOnSignal& operator=(const AbortOnSignal&) = delete;

private:
    struct sigaction oldInt_ {}, oldTerm_ {};
};

// init over an existing working copy would silently drop its settings:
// refused unless --force, naming every line of ftp.ini that would go.
void RefuseExistingWorkingCopy(const CheckoutNewFields& fields) {
    std::string root = fields.localRoot;
    if (root.empty()) return;  // CreateCheckout refuses it
    if (root.back() != '/') root.push_back('/');
    const std::string iniFile = root + kMetaDirName + "/" + kFileFtpIni;
    if (access(iniFile.c_str(), F_OK) != 0) return;
    StringList old;
    old.LoadFromFile(iniFile);
    const StringList fresh = CheckoutSettings(fields);
    std::string replaced;
    for (const std::string& line : old.lines()) {
        if (line.empty()) continue;
        bool kept = false;
        for (const std::string& n : fresh.lines()) kept = kept || n == line;
        if (!kept) replaced += std::string(replaced.empty() ? "" : ", ") + "\"" + line + "\"";
    }
    if (replaced.empty())
        throw KelvraError(fields.localRoot +
                          " is a working copy already, with these settings; pass --force to "
                          "create it again");
    throw KelvraError(fields.localRoot + " is a working copy already; init would replace " +
                      replaced + " (pass --force to do so)");
}

// What checkout and checkin do after Prepare: the change list (not with
// --quiet), what the walk left out and the conflicts are printed; the items
// to apply come back, unless this is a dry run or there is nothing to apply
// (then nothing); the change lines move from result into them.
std::optional<std::vector<ChangeItem>> ItemsToApply(const CliArgs& args, CliStreams& io,
                                                    const WorkingCopy& wc,
                                                    PrepareResult& result, bool checkout) {
    PrintChanges(io, result, checkout ? kNothingChanged : kNothingModified, !args.Has("quiet"));
    const bool nothing = result.Empty();
    std::vector<ChangeItem> items = CheckedItems(result, args);
    if (args.Has("dry-run") || nothing) return std::nullopt;
    GuardMassDelete(wc, checkout, items, args, checkout ? "remote" : "local");
    return items;
}

}  // namespace

// ---- commands ------------------------------------------------------------

int CmdRemoteSnapshot(const CliArgs& args, CliStreams& io) {
    WorkingCopy wc = OpenWorkingCopy(args.positional[0]);
    Login login(args, io, wc);
    StringList list;
    WalkIssues issues;
    GetRemoteFileList(login.Pool(), wc.FtpDir(), wc.ExMask(), list, &issues);
    for (const std::string& line : list.lines()) io.out << line << "\n";
    io.out.flush();
    PrintWalkIssues(io, issues);
    return 0;
}

int CmdInit(const CliArgs& args, CliStreams& io) {
    CheckoutNewFields fields;
    fields.localRoot = args.positional[0];
    if (!args.Has("host") || args.Get("host").empty())
        throw UsageError("init needs --host HOST");
    fields.ftpHost = args.Get("host");
    // The dialog's port field starts as "21"; --port "" clears it, and
    // ftp.ini then has no FTPPort line.
    if (args.Has("port")) {
        fields.ftpPort = args.Get("port");
        if (!fields.ftpPort.empty()) {
            int port = 0;
            if (fields.ftpPort.size() > 5 || !ParseDigits(fields.ftpPort, port) || port < 1 ||
                port > 65535)
                throw UsageError("--port " + fields.ftpPort + " is not a port number (1 to 65535)");
        }
    }
    fields.ftpDir = args.Get("dir");
    fields.exclusionMask = args.Get("mask");
    fields.passive = args.Has("passive");
    fields.tls = args.Has("tls");
    if (args.Has("tls-fingerprint")) {
        fields.tlsFingerprint = args.Get("tls-fingerprint");
        if (NormalFingerprint(fields.tlsFingerprint).empty())
            throw UsageError("--tls-fingerprint " + fields.tlsFingerprint +
                             " is not SHA256: followed by 64 hexadecimal digits");
    }
    if (args.Has("timeout")) {
        fields.timeout = args.Get("timeout");
        bool digits = !fields.timeout.empty() && fields.timeout.size() <= 9 &&
                      fields.timeout.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::atoi(fields.timeout.c_str()) < 1)
            throw UsageError("--timeout " + fields.timeout + " is not a number of seconds (1 or more)");
    }
    if (args.Has("connections")) {
        fields.connections = args.Get("connections");
        if (!SettingSessionCount(fields.connections) ||
            fields.connections.find_first_not_of("0123456789") != std::string::npos)
            throw UsageError("--connections " + fields.connections +
                             " is not a number of sessions (1 to 16)");
    }
    fields.createShortcut = !args.Has("no-shortcut");
    WarnOfMasks(io, fields.exclusionMask);
    if (!args.Has("force")) RefuseExistingWorkingCopy(fields);

    std::string program = "kelvra";
    if (auto slash = gCliProgramPath.rfind('/'); slash != std::string::npos)
        program = gCliProgramPath.substr(0, slash + 1) + "kelvra";
    std::string root = CreateCheckout(fields, program);
    io.out << "Working copy created: " << root << "\n";
    return 0;
}

int CmdStatus(const CliArgs& args, CliStreams& io) {
    WorkingCopy wc = OpenWorkingCopy(args.positional[0]);
    WarnOfMasks(io, wc.ExMask());
    Login login(args, io, wc);
    PrepareResult local = CheckinPrepare(wc, &login.Connect());
    io.out << "Local changes (checkin):\n";
    PrintChanges(io, local, kNothingModified);

    PrepareResult remote = CheckoutPrepare(wc, login.Pool());
    io.out << "Remote changes (checkout):\n";
    PrintChanges(io, remote, kNothingChanged);
    return 0;
}

int CmdCheckout(const CliArgs& args, CliStreams& io) {
    WorkingCopy wc = OpenWorkingCopy(args.positional[0]);
    WarnOfMasks(io, wc.ExMask());
    Login login(args, io, wc);
    PrepareResult result = CheckoutPrepare(wc, login.Pool());
    std::optional<std::vector<ChangeItem>> items = ItemsToApply(args, io, wc, result, true);
    if (!items) return 0;
    SessionPool& pool = login.Pool();
    AbortOnSignal stop(pool.First());
    return Finish(io, args, result, ApplyWithSummary(io, args.Has("quiet"), true, [&](LogSink& log) {
                      return CheckoutApply(wc, pool, std::move(*items), log, Options(args));
                  }));
}

int CmdCheckin(const CliArgs& args, CliStreams& io) {
    WorkingCopy wc = OpenWorkingCopy(args.positional[0]);
    WarnOfMasks(io, wc.ExMask());
    // Check-in Prepare is local only: a dry run needs no login at all, and
    // the server is asked for nothing until there is something to apply.
    std::optional<Login> login;
    if (!args.Has("dry-run")) login.emplace(args, io, wc);
    // The conflicts on the server are found by the apply, once logged in.
    PrepareResult result = CheckinPrepare(wc);
    std::optional<std::vector<ChangeItem>> items = ItemsToApply(args, io, wc, result, false);
    if (!items) return 0;
    // A failed login is no failed apply: it comes before the summary's count.
    SessionPool& pool = login->Pool();
    AbortOnSignal stop(pool.First());
    return Finish(io, args, result, ApplyWithSummary(io, args.Has("quiet"), false, [&](LogSink& log) {
                      return CheckinApply(wc, pool, std::move(*items), log, Options(args));
                  }));
}

}  // namespace kelvra
