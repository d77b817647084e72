#include "framework/async_mutex.h"

namespace fw {

bool AsyncMutex::take_if_free() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void AsyncMutex::wait_for_turn(Waiter waiter) {
    {
        std::lock_guard lock(mutex_);
        if (locked_) {
            waiters_.push_back(std::move(waiter));
            return;
        }
        locked_ = true;
    }
    waiter(Guard(*this));
}

void AsyncMutex::unlock() {
    Waiter next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    // The lock stays taken and passes straight to the longest waiter, so a newcomer cannot overtake the queue.
    next(Guard(*this));
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

} // namespace fw
