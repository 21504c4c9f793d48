/*
 * Lends a piece of work its caller's session plus extra ones, each built and logged in when
 * Session first asks for it. Session marks a slot as connecting under the mutex, logs in with the
 * mutex released, then takes it again to record the outcome. StopLogins reads those marks to abort
 * logins under way. A root stored by ResolveRoot is compared after each extra login, so
 * ResolveRoot has to run before the extra sessions are asked for.
 */
#include "remote/SessionPool.h"

#include <algorithm>

#include "remote/OpenRemote.h"
#include "text/Errors.h"

namespace kelvra {

namespace {

// The trace of session number mark: its lines marked "[mark] ".
TraceFn Marked(const TraceFn& trace, int mark) {
    // An empty trace stays empty: wrapped, it would look callable and throw std::bad_function_call
    // at the first line.
    if (!trace) return {};
    return [trace, prefix = "[" + std::to_string(mark) + "] "](TraceDirection dir,
                                                              const std::string& line) {
        trace(dir, prefix + line);
    };
}

}  // namespace

SessionPool::SessionPool(Remote& first, const StringList& settings, const RemoteLogin& login,
                         int count, TraceFn trace)
    : SessionPool(first, Opener{}, count, std::move(trace)) {
    login_ = login;
    // Settings are copied into the opener, but the login is read from the member through this at
    // each opening.
    open_ = [this, settings](TraceFn marked) { return OpenRemote(settings, login_, std::move(marked)); };
}

// A count of 4 makes three extras, 0 makes none. The vector is never resized, so references to its
// elements stay valid without the mutex.
SessionPool::SessionPool(Remote& first, Opener open, int count, TraceFn trace)
    : first_(first), open_(std::move(open)), trace_(std::move(trace)),
      extras_(static_cast<size_t>(std::max(count, 1) - 1)) {}

SessionPool::~SessionPool() {
    for (Extra& e : extras_)
        if (e.session) e.session->Disconnect();
    login_.password.assign(login_.password.size(), '\0');
}

Remote* SessionPool::Session(int i) {
    if (i == 0) return &first_;
    // Session 1 is extras_[0] and is traced as "[2]"; an index past the end throws
    // std::out_of_range.
    Extra& e = extras_.at(static_cast<size_t>(i - 1));
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (e.refused) return nullptr;
        if (e.session && e.session->Connected()) return e.session.get();
        // A session that was built earlier but lost its connection is kept and connected again
        // below.
        if (!e.session)
            e.session = open_(Marked(trace_, i + 1));
        e.connecting = true;
    }
    // Lenient: servers commonly cap the connections from one address (421
    // or 530 at the login); the work then goes on with the sessions it has.
    try {
        e.session->Connect();
        std::optional<std::pair<std::string, std::string>> agreed;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            agreed = root_;
        }
        // Strict: the sessions of one piece of work name every path from
        // one root.
        if (agreed && !RemoteRootWritten(agreed->first)) {
            const std::string own = RemoteRoot(agreed->first, *e.session);
            if (own != agreed->second) {
                // The throw lands in the catch below, so a differing root also marks the slot
                // refused.
                e.session->Disconnect();
                throw KelvraError("its login folder makes the remote root \"" + own + "\", not \"" +
                                  agreed->second + "\"");
            }
        }
        std::lock_guard<std::mutex> hold(mutex_);
        e.connecting = false;
        return e.session.get();
    } catch (const KelvraError& error) {
        std::lock_guard<std::mutex> hold(mutex_);
        e.connecting = false;
        e.refused = true;
        if (trace_ && e.stopped)
            trace_(TraceDirection::Note,
                   "Session " + std::to_string(i + 1) + " not needed any more: its login stopped");
        else if (trace_)
            trace_(TraceDirection::Note, "Session " + std::to_string(i + 1) +
                                             " could not log in (" + error.what() +
                                             "); going on without it");
        return nullptr;
    }
}

std::string SessionPool::ResolveRoot(const std::string& ftpDir) {
    std::string root = RemoteRoot(ftpDir, first_);
    std::lock_guard<std::mutex> hold(mutex_);
    // Replaces the root of an earlier call; if RemoteRoot throws, the old one stays.
    root_.emplace(ftpDir, root);
    return root;
}

void SessionPool::StopLogins() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (Extra& e : extras_)
        if (e.connecting) {
            e.stopped = true;
            e.session->Abort();
        }
}

void SessionPool::Retire(int i, const std::string& why) {
    Extra& e = extras_.at(static_cast<size_t>(i - 1));
    std::lock_guard<std::mutex> hold(mutex_);
    e.refused = true;
    if (e.session) e.session->Disconnect();
    if (trace_)
        trace_(TraceDirection::Note,
               "Session " + std::to_string(i + 1) + " failed (" + why + "); going on without it");
}

}  // namespace kelvra
