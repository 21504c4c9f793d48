// The one cancellation token of a piece of work: set from any thread (or a
// signal handler: one lock-free store), looked at by the walks, Prepare and
// the apply between steps. Work it stopped fails with ThrowCancelled's
// NetError("Aborted"), the text a stopped apply always ended with.
#pragma once

#include <atomic>

namespace kelvra {

class CancelToken {
public:
    void Cancel() { set_.store(true, std::memory_order_relaxed); }
    // For the next piece of work, once the stopped one has ended.
    void Reset() { set_.store(false, std::memory_order_relaxed); }
    bool Cancelled() const { return set_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> set_{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
};

// Whether token, when there is one, is set.
inline bool Cancelled(const CancelToken* token) { return token && token->Cancelled(); }

// Ends the work token stopped: throws NetError("Aborted").
[[noreturn]] void ThrowCancelled();

}  // namespace kelvra
