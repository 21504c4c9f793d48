// Reconnect: how a piece of work meets a lost connection (ConnectionLost):
// its session logs in again and the step runs again, up to Retries times,
// with a growing pause before each login, each said in the trace (and the
// work's log). A Reconnector is driven by the thread that drives its
// session; it fails with the step's own error when it may not go on, and
// with a NetError naming the cause and the next step once the retries are
// used up.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "remote/Remote.h"
#include "text/Settings.h"
#include "text/StringList.h"

namespace kelvra {

// How many times one step logs in again, and the pause before each.
struct Reconnects {
    int retries = kDefaultRetries;  // 0: the first loss ends the work
    // The pause before the n-th login again of a step (n from 1); empty:
    // 1 s, doubled each time, at most 64 s. Tests give their own (none).
    std::function<std::chrono::milliseconds(int n)> pause;
    std::chrono::milliseconds Pause(int n) const;
};

// The retries a working copy's settings ask for (Retries), with the
// given pauses.
Reconnects ReconnectsOf(const StringList& settings,
                        std::function<std::chrono::milliseconds(int n)> pause = {});

// "connection lost; logging in again (n of of)": the trace's note, and
// (indented by three blanks, as an entry's lines are) the log's line.
std::string ReconnectNote(int n, int of);
// Whether a trace note is one of ReconnectNote's (a front end that shows
// both the trace's notes and the apply's log shows it once).
bool IsReconnectNote(std::string_view note);

// The logins again of one step (an entry, a folder's listing): each
// Recover takes one more of the policy's retries.
class Reconnector {
public:
    // say, when given, hears each note as the log's line; stopped, when
    // given, is the work's stop, looked at during the pause.
    Reconnector(Remote& session, const Reconnects& policy, std::function<void(const std::string&)> say = {},
                std::function<bool()> stopped = {});

    // Called with the step's lost connection: says the note, pauses and
    // logs the session in again, for the step to run again; a login that
    // fails on the network takes the next retry. Throws instead: lost as
    // it came when Retries is 0; NetError("Aborted") once the work is
    // stopped or the session aborted; a refused login as it came; and,
    // once the retries are used up, a NetError with the last cause, how
    // many logins were tried and what to do next.
    void Recover(const ConnectionLost& lost);
    // The logins again taken so far.
    int Used() const { return used_; }

private:
    bool Stopped() const;

    Remote& session_;
    const Reconnects policy_;
    std::function<void(const std::string&)> say_;
    std::function<bool()> stopped_;
    int used_ = 0;
};

// Runs step, and again after each lost connection reconnector recovers from.
template <class Step>
auto Reconnecting(Reconnector& reconnector, Step&& step) {
    for (;;) {
        try {
            return step();
        } catch (const ConnectionLost& lost) {
            reconnector.Recover(lost);
        }
    }
}

}  // namespace kelvra
