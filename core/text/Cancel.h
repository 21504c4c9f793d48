// The one cancellation token of a piece of work: a front end sets it (from
// any thread, a signal handler too: one lock-free atomic store) and both
// walks, Prepare and the apply look at it between steps. Work the token
// stopped fails with ThrowCancelled's NetError("Aborted"), the text a
// stopped apply has always ended with. Nothing here fails otherwise.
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
