/*
 * Spends a step's retries one by one, with a wait before each login, and turns the outcome into a
 * return or an exception. Recover is called from Reconnecting's catch: when it returns the step
 * runs again, when it throws the step is over. The count stays in the Reconnector between losses,
 * so one object belongs to one step.
 */
#include "remote/Reconnect.h"

#include <algorithm>
#include <thread>

namespace kelvra {

namespace {

constexpr auto kLongestPause = std::chrono::seconds(64);
// How often a pause looks whether the work was stopped.
constexpr auto kStopLook = std::chrono::milliseconds(20);

}  // namespace

std::chrono::milliseconds Reconnects::Pause(int n) const {
    if (pause) return pause(n);
    std::chrono::milliseconds p(1000);
    // n = 3 doubles twice and gives 4 s; n = 7 reaches 64 s, where the second test ends the loop,
    // so a large n can't overflow.
    for (int i = 1; i < n && p < kLongestPause; ++i) p *= 2;
    return std::min<std::chrono::milliseconds>(p, kLongestPause);
}

Reconnects ReconnectsOf(const StringList& settings, std::function<std::chrono::milliseconds(int n)> pause) {
    Reconnects r;
    r.retries = SettingRetries(settings);
    r.pause = std::move(pause);
    return r;
}

namespace {
constexpr std::string_view kReconnectNote = "connection lost; logging in again (";
}  // namespace

std::string ReconnectNote(int n, int of) {
    return std::string(kReconnectNote) + std::to_string(n) + " of " + std::to_string(of) + ")";
}

bool IsReconnectNote(std::string_view note) { return note.substr(0, kReconnectNote.size()) == kReconnectNote; }

Reconnector::Reconnector(Remote& session, const Reconnects& policy, std::function<void(const std::string&)> say,
                         std::function<bool()> stopped)
    : session_(session), policy_(policy), say_(std::move(say)), stopped_(std::move(stopped)) {}

bool Reconnector::Stopped() const { return session_.Aborted() || (stopped_ && stopped_()); }

void Reconnector::Recover(const ConnectionLost& lost) {
    if (policy_.retries <= 0) throw lost;
    std::string cause = lost.what();
    while (used_ < policy_.retries) {
        // Counted before the login, so that a failed one uses up a retry too.
        ++used_;
        const std::string note = ReconnectNote(used_, policy_.retries);
        session_.TraceNote(note);
        if (say_) say_("   " + note);
        const auto until = std::chrono::steady_clock::now() + policy_.Pause(used_);
        // Sleeps at most 20 ms at a time, so that a stop is noticed soon even in a pause of a
        // minute.
        while (!Stopped() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                kStopLook, until - std::chrono::steady_clock::now()));
        // Must come before Connect, which ends the session's aborted state: an Abort during the
        // pause would otherwise be forgotten.
        if (Stopped()) throw NetError("Aborted");
        try {
            session_.Connect();
            return;
        } catch (const NetError& e) {
            // The work was stopped while it logged in: that is the end.
            if (Stopped()) throw NetError("Aborted");
            cause = e.what();
        }
    }
    const int n = policy_.retries;
    throw NetError(cause + "; given up after logging in again " + std::to_string(n) +
                   (n == 1 ? " time" : " times") + " (" + kKeyRetries + "=" + std::to_string(n) +
                   "): check the connection to the server and run it again (what was done is kept), "
                   "or allow more: kelvra-cli config WC " + kKeyRetries + " N");
}

}  // namespace kelvra
