// Round trips as a property: random trees and random events driven through
// the real kelvra-cli against a real server (pyftpdlib; vsftpd as root),
// with the data-safety invariants checked after every step. A case is one
// seed: the same seed makes the same trees, events and moments (a moment is
// a line of the run's output; what the run does between that line and the
// signal that stops it is the kernel's business, so a verdict must not
// depend on it). Every failure names the seed, the step, the events so far
// and the command that runs that case again.
//
// The invariants, after every step:
//   (a) no file that nobody deleted is gone from either side;
//   (b) every file that differs between the sides is offered by the next
//       Prepare of one direction (`status`), as a change or a conflict;
//   (c) after a check-out and a check-in with nothing in between, both
//       dry runs are empty;
//   (d) no temporary file is left after a run that was not killed;
//   (e) no change is lost: the content this test wrote last to a path, on
//       either side, is still held by one side until the test itself
//       replaced or deleted it there.
//
// The soak (scripts/soak.sh) runs the case of RoundTripSoak with seeds,
// server, steps and events from the environment:
//   KELVRA_SOAK_SEEDS=FIRST[-LAST]  KELVRA_SOAK_SERVER=pyftpdlib|vsftpd|sshd
//   KELVRA_SOAK_STEPS=N  KELVRA_SOAK_EVENTS=all|passing|name,name,...
// (KELVRA_SOAK_VERBOSE=1 prints the story of every case, not only a failed one).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "RealFtpServer.h"
#include "TestSupport.h"
#include "Sshd.h"
#include "Vsftpd.h"
#include "sync/Plan.h"
#include "text/Files.h"
#include "text/StrSearch.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;

const char* const kPassword = "Pw-r0undTr1p";

// ---- the event kinds -------------------------------------------------------

enum Event {
    kNewFile,             // a file created on one side
    kNewFolder,           // a folder with a file in it
    kChange,              // a file's content changed, its size too
    kSameSize,            // changed with its size kept (stamp an hour or more away)
    kDelete,              // a file, or a folder with everything in it, deleted
    kCaseRename,          // a file renamed to another letter case
    kDotName,             // a file whose name begins with "."
    kMask,                // a mask added to ExMask or taken out
    kKindChange,          // a file replaced by a folder, or a folder by a file
    kBothSides,           // one file changed on both sides before Prepare
    kColleagueDuring,     // the server's copy of a file changed while the apply runs
    kLocalDuring,         // the local copy of a file changed while the apply runs
    kColleagueAtRefresh,  // a file changed on the server after "Saving new cache."
    kKill,                // kill -9 after a random line of the run
    kEventCount
};

const char* const kEventNames[kEventCount] = {
    "new-file",  "new-folder",    "change",      "same-size",        "delete",
    "case-rename", "dot-name",    "mask",        "kind-change",      "both-sides",
    "colleague-during-apply",     "local-during-apply", "colleague-at-refresh", "kill-9"};

using Events = std::bitset<kEventCount>;

Events Of(std::initializer_list<Event> events) {
    Events set;
    for (Event e : events) set.set(e);
    return set;
}

// The one place that says which kinds run in the test command: those whose
// invariants hold on the engine as it stands. Add a kind here once the
// engine holds its invariants (the soak runs every kind with
// KELVRA_SOAK_EVENTS=all).
const Events kPassing = Of({kNewFile, kNewFolder, kChange, kSameSize, kDelete, kCaseRename, kDotName, kMask,
                            kKindChange, kBothSides, kColleagueDuring, kLocalDuring, kColleagueAtRefresh, kKill});

std::string EventList(const Events& events) {
    std::string text;
    for (int e = 0; e < kEventCount; ++e)
        if (events[e]) text += std::string(text.empty() ? "" : ",") + kEventNames[e];
    return text;
}

// "all", "passing", or names separated by ","; an unknown name fails.
Events ParseEvents(const std::string& text) {
    if (text == "all") return Events().set();
    if (text.empty() || text == "passing") return kPassing;
    Events set;
    std::stringstream in(text);
    for (std::string name; std::getline(in, name, ',');) {
        const auto* it = std::find(std::begin(kEventNames), std::end(kEventNames), name);
        if (it == std::end(kEventNames)) {
            ADD_FAILURE() << "KELVRA_SOAK_EVENTS: no event kind \"" << name << "\"; the kinds: "
                          << EventList(Events().set());
            return kPassing;
        }
        set.set(static_cast<size_t>(it - std::begin(kEventNames)));
    }
    return set;
}

// ---- running kelvra-cli ----------------------------------------------------

struct CliResult {
    int rc = -1;          // the exit code; -1 when a signal ended it
    int signal = 0;       // the signal that ended it, if one did
    bool killed = false;  // by this test's SIGKILL
    std::string out, err;
};

// Called with each stdout line as it arrives (the child still running);
// returns true when it killed the child. drain() reads, without waiting,
// what the child wrote since (while it is stopped: everything it wrote
// before the stop) and gives its whole lines; the hook is not called again
// for them.
using Drain = std::function<std::vector<std::string>()>;
using LineHook = std::function<bool(const std::string& line, pid_t child, const Drain& drain)>;

CliResult RunCli(const std::vector<std::string>& args, const std::string& ioDir,
                 const std::string& user, const std::string& password, const LineHook& hook = {}) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string errPath = ioDir + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(pipeFds[1], 1);
        dup2(err, 2);
        setenv("KELVRA_USER", user.c_str(), 1);
        setenv("KELVRA_PASSWORD", password.c_str(), 1);
        setenv("NO_COLOR", "1", 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KELVRA_CLI_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KELVRA_CLI_BINARY, argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    CliResult run;
    std::string partial;
    char buffer[4096];
    const Drain drain = [&] {
        for (pollfd p{pipeFds[0], POLLIN, 0}; poll(&p, 1, 0) == 1 && (p.revents & POLLIN);) {
            const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            run.out.append(buffer, static_cast<size_t>(n));
            partial.append(buffer, static_cast<size_t>(n));
        }
        std::vector<std::string> lines;
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
            lines.push_back(partial.substr(0, nl));
        return lines;
    };
    for (;;) {
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.out.append(buffer, static_cast<size_t>(n));
        partial.append(buffer, static_cast<size_t>(n));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
            const std::string line = partial.substr(0, nl);
            partial.erase(0, nl + 1);
            if (hook && !run.killed && hook(line, pid, drain)) run.killed = true;
        }
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.rc = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.err = ReadFile(errPath);
    return run;
}

// Stops the child, runs what, lets it go on.
void WhileStopped(pid_t child, const std::function<void()>& what) {
    kill(child, SIGSTOP);
    // Stopped, or ended before the signal came: either way left waitable.
    siginfo_t info {};
    waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WEXITED | WNOWAIT);
    what();
    kill(child, SIGCONT);
}

// ---- the trees -------------------------------------------------------------

struct Tree {
    std::map<std::string, std::string> files;  // "/a/b.txt" -> bytes
    std::set<std::string> folders;             // "/a"
    std::vector<std::string> temporaries;      // this program's temporary names, anywhere
};

// Everything below root; the metadata folder only for its temporaries.
Tree ReadTree(const std::string& root) {
    Tree tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        const std::string rel = it->path().string().substr(root.size());
        const bool meta = rel == "/.kelvra" || rel.rfind("/.kelvra/", 0) == 0;
        if (IsTemporaryName(it->path().filename().string())) {
            tree.temporaries.push_back(rel);
            continue;
        }
        if (meta) continue;
        if (it->is_directory(ec))
            tree.folders.insert(rel);
        else if (it->is_regular_file(ec))
            tree.files[rel] = ReadFile(it->path().string());
    }
    return tree;
}

std::string Fold(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}


bool IsDotPath(const std::string& path) { return path.find("/.") != std::string::npos; }

// ---- one case --------------------------------------------------------------

enum class ServerKind { Pyftpdlib, Vsftpd, Sshd };

const char* ServerName(ServerKind kind) {
    return kind == ServerKind::Pyftpdlib ? "pyftpdlib" : kind == ServerKind::Vsftpd ? "vsftpd" : "sshd";
}

// Why the server kind can't run here ("" when it can).
std::string Unavailable(ServerKind kind) {
    return kind == ServerKind::Vsftpd ? VsftpdServer::Unavailable()
           : kind == ServerKind::Sshd ? SshdServer::Unavailable()
                                      : "";
}

struct CaseSetup {
    ServerKind server = ServerKind::Pyftpdlib;
    uint64_t seed = 1;
    int steps = 12;
    Events events = kPassing;
};

class RoundTripCase {
public:
    explicit RoundTripCase(const CaseSetup& setup)
        : setup_(setup), rng_(setup.seed), serverRoot_(serverDir_.path()), local_(tmp_ / "wc"),
          io_(tmp_ / "io") {}

    // Runs every step; false (after one ADD_FAILURE with the whole story)
    // at the first invariant that does not hold.
    int StepsDone() const { return stepsDone_; }

    bool Run() {
        try {
            return Steps();
        } catch (const std::exception& e) {
            return Fail(std::string("the test could not go on: ") + e.what());
        }
    }

private:
    bool Steps() {
        MakeDirs(io_);
        // sshd serves a folder of its own, which the tree is written into.
        if (setup_.server == ServerKind::Sshd) {
            sshd_ = std::make_unique<SshdServer>();
            serverRoot_ = sshd_->site();
        }
        InitialTree();
        if (sshd_) {
            port_ = sshd_->port();
        } else if (setup_.server == ServerKind::Pyftpdlib) {
            pyftpd_ = std::make_unique<RealFtpServer>(serverRoot_, "user", kPassword);
            port_ = pyftpd_->port();
        } else {
            vsftpd_ = std::make_unique<VsftpdServer>(serverRoot_);
            port_ = vsftpd_->port();
        }
        user_ = vsftpd_ ? vsftpd_->user() : sshd_ ? SshdServer::user() : "user";
        password_ = vsftpd_ ? vsftpd_->password() : sshd_ ? "" : kPassword;
        Note("server " + std::string(ServerName(setup_.server)) + ", tree of " +
             std::to_string(model_[1].size()) + " files");
        std::vector<std::string> initArgs = {"init", local_, "--host", "127.0.0.1", "--port",
                                             std::to_string(port_), "--no-shortcut",
                                             // Passive: a soak of many cases at once makes
                                             // thousands of data connections, and an active
                                             // one's listening port can't reuse a port in
                                             // TIME_WAIT; a hang costs 20 s, not 120.
                                             "--passive", "--timeout", "20"};
        if (sshd_) {
            // No data connections over SFTP; the key pair and host key are the server's.
            initArgs.erase(std::find(initArgs.begin(), initArgs.end(), "--passive"));
            initArgs.insert(initArgs.end(), {"--sftp", "--key-file", sshd_->clientKey(), "--host-key-fingerprint",
                                             sshd_->hostKeyFingerprint()});
        }
        if (!mask_.empty()) initArgs.insert(initArgs.end(), {"--mask", mask_});
        CliResult init = Cli(initArgs);
        if (init.rc != 0) return Fail("init failed: " + init.err);
        // A check-in trusts a folder's listing for RelistAfter before it
        // writes there: a colleague's change within that window is the
        // documented limit, not a fault. At 0 every write is checked, and a
        // change the check misses is one.
        if (setup_.events[kColleagueDuring] && Cli({"config", local_, "RelistAfter", "0"}).rc != 0)
            return Fail("config RelistAfter 0 failed");
        if (setup_.events[kDotName]) {
            // Taken where the program knows the key; as today's default elsewhere.
            dotFiles_ = Cli({"config", local_, "DotFiles", "1"}).rc == 0;
            if (dotFiles_) Note("DotFiles=1");
        }
        if (!Apply(true, nullptr)) return false;
        if (!Check()) return false;
        for (step_ = 1; step_ <= setup_.steps; ++step_, ++stepsDone_) {
            const int edits = 1 + Pick(3);
            for (int i = 0; i < edits; ++i) Edit();
            if (Pick(4) == 0) {
                if (!RoundAndDryRuns()) return false;
            } else if (!Apply(Pick(2) == 0, ChooseMoment())) {
                return false;
            }
            if (!Check()) return false;
        }
        if (std::getenv("KELVRA_SOAK_VERBOSE")) std::printf("seed %llu:\n%s", static_cast<unsigned long long>(setup_.seed), story_.c_str());
        return true;
    }

    // ---- randomness (the engine of std::mt19937_64 is the same everywhere)
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
    template <class C>
    auto PickOf(const C& c) {
        auto it = c.begin();
        std::advance(it, Pick(static_cast<int>(c.size())));
        return *it;
    }

    std::string RandomBytes(size_t size) {
        // No line ends: ASCII mode may not change a byte of them.
        std::string s(size, 'a');
        for (char& c : s) c = static_cast<char>("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 "[Pick(63)]);
        return s;
    }

    // Content for path of a size it never had on either side: a change of
    // size shows whatever the stamps say, and a baseline line of an earlier
    // file there can never match it by chance.
    std::string NewContent(const std::string& path) {
        std::set<size_t>& used = sizes_[Fold(path)];
        size_t size = 1 + static_cast<size_t>(Pick(120));
        while (used.count(size)) ++size;
        used.insert(size);
        return RandomBytes(size);
    }

    // ---- the story, for every failure message
    void Note(const std::string& line) { story_ += "  step " + std::to_string(step_) + ": " + line + "\n"; }

    bool Fail(const std::string& what) {
        std::ostringstream m;
        m << "seed " << setup_.seed << " (" << ServerName(setup_.server) << ", " << setup_.steps
          << " steps, events " << EventList(setup_.events) << ") failed at step " << step_ << ": "
          << what << "\nwhat happened:\n"
          << story_ << "rerun: KELVRA_SOAK_SEEDS=" << setup_.seed
          << " KELVRA_SOAK_SERVER=" << ServerName(setup_.server) << " KELVRA_SOAK_STEPS=" << setup_.steps
          << " KELVRA_SOAK_EVENTS=" << EventList(setup_.events)
          << " build/tests/cli_RoundTripProperty_test --gtest_filter=RoundTripSoak.Seeds";
        ADD_FAILURE() << m.str();
        return false;
    }

    // vsftpd's account is shared by every vsftpd test on the machine, and
    // each server's start sets its password again (chpasswd rewrites
    // /etc/shadow): a login that meets the rewrite is refused. Such a run
    // did nothing at all (no output, the login comes first), so it is run
    // again, up to three times.
    CliResult Cli(const std::vector<std::string>& args, const LineHook& hook = {}) {
        for (int attempt = 1;; ++attempt) {
            CliResult r = RunCli(args, io_, user_, password_, hook);
            const bool refusedLogin = vsftpd_ && r.rc == 1 && r.out.empty() &&
                                      r.err.find("kelvra-cli: Login incorrect.") != std::string::npos;
            if (!refusedLogin || attempt == 3) return r;
            Note("login refused (the shared account was being set up): run again");
        }
    }

    // ---- the sides: 0 local, 1 the server
    const std::string& Root(int side) const { return side == 0 ? local_ : serverRoot_; }
    const char* SideName(int side) const { return side == 0 ? "local" : "server"; }
    Tree& Now(int side) {
        now_[side] = ReadTree(Root(side));
        return now_[side];
    }

    void InitialTree() {
        const int files = 6 + Pick(10);
        for (int i = 0; i < files; ++i) {
            std::string path = Pick(3) == 0 ? "" : "/" + PickOf(kFolders);
            if (!path.empty() && Pick(3) == 0) path += "/" + PickOf(kSubfolders);
            path += "/" + PickOf(kNames) + PickOf(kExtensions);
            if (Exists(serverRoot_ + path)) continue;
            Write(1, path, NewContent(path));
        }
        if (Pick(2) == 0) mask_ = "*.bak";
    }

    // Every write of this test goes through here: the file (and the
    // folders above it) on one side, the model told.
    void Write(int side, const std::string& path, const std::string& bytes, long stampShift = 0) {
        const std::string full = Root(side) + path;
        struct stat was {};
        const std::string old = stat(full.c_str(), &was) == 0 && S_ISREG(was.st_mode) ? ReadFile(full) : "";
        WriteFile(full, bytes);
        if (stampShift != 0) {
            // Earlier than any stamp this path had: the listing's minute
            // can't hide it, nor a baseline hold it already.
            time_t& lowest = lowestStamps_[Fold(path)];
            if (lowest == 0 || was.st_mtime < lowest) lowest = was.st_mtime;
            lowest -= stampShift;
            struct utimbuf times {lowest, lowest};
            utime(full.c_str(), &times);
        }
        Forget(path, old);
        model_[side][path] = bytes;
        live_[Fold(path)].insert(bytes);
        deleted_.erase(Fold(path));
        if (side == 1 && vsftpd_) vsftpd_->GiveTreeToUser();
        if (side == 1 && sshd_) sshd_->GiveSiteToUser();
    }

    // The test let go of old at path (replaced or deleted it on one side).
    void Forget(const std::string& path, const std::string& old) {
        if (auto it = live_.find(Fold(path)); it != live_.end()) {
            it->second.erase(old);
            if (it->second.empty()) live_.erase(it);
        }
    }

    void Remove(int side, const std::string& path) {
        const std::string full = Root(side) + path;
        auto below = [&](const std::string& p) { return p == path || p.rfind(path + "/", 0) == 0; };
        for (const auto& [p, bytes] : Now(side).files)
            if (below(p)) {
                Forget(p, bytes);
                deleted_.insert(Fold(p));
            }
        for (auto it = model_[side].begin(); it != model_[side].end();)
            if (below(it->first)) {
                deleted_.insert(Fold(it->first));
                it = model_[side].erase(it);
            } else {
                ++it;
            }
        std::error_code ec;
        fs::remove_all(full, ec);
    }

    // The files (not temporaries, not in the metadata folder) of one side.
    std::vector<std::string> Files(int side, bool withDot = true) {
        std::vector<std::string> paths;
        for (const auto& [p, bytes] : Now(side).files)
            if (withDot || !IsDotPath(p)) paths.push_back(p);
        return paths;
    }

    std::vector<std::string> Folders(int side) {
        std::vector<std::string> paths{""};
        for (const std::string& f : Now(side).folders)
            if (!IsDotPath(f)) paths.push_back(f);
        return paths;
    }

    bool Occupied(int side, const std::string& path) {
        const Tree& t = Now(side);
        for (const auto& [p, b] : t.files)
            if (Fold(p) == Fold(path) || p.rfind(path + "/", 0) == 0) return true;
        for (const std::string& f : t.folders)
            if (Fold(f) == Fold(path)) return true;
        return false;
    }

    // One random edit of an enabled kind.
    void Edit() {
        static const Event kEdits[] = {kNewFile, kNewFolder, kChange, kSameSize, kDelete, kCaseRename,
                                       kDotName, kMask, kKindChange, kBothSides};
        std::vector<Event> enabled;
        for (Event e : kEdits)
            if (setup_.events[e]) enabled.push_back(e);
        if (enabled.empty()) return;
        const Event e = PickOf(enabled);
        const int side = Pick(2);
        const std::string where = std::string(SideName(side)) + " ";
        switch (e) {
        case kNewFile:
        case kDotName: {
            const std::string name = e == kDotName ? PickOf(kDotNames) : PickOf(kNames) + PickOf(kExtensions);
            const std::string path = PickOf(Folders(side)) + "/" + name;
            if (Occupied(side, path) && !Now(side).files.count(path)) return;
            Write(side, path, NewContent(path));
            Note(where + (e == kDotName ? "dot file " : "new file ") + path);
            return;
        }
        case kNewFolder: {
            const std::string folder = PickOf(Folders(side)) + "/" + PickOf(kFolders);
            if (Occupied(side, folder)) return;
            const std::string path = folder + "/" + PickOf(kNames) + PickOf(kExtensions);
            Write(side, path, NewContent(path));
            Note(where + "new folder " + folder + " with " + path);
            return;
        }
        case kChange:
        case kSameSize: {
            std::vector<std::string> files = Files(side, setup_.events[kDotName]);
            if (files.empty()) return;
            const std::string path = PickOf(files);
            const std::string old = now_[side].files[path];
            if (e == kChange || old.empty()) {
                Write(side, path, NewContent(path));
                Note(where + "change " + path);
            } else {
                std::string bytes = old;
                for (char& c : bytes) c = c == 'x' ? 'y' : 'x';
                Write(side, path, bytes, 3600L * (1 + Pick(48)));
                Note(where + "same-size change " + path);
            }
            return;
        }
        case kDelete: {
            if (Pick(4) == 0 && Folders(side).size() > 1) {
                std::vector<std::string> folders = Folders(side);
                const std::string folder = folders[1 + static_cast<size_t>(Pick(static_cast<int>(folders.size()) - 1))];
                Remove(side, folder);
                Note(where + "delete folder " + folder);
                return;
            }
            std::vector<std::string> files = Files(side, setup_.events[kDotName]);
            if (files.empty()) return;
            const std::string path = PickOf(files);
            Remove(side, path);
            Note(where + "delete " + path);
            return;
        }
        case kCaseRename: {
            std::vector<std::string> files = Files(side, false);
            if (files.empty()) return;
            const std::string path = PickOf(files);
            std::string renamed = path;
            char& first = renamed[path.rfind('/') + 1];
            first = static_cast<char>(std::isupper(static_cast<unsigned char>(first)) ? std::tolower(first)
                                                                                    : std::toupper(first));
            for (const auto& [p, b] : now_[side].files)
                if (p != path && Fold(p) == Fold(renamed)) return;
            for (const std::string& f : now_[side].folders)
                if (Fold(f) == Fold(renamed)) return;
            // A new name for the same bytes, not a change of them: the
            // engine pairs names equal ignoring case, so a newer version or
            // a deletion on the other side may replace them; they become no
            // content of the test's own that they were not already, and a
            // deletion of the path on the other side still counts.
            const std::string bytes = now_[side].files[path];
            const auto live = live_.find(Fold(path));
            const bool wasLive = live != live_.end() && live->second.count(bytes);
            const bool wasDeleted = deleted_.count(Fold(path)) > 0;  // on the other side: it still goes
            // A rename keeps the file's stamp.
            struct stat was {};
            stat((Root(side) + path).c_str(), &was);
            Remove(side, path);
            Write(side, renamed, bytes);
            struct utimbuf times {was.st_mtime, was.st_mtime};
            utime((Root(side) + renamed).c_str(), &times);
            if (!wasLive) Forget(renamed, bytes);
            if (wasDeleted) deleted_.insert(Fold(path));
            Note(where + "case rename " + path + " to " + renamed);
            return;
        }
        case kMask: {
            const std::string m = PickOf(kMasks);
            std::vector<std::string> masks;
            std::stringstream in(mask_);
            bool had = false;
            for (std::string one; std::getline(in, one, ';');)
                if (one == m) had = true;
                else if (!one.empty()) masks.push_back(one);
            if (!had) masks.push_back(m);
            mask_.clear();
            for (const std::string& one : masks) mask_ += (mask_.empty() ? "" : ";") + one;
            CliResult r = mask_.empty() ? Cli({"config", local_, "--unset", "ExMask"})
                                                 : Cli({"config", local_, "ExMask", mask_});
            EXPECT_EQ(r.rc, 0) << r.err;
            Note(std::string(had ? "mask removed: " : "mask added: ") + m + " (ExMask=" + mask_ + ")");
            return;
        }
        case kKindChange: {
            std::vector<std::string> folders = Folders(side);
            if (Pick(2) == 0 || folders.size() < 2) {
                std::vector<std::string> files = Files(side, false);
                if (files.empty()) return;
                const std::string path = PickOf(files);
                Remove(side, path);
                Write(side, path + "/inner.txt", NewContent(path + "/inner.txt"));
                Note(where + "file " + path + " made a folder");
            } else {
                const std::string folder = folders[1 + static_cast<size_t>(Pick(static_cast<int>(folders.size()) - 1))];
                Remove(side, folder);
                Write(side, folder, NewContent(folder));
                Note(where + "folder " + folder + " made a file");
            }
            return;
        }
        case kBothSides: {
            std::vector<std::string> both;
            for (const std::string& p : Files(0, false))
                if (Now(1).files.count(p)) both.push_back(p);
            if (both.empty()) return;
            const std::string path = PickOf(both);
            Write(0, path, NewContent(path));
            Write(1, path, NewContent(path));
            Note("both sides change " + path);
            return;
        }
        default:
            return;
        }
    }

    // ---- moments within a run
    struct Moment {
        Event kind = kEventCount;
        int line = 0;  // the line index it comes at (an apply line for the "during" kinds)
    };

    const Moment* ChooseMoment() {
        std::vector<Event> enabled;
        for (Event e : {kColleagueDuring, kLocalDuring, kColleagueAtRefresh, kKill})
            if (setup_.events[e]) enabled.push_back(e);
        if (enabled.empty() || Pick(2) == 0) return nullptr;
        moment_.kind = PickOf(enabled);
        moment_.line = Pick(10);
        return &moment_;
    }

    static bool IsApplyLine(const std::string& line) {
        return line.rfind("Getting ", 0) == 0 || line.rfind("Uploading ", 0) == 0 ||
               line.rfind("Removing ", 0) == 0 || line.rfind("Creating ", 0) == 0 ||
               line.rfind("   ", 0) == 0;
    }

    // What a run's stdout said so far: its change list and, in the order
    // they ran, the entries its apply lines name.
    struct RunLines {
        std::vector<std::string> changed, printed;
        bool saving = false;
        void Take(const std::string& text) {
            if (text == "Saving new cache.") saving = true;
            if (!text.empty() && text[0] == '/' && text.find('=') != std::string::npos)
                changed.push_back(text.substr(0, text.rfind('=')));
            for (const char* verb : {"Getting ", "Uploading "})
                if (text.rfind(verb, 0) == 0 && text.rfind(" in ") != std::string::npos)
                    printed.push_back(text.substr(strlen(verb), text.rfind(" in ") - strlen(verb)));
            for (const char* verb : {"Removing ", "Creating ", "[not imp] Removing dir "})
                if (text.rfind(verb, 0) == 0 && text.ends_with("...."))
                    if (std::string p = text.substr(strlen(verb), text.size() - 4 - strlen(verb)); !p.empty() && p[0] == '/')
                        printed.push_back(p.back() == '/' ? p.substr(0, p.size() - 1) : p);
        }
    };

    // A file of side for a change at a moment of an apply that writes on
    // side (otherwise any file of the run's change list, or of the side).
    // Nothing can tell a change made between an entry's last check and its
    // write (a stat or a round trip before a rename), so the change goes
    // only where no write of this run can be under way: a file the run
    // doesn't touch, an entry done (one printed before the last entry
    // printed: the log comes in plan order), or one two or more places
    // after the last printed in the change list, which the plan runs in
    // that order (but a file onto a folder of the other side, which runs
    // last). The entry printed last and the one after it may be mid-write
    // (a held rename goes out with the next store).
    std::string PathForMoment(const RunLines& run, int side, bool writtenSide,
                              const std::set<std::string>& foldersThere) {
        std::vector<std::string> files;
        if (!writtenSide) {
            for (const std::string& p : run.changed)
                if (Now(side).files.count(p) && !IsDotPath(p)) files.push_back(p);
            if (files.empty()) files = Files(side, false);
            return files.empty() ? "" : PickOf(files);
        }
        std::map<std::string, size_t> order;  // folded change-list path -> its place
        for (size_t i = 0; i < run.changed.size(); ++i) order.emplace(Fold(run.changed[i]), i);
        std::set<std::string> done;
        size_t last = 0;
        if (!run.printed.empty()) {
            for (size_t i = 0; i + 1 < run.printed.size(); ++i) done.insert(Fold(run.printed[i]));
            if (auto it = order.find(Fold(run.printed.back())); it != order.end()) last = it->second;
        }
        for (const std::string& p : Files(side, false)) {
            const std::string f = Fold(p);
            bool touched = false;
            for (const auto& [c, i] : order)
                if (f == c || f.rfind(c + "/", 0) == 0) touched = true;
            const auto it = order.find(f);
            const bool ahead = it != order.end() && !run.printed.empty() && it->second >= last + 2 &&
                               !foldersThere.count(f) && !done.count(f);
            if (run.saving || !touched || done.count(f) || ahead) files.push_back(p);
        }
        return files.empty() ? "" : PickOf(files);
    }

    void ChangeAtMoment(int side, const std::string& path, const std::string& when) {
        if (path.empty()) return;
        Write(side, path, NewContent(path));
        Note(std::string(side == 1 ? "colleague" : "local") + " change of " + path + " " + when);
    }

    // One check-out or check-in, with the moment's event when one is given.
    bool Apply(bool checkout, const Moment* moment) {
        const char* dir = checkout ? "checkout" : "checkin";
        const int written = checkout ? 0 : 1;  // the side the apply writes on
        std::set<std::string> foldersThere;    // as the Prepare sees them
        for (const std::string& f : Now(written).folders) foldersThere.insert(Fold(f));
        RunLines run;
        int line = 0, applyLine = 0;
        bool acted = false;
        LineHook hook = [&](const std::string& text, pid_t child, const Drain& drain) {
            run.Take(text);
            const int at = line++;
            if (!moment || acted) return false;
            const bool applying = IsApplyLine(text);
            const int atApply = applying ? applyLine++ : -1;
            const bool saving = text == "Saving new cache.";
            const std::string after = "after line \"" + text + "\"";
            // The lines the child wrote before it stopped, for where it is.
            const auto stoppedAt = [&] {
                for (const std::string& more : drain()) run.Take(more);
            };
            switch (moment->kind) {
            case kKill:
                if (at < moment->line && text != "Everything done.") return false;
                acted = true;
                kill(child, SIGKILL);
                Note(std::string("kill -9 of the ") + dir + " " + after);
                return true;
            case kColleagueDuring:
            case kLocalDuring: {
                if (!saving && (!applying || atApply < moment->line)) return false;
                acted = true;
                const int side = moment->kind == kColleagueDuring ? 1 : 0;
                WhileStopped(child, [&] {
                    stoppedAt();
                    ChangeAtMoment(side, PathForMoment(run, side, side == written, foldersThere),
                                   "during the " + std::string(dir) + ", " + after);
                });
                return false;
            }
            case kColleagueAtRefresh:
                if (!saving) return false;
                acted = true;
                WhileStopped(child, [&] {
                    stoppedAt();
                    ChangeAtMoment(1, PathForMoment(run, 1, false, foldersThere), "at the refresh of the " + std::string(dir));
                });
                return false;
            default:
                return false;
            }
        };
        CliResult r = Cli({dir, local_, "--allow-mass-delete"}, hook);
        if (r.killed) return true;
        Note(std::string(dir) + ": exit " + std::to_string(r.rc) + Summary(r));
        lastRc_ = r.rc;
        lastOut_ = r.out;
        lastErr_ = r.err;
        if (r.signal != 0) return Fail(std::string(dir) + " died by signal " + std::to_string(r.signal) + "\n" + r.err);
        if (r.rc != 0 && r.rc != 1) return Fail(std::string(dir) + " exited " + std::to_string(r.rc) + "\n" + r.err);
        return CheckNoTemporaries(dir);
    }

    // For the story: everything the run said on stderr (the summary,
    // conflicts, warnings, errors) and its failed entries.
    static std::string Summary(const CliResult& r) {
        std::string s;
        std::istringstream in(r.err);
        for (std::string l; std::getline(in, l);) s += "\n      " + l;
        std::istringstream out(r.out);
        for (std::string l; std::getline(out, l);)
            if (l.rfind("   failed:", 0) == 0) s += "\n     " + l;
        return s;
    }

    // (c): a check-out, a check-in, then nothing left either way.
    bool RoundAndDryRuns() {
        if (!Apply(true, nullptr)) return false;
        const bool outClean = lastRc_ == 0 && lastErr_.find("conflict:") == std::string::npos &&
                              lastOut_.find("   failed:") == std::string::npos;
        if (!Apply(false, nullptr)) return false;
        const bool inClean = lastRc_ == 0 && lastErr_.find("conflict:") == std::string::npos &&
                             lastOut_.find("   failed:") == std::string::npos;
        if (!outClean || !inClean) {
            Note("round ended in an error, a conflict or a failed entry: no dry-run check");
            return true;
        }
        CliResult co = Cli({"checkout", local_, "--dry-run"});
        CliResult ci = Cli({"checkin", local_, "--dry-run"});
        if (co.rc != 0 || co.out != "Nothing has been changed!\n" || co.err.find("conflict:") != std::string::npos)
            return Fail("(c) the check-out dry run after a clean round is not empty:\n" + co.out + co.err);
        if (ci.rc != 0 || ci.out != "Nothing has been modified!\n" || ci.err.find("conflict:") != std::string::npos)
            return Fail("(c) the check-in dry run after a clean round is not empty:\n" + ci.out + ci.err);
        Note("round, both dry runs empty");
        return true;
    }

    // (d)
    bool CheckNoTemporaries(const char* dir) {
        for (int side = 0; side < 2; ++side)
            for (const std::string& t : Now(side).temporaries)
                return Fail(std::string("(d) a temporary file is left after the ") + dir + " on the " +
                            SideName(side) + " side: " + t);
        return true;
    }

    bool Masked(const std::string& path) const {
        return !mask_.empty() && !LocalWalkRule(mask_, true).Records(path);
    }

    // (a), (e) and (b), then the model takes the sides as they are.
    bool Check() {
        for (int side = 0; side < 2; ++side) {
            const Tree& now = Now(side);
            // Names equal ignoring case are one entry to the engine: a
            // write under one case replaces the file under another.
            std::set<std::string> folded;
            for (const auto& [p, b] : now.files) folded.insert(Fold(p));
            for (const auto& [path, bytes] : model_[side])
                if (!folded.count(Fold(path)) && !deleted_.count(Fold(path)))
                    return Fail(std::string("(a) ") + path + " is gone from the " + SideName(side) +
                                " side, and nobody deleted it");
        }
        for (const auto& [path, versions] : live_)
            for (const std::string& v : versions) {
                bool held = false;
                for (int side = 0; side < 2 && !held; ++side)
                    for (const auto& [p, bytes] : now_[side].files)
                        if (bytes == v && Fold(p) == Fold(path)) held = true;
                if (!held)
                    return Fail("(e) the content last written to " + path + " (" + std::to_string(v.size()) +
                                " bytes) is on neither side: a change was lost");
            }

        CliResult st = Cli({"status", local_});
        if (st.rc != 0) return Fail("status failed (exit " + std::to_string(st.rc) + "):\n" + st.err);
        std::set<std::string> offered;
        std::istringstream out(st.out), err(st.err);
        for (std::string l; std::getline(out, l);)
            if (!l.empty() && l[0] == '/' && l.find('=') != std::string::npos) offered.insert(Fold(l.substr(0, l.rfind('='))));
        const std::string conflict = "conflict: ", tail = " (changed on both sides)";
        for (std::string l; std::getline(err, l);)
            if (l.rfind(conflict, 0) == 0 && l.ends_with(tail))
                offered.insert(Fold(l.substr(conflict.size(), l.size() - conflict.size() - tail.size())));
        for (int side = 0; side < 2; ++side)
            for (const auto& [path, bytes] : now_[side].files) {
                // vsftpd's listing (without force_dot_files) hides names that
                // begin with ".": what the server never shows can't be offered.
                if (Masked(path) || (IsDotPath(path) && (!dotFiles_ || vsftpd_))) continue;
                bool same = false;
                for (const auto& [p, b] : now_[1 - side].files)
                    if (b == bytes && Fold(p) == Fold(path)) same = true;
                if (!same && !offered.count(Fold(path)))
                    return Fail("(b) " + path + " differs between the sides (" + SideName(side) +
                                " has it), and no Prepare offers it; status said:\n" + st.out + st.err);
            }
        model_[0] = now_[0].files;
        model_[1] = now_[1].files;
        Note("invariants hold (" + std::to_string(model_[0].size()) + " local files, " +
             std::to_string(model_[1].size()) + " on the server)");
        return true;
    }

    inline static const std::vector<std::string> kFolders = {"d1", "d2", "Docs"};
    inline static const std::vector<std::string> kSubfolders = {"sub", "e"};
    inline static const std::vector<std::string> kNames = {"a", "b", "c", "Idx", "e", "note"};
    inline static const std::vector<std::string> kExtensions = {".txt", ".bin", ".html", ".bak"};
    inline static const std::vector<std::string> kDotNames = {".htaccess", ".user.ini", ".well"};
    inline static const std::vector<std::string> kMasks = {"*.bak", "*/sub"};

    CaseSetup setup_;
    std::mt19937_64 rng_;
    TempDir tmp_;
    TempDir serverDir_;  // served itself: vsftpd's user must enter it, not the rest
    std::string serverRoot_, local_, io_;
    std::unique_ptr<RealFtpServer> pyftpd_;
    std::unique_ptr<VsftpdServer> vsftpd_;
    std::unique_ptr<SshdServer> sshd_;
    int port_ = 0;
    std::string user_, password_;
    std::string mask_;
    bool dotFiles_ = false;
    int step_ = 0, stepsDone_ = 0;
    std::string story_;
    Moment moment_;
    int lastRc_ = 0;
    std::string lastOut_, lastErr_;
    Tree now_[2];
    // By path ignoring case: the sizes its contents had, the earliest stamp given.
    std::map<std::string, std::set<size_t>> sizes_;
    std::map<std::string, time_t> lowestStamps_;
    // Each side's files at the last check, with the test's own edits since.
    std::map<std::string, std::string> model_[2];
    // Paths the test deleted on either side and has not written since: the
    // other side may lose them through a sync, at any later step. Folded:
    // names equal ignoring case are one entry to the engine, so a deletion
    // of a.txt here takes the other side's A.txt.
    std::set<std::string> deleted_;
    // For each path, the contents the test wrote and has not let go of.
    // Folded too: a case rename keeps the content it had, and an edit under
    // either name lets go of it.
    std::map<std::string, std::set<std::string>> live_;
};

// ---- the cases -------------------------------------------------------------

struct Registered {
    ServerKind server;
    uint64_t seed;
};

void PrintTo(const Registered& r, std::ostream* os) { *os << ServerName(r.server) << " seed " << r.seed; }

class RoundTripProperty : public ::testing::TestWithParam<Registered> {};

TEST_P(RoundTripProperty, InvariantsHoldAfterEveryStep) {
    CaseSetup setup;
    setup.server = GetParam().server;
    setup.seed = GetParam().seed;
    setup.steps = 24;
    if (std::string why = Unavailable(setup.server); !why.empty()) GTEST_SKIP() << why;
    RoundTripCase(setup).Run();
}

INSTANTIATE_TEST_SUITE_P(Seeds, RoundTripProperty,
                         ::testing::Values(Registered{ServerKind::Pyftpdlib, 1}, Registered{ServerKind::Pyftpdlib, 2},
                                           Registered{ServerKind::Pyftpdlib, 3}, Registered{ServerKind::Vsftpd, 1},
                                           Registered{ServerKind::Vsftpd, 2}, Registered{ServerKind::Vsftpd, 3},
                                           Registered{ServerKind::Sshd, 1}, Registered{ServerKind::Sshd, 2}),
                         [](const ::testing::TestParamInfo<Registered>& info) {
                             return std::string(ServerName(info.param.server)) + "_" + std::to_string(info.param.seed);
                         });

std::string ReadFileOr(const char* path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The sockets in TIME_WAIT on this machine (IPv4 and IPv6).
long TimeWaitSockets() {
    long total = 0;
    for (const char* file : {"/proc/net/sockstat", "/proc/net/sockstat6"}) {
        std::istringstream in(ReadFileOr(file));
        for (std::string word; in >> word;)
            if (word == "tw") {
                long n = 0;
                in >> n;
                total += n;
            }
    }
    return total;
}

// The soak's entry: the seeds of KELVRA_SOAK_SEEDS, each a case of its own;
// one line per case on stdout ("seed N: ok after S steps", or FAILED).
TEST(RoundTripSoak, Seeds) {
    const std::string seeds = Env("KELVRA_SOAK_SEEDS");
    if (seeds.empty()) GTEST_SKIP() << "set KELVRA_SOAK_SEEDS=FIRST[-LAST] (scripts/soak.sh does)";
    const size_t dash = seeds.find('-');
    const uint64_t first = std::stoull(seeds.substr(0, dash));
    const uint64_t last = dash == std::string::npos ? first : std::stoull(seeds.substr(dash + 1));
    CaseSetup setup;
    const std::string server = Env("KELVRA_SOAK_SERVER");
    setup.server = server == "vsftpd" ? ServerKind::Vsftpd : server == "sshd" ? ServerKind::Sshd : ServerKind::Pyftpdlib;
    if (std::string why = Unavailable(setup.server); !why.empty()) GTEST_SKIP() << why;
    setup.steps = Env("KELVRA_SOAK_STEPS").empty() ? 24 : std::stoi(Env("KELVRA_SOAK_STEPS"));
    setup.events = ParseEvents(Env("KELVRA_SOAK_EVENTS"));
    for (uint64_t seed = first; seed <= last; ++seed) {
        setup.seed = seed;
        // Every data connection leaves a port in TIME_WAIT for a minute: a
        // soak of many cases at once would use up the ports and see its runs
        // fail for that. The next case waits while most of them are taken.
        while (TimeWaitSockets() > 18000) sleep(1);
        RoundTripCase one(setup);
        const bool ok = one.Run();
        std::printf("seed %llu: %s after %d steps\n", static_cast<unsigned long long>(seed), ok ? "ok" : "FAILED",
                    one.StepsDone());
        std::fflush(stdout);
    }
}

}  // namespace
}  // namespace kelvra::test
