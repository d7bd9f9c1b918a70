/*
 * Carries whole records over a byte carrier. Arriving bytes are cut into records under the lock
 * and then queued for the reader, while outgoing records are framed and written straight through.
 * Closing ends the queue first and calls the carrier's owner second, so a blocked reader wakes
 * without waiting for the connection to drop.
 */
#include "phone/PhoneSignerRecordLink.hpp"

#include "phone/PhoneSignerLinkFailure.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace velmora {

PhoneSignerRecordLink::PhoneSignerRecordLink(Write write, Closing closing)
    : write_(std::move(write)), closing_(std::move(closing)) {}

bool PhoneSignerRecordLink::isOpen() const {
    std::scoped_lock guard(lock_);
    return !closed_;
}

void PhoneSignerRecordLink::received(ByteView bytes) {
    std::optional<std::vector<Bytes>> records;
    {
        std::scoped_lock guard(lock_);
        if (closed_) return;
        try {
            records = stream_.append(bytes);
        } catch (const PhoneSignerRecordStream::Failure&) {
            // The stream dropped what it held; a broken length ends the link and nothing else.
        }
    }
    // No value means a broken length; an empty list is only a partial frame and keeps the link
    // open. The close happens here because it takes the same non-recursive lock.
    if (!records) {
        close();
        return;
    }
    for (Bytes& record : *records) incoming_.push(std::move(record));
}

void PhoneSignerRecordLink::send(ByteView record, std::stop_token stop) {
    {
        std::scoped_lock guard(lock_);
        if (closed_) throw PhoneSignerLinkFailure::closed();
    }
    const Bytes frame = PhoneSignerRecordStream::frame(record);
    write_(frame, std::move(stop));
}

Bytes PhoneSignerRecordLink::receive(std::stop_token stop) { return incoming_.next(std::move(stop)); }

void PhoneSignerRecordLink::close() noexcept {
    {
        std::scoped_lock guard(lock_);
        // Concurrent closers stop here, so closing_ runs once.
        if (closed_) return;
        closed_ = true;
    }
    incoming_.finish(std::make_exception_ptr(PhoneSignerLinkFailure::closed()));
    if (closing_) {
        try {
            closing_();
        } catch (...) {
            // The carrier's own trouble while dropping a connection changes nothing here.
        }
    }
}

}  // namespace velmora
