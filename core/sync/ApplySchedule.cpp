// The apply over several sessions: a thread per session of the pool takes
// the first action that waits and shares no path with an unfinished action
// before it (a folder, what is in it, the same name in any letter case), so
// that each path sees its actions in the plan's order, as over one session.
// The calling thread watches for the user's stop and ends the threads.
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "text/Errors.h"
#include "text/TextCase.h"
#include "remote/SessionPool.h"
#include "sync/Executor.h"

namespace kelvra {

namespace {

// How far past the first unfinished action the sessions look for one to
// run: enough for every session to find work below a folder being made,
// little enough that the look costs nothing next to a command.
constexpr size_t kLookAhead = 256;

// How often the calling thread looks whether the user stopped the apply.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

// Whether one of two upper-cased paths is the other or a folder above it.
bool Related(std::string_view a, std::string_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    return b.compare(0, a.size(), a) == 0 && (b.size() == a.size() || b[a.size()] == '/');
}

// The names an action touches, upper-cased: a server or a file system may
// take names equal ignoring case for one, so they are kept apart.
struct Touches {
    std::string path, other;
    Touches(std::string_view actionPath, std::string_view otherName)
        : path(UpperCase(actionPath)), other(otherName.empty() ? std::string() : UpperCase(otherName)) {}
    bool Meets(const Touches& t) const {
        return Related(path, t.path) || (!t.other.empty() && Related(path, t.other)) ||
               (!other.empty() && (Related(other, t.path) || (!t.other.empty() && Related(other, t.other))));
    }
};

}  // namespace

std::optional<size_t> Executor::Pick() const {
    std::vector<Touches> before;  // the unfinished actions before the one looked at
    const size_t end = std::min(actions_.size(), ordered_.Head() + kLookAhead);
    for (size_t k = ordered_.Head(); k < end; ++k) {
        if (state_[k] == kFinished) continue;
        Touches t(PathOf(actions_[k]), OtherName(actions_[k]));
        if (state_[k] == kWaiting) {
            bool free = true;
            for (const Touches& b : before)
                if (t.Meets(b)) {
                    free = false;
                    break;
                }
            if (free) return k;
        }
        before.push_back(std::move(t));
    }
    return std::nullopt;
}

void Executor::StopAll(std::exception_ptr error) {
    if (!error_) error_ = std::move(error);
    stop_ = true;
    // The extra sessions' running commands end at once; the first one's
    // ends as it stands (its abort is the caller's, and leaves it unusable).
    for (kelvra::Remote* s : opened_)
        if (s != &session_) s->Abort();
    changed_.notify_all();
}

void Executor::RunParallel(int count) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        state_.assign(actions_.size(), kWaiting);
        waiting_ = actions_.size();
        finished_ = 0;
        ended_ = 0;
    }
    std::vector<std::thread> threads;
    struct Join {
        Executor& e;
        std::vector<std::thread>& threads;
        ~Join() {
            {
                std::lock_guard<std::mutex> hold(e.mutex_);
                if (e.finished_ < e.actions_.size()) e.StopAll(std::make_exception_ptr(NetError("Aborted")));
            }
            e.pool_->StopLogins();
            for (std::thread& t : threads) t.join();
        }
    } join{*this, threads};
    for (int i = 0; i < pool_->Count(); ++i) {
        try {
            threads.emplace_back([this, i, count] { Work(i, count); });
        } catch (const std::system_error&) {
            if (i == 0) throw;  // without one thread there is no apply
            break;              // it goes on with the threads it has
        }
    }
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stop_ && finished_ < actions_.size()) {
        changed_.wait_for(hold, kStopCheck);
        if (session_.Aborted() || Stopped()) StopAll(std::make_exception_ptr(NetError("Aborted")));
    }
    // A session still logging in is not waited for: the work is over.
    while (ended_ < threads.size()) {
        pool_->StopLogins();
        changed_.wait_for(hold, kStopCheck);
    }
    hold.unlock();
    for (std::thread& t : threads) t.join();
    threads.clear();
    hold.lock();
    if (error_) std::rethrow_exception(error_);
}

// Thread number: opens its session once more actions wait than the
// sessions before it could take, then runs actions until none is left;
// ends at once when its session can't log in, or fails on the network (its
// action then waits for another session: each action's rerun counts what
// was done already, as a rerun of the apply does).
void Executor::Work(int number, int count) {
    struct Ended {
        Executor& e;
        ~Ended() {
            std::lock_guard<std::mutex> hold(e.mutex_);
            ++e.ended_;
            e.changed_.notify_all();
        }
    } ended{*this};
    Lane lane;
    lane.number = number;
    if (number == 0) lane = first_;
    std::unique_lock<std::mutex> hold(mutex_);
    if (number != 0) {
        changed_.wait(hold, [&] {
            return stop_ || finished_ == actions_.size() || waiting_ > static_cast<size_t>(number);
        });
        if (stop_ || finished_ == actions_.size()) return;
        hold.unlock();
        try {
            lane.session = pool_->Session(number);
        } catch (...) {
            hold.lock();
            StopAll(std::current_exception());
            return;
        }
        hold.lock();
        if (!lane.session) return;
        opened_.push_back(lane.session);
        if (stop_) lane.session->Abort();
    } else {
        opened_.push_back(lane.session);
    }
    while (true) {
        // The action taken for this lane with a held rename, or the next one
        // free.
        std::optional<size_t> slot = std::exchange(lane.next, std::nullopt);
        if (!slot) {
            changed_.wait(hold, [&] {
                if (stop_ || finished_ == actions_.size()) return true;
                if (session_.Aborted() || Stopped()) {
                    StopAll(std::make_exception_ptr(NetError("Aborted")));
                    return true;
                }
                return (slot = Pick()).has_value();
            });
            if (stop_ || finished_ == actions_.size()) break;
            state_[*slot] = kRunning;
            --waiting_;
        } else if (stop_) {
            break;
        }
        const bool retry = ordered_.Said(*slot);
        hold.unlock();
        try {
            if (number == 0)
                RunReconnecting(*slot, count, lane);
            else
                RunOne(*slot, count, lane, retry);
            SavePointIfDue();
            hold.lock();
        } catch (const NetError& e) {
            hold.lock();
            // Lenient: an extra session the server drops (or that breaks) is
            // done without; the first session's failure is the apply's, as
            // with one.
            if (number != 0 && !stop_ && !lane.session->Aborted()) {
                state_[*slot] = kWaiting;
                ++waiting_;
                // An upload whose rename was held here runs again too; its
                // temporary file is left to the first session.
                if (lane.held) {
                    state_[lane.held->slot] = kWaiting;
                    ++waiting_;
                    strays_.push_back(lane.held->temp);
                    lane.held.reset();
                }
                hold.unlock();
                pool_->Retire(number, e.what());
                hold.lock();
                changed_.notify_all();
                break;
            }
            StopAll(std::current_exception());
            break;
        } catch (...) {
            hold.lock();
            StopAll(std::current_exception());
            break;
        }
    }
    // A rename still held when the run stops: its temporary file goes with
    // the strays.
    if (lane.held) strays_.push_back(lane.held->temp);
}

}  // namespace kelvra
