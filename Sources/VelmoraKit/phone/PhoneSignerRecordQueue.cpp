/*
 * Hands records from the pushing thread to a single reader. A reader that finds no record parks a
 * one-shot waiter and blocks on it; push then fills that waiter instead of the backlog, and finish
 * fails it. Each decides under the lock and resumes the reader after releasing it.
 */
#include "phone/PhoneSignerRecordQueue.hpp"

#include "core/Cancellation.hpp"
#include "phone/PhoneSignerLinkFailure.hpp"

#include <utility>

namespace velmora {

void PhoneSignerRecordQueue::push(Bytes record) {
    Waiter reader;
    {
        std::scoped_lock guard(lock_);
        if (waiter_) {
            reader = std::move(waiter_);
            waiter_.reset();
        } else if (!failure_) {
            records_.push_back(std::move(record));
            return;
        } else {
            return;
        }
    }
    reader->resolve(std::move(record));
}

Bytes PhoneSignerRecordQueue::next(std::stop_token stop) {
    Waiter mine;
    {
        std::scoped_lock guard(lock_);
        // The backlog comes before the stop check, so a queued record is returned even when stop
        // is already requested.
        if (!records_.empty()) {
            Bytes record = std::move(records_.front());
            records_.pop_front();
            return record;
        }
        if (failure_) std::rethrow_exception(failure_);
        if (waiter_) throw PhoneSignerLinkFailure::busy();
        if (stop.stop_requested()) throw CancellationError();
        mine = std::make_shared<OneShot<Bytes>>();
        waiter_ = mine;
    }
    // Whoever takes the waiter out of the queue (push, finish or this handler) is the one that
    // resumes it, so it is resumed exactly once.
    std::stop_callback cancelled(stop, [this, &mine] {
        // If stop was requested after the check above, this runs at once in the constructing
        // thread, so next must have released the lock by now.
        bool taken = false;
        {
            std::scoped_lock guard(lock_);
            // Another value here means push or finish took the waiter first, and its result
            // stands.
            if (waiter_ == mine) {
                waiter_.reset();
                taken = true;
            }
        }
        if (taken) mine->fail(std::make_exception_ptr(CancellationError()));
    });
    return mine->take();
}

void PhoneSignerRecordQueue::finish(std::exception_ptr error) {
    Waiter reader;
    {
        std::scoped_lock guard(lock_);
        if (!failure_) failure_ = error;
        reader = std::move(waiter_);
        waiter_.reset();
    }
    if (reader) reader->fail(std::move(error));
}

}  // namespace velmora
