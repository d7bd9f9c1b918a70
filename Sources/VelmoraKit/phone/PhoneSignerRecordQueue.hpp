// Records on their way from the carrier's thread to the one task that reads them. One reader at a
// time: a second concurrent reader is refused with busy, which is how two interleaved readers (a
// protocol error) show up. Finishing keeps what is queued readable first.
#pragma once

#include "core/Bytes.hpp"
#include "core/OneShot.hpp"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>

namespace velmora {

class PhoneSignerRecordQueue {
public:
    PhoneSignerRecordQueue() = default;
    PhoneSignerRecordQueue(const PhoneSignerRecordQueue&) = delete;
    PhoneSignerRecordQueue& operator=(const PhoneSignerRecordQueue&) = delete;

    // Straight to a waiting reader, else queued; dropped once the queue is finished.
    void push(Bytes record);
    // The oldest unread record. Throws the finishing error once the backlog is empty,
    // PhoneSignerLinkFailure::busy while another reader waits, CancellationError when `stop` is
    // requested before or during the wait (a record that arrives later stays queued).
    Bytes next(std::stop_token stop = {});
    // The first error wins; a waiting reader is woken with the error given here.
    void finish(std::exception_ptr error);

private:
    using Waiter = std::shared_ptr<OneShot<Bytes>>;

    std::mutex lock_;  // guards the three below; never held while a reader is resumed
    std::deque<Bytes> records_;
    Waiter waiter_;  // set only while records_ is empty and failure_ unset
    std::exception_ptr failure_;
};

}  // namespace velmora
