// The one link implementation: turns the carrier's byte traffic into whole records and back. The
// carrier's owner feeds it every piece that arrives (`received`, in arrival order, one call at a
// time), gives it `write` to move bytes to the phone and `closing` to drop the connection. No radio
// code lives in the library.
#pragma once

#include "phone/PhoneSignerLink.hpp"
#include "phone/PhoneSignerRecordQueue.hpp"
#include "phone/PhoneSignerRecordStream.hpp"

#include <functional>
#include <mutex>

namespace velmora {

class PhoneSignerRecordLink final : public PhoneSignerCarrierLink {
public:
    // Delivers bytes to the phone; may block and may fail.
    using Write = std::function<void(ByteView bytes, std::stop_token stop)>;
    // Called once, when the link closes, with no lock held.
    using Closing = std::function<void()>;

    PhoneSignerRecordLink(Write write, Closing closing);
    PhoneSignerRecordLink(const PhoneSignerRecordLink&) = delete;
    PhoneSignerRecordLink& operator=(const PhoneSignerRecordLink&) = delete;

    bool isOpen() const override;
    // Bytes from the phone, any length. A frame with a length of 0 or over 16,384 closes the link;
    // bytes after the close are dropped.
    void received(ByteView bytes);
    // Frames the record and writes it whole, in one `write` call. Throws PhoneSignerLinkFailure::closed
    // after close and PhoneSignerRecordStream::Failure for an empty or oversized record (nothing is
    // written then), and passes on write's own failure; a failed write does not close the link.
    void send(ByteView record, std::stop_token stop = {}) override;
    Bytes receive(std::stop_token stop = {}) override;
    void close() noexcept override;

private:
    PhoneSignerRecordQueue incoming_;
    mutable std::mutex lock_;  // guards stream_ and closed_; never held while calling out
    PhoneSignerRecordStream stream_;
    bool closed_ = false;
    const Write write_;
    const Closing closing_;
};

}  // namespace velmora
