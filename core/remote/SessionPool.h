// SessionPool: the sessions one piece of work runs over at once, the
// caller's first and extra ones opened when the work first asks for them.
// Session(i) for different i may come from different threads, each driving
// its own; an extra login that fails is no error: the work goes on without.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/Remote.h"
#include "text/StringList.h"

namespace kelvra {

// The extra sessions are opened by OpenRemote from the same settings and
// the login the pool holds in memory (or by the caller's opener), and
// closed when the pool goes.
class SessionPool {
public:
    // count sessions at most (below 1 counts as 1), first among them. trace
    // sees the extra sessions' dialogue, each line marked "[N] " (N from 2);
    // it is called from their threads, so it must be safe for that.
    SessionPool(Remote& first, const StringList& settings, const RemoteLogin& login, int count,
                TraceFn trace = {});
    // Builds an extra session, not connected yet, whose dialogue goes to
    // the trace it is given.
    using Opener = std::function<std::unique_ptr<Remote>(TraceFn trace)>;
    // The same with the extra sessions built by open (a backend the
    // settings don't name, such as a test's).
    SessionPool(Remote& first, Opener open, int count, TraceFn trace = {});
    // Closes the extra sessions and wipes the password.
    ~SessionPool();
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // How many sessions the work may use.
    int Count() const { return static_cast<int>(extras_.size()) + 1; }
    Remote& First() { return first_; }
    // Session i (0 is the first), connected; the first is connected by the
    // caller. nullptr when the extra session's login failed (traced as a
    // note, with the server's or the network's reason); later calls for it
    // give nullptr again at once.
    Remote* Session(int i);
    // The remote root of the work for the FTPDir text ftpDir (RemoteRoot),
    // resolved on the first session, on the caller's thread before the work
    // asks for extra sessions. From then on each extra session resolves its
    // own once after its login and, when that differs (another login
    // folder), is done without as a refused login is. Throws as RemoteRoot.
    std::string ResolveRoot(const std::string& ftpDir);
    // Closes extra session i after it failed with why (a lost connection),
    // traced as a note; Session(i) gives nullptr from then on.
    void Retire(int i, const std::string& why);
    // From any thread, once the work needs no more sessions: every extra
    // login under way fails promptly ("Aborted"), its Session call giving
    // nullptr (traced as a note). A login that has not reached the server's first wait yet may
    // miss it: a caller waiting for such a call repeats this.
    void StopLogins();

private:
    struct Extra {
        std::unique_ptr<Remote> session;
        bool refused = false;
        bool connecting = false;
        bool stopped = false;  // its login stopped by StopLogins
    };
    Remote& first_;
    RemoteLogin login_;  // what open_ logs in with, wiped at the end
    Opener open_;
    TraceFn trace_;
    std::vector<Extra> extras_;
    // ResolveRoot's FTPDir and root, which the extra sessions must agree on.
    std::optional<std::pair<std::string, std::string>> root_;
    std::mutex mutex_;  // guards extras_' bookkeeping and the trace's notes
};

}  // namespace kelvra
