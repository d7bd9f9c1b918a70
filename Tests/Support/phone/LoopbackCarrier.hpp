// Two record links wired to each other in process, standing in for a radio connection: each
// direction has a delivery thread that re-cuts the written bytes into seeded random pieces (one byte
// up to several frames) before the other link receives them, and a close reaches the other end after
// every byte written before it. Hooks break the traffic on purpose, one write of one end at a time
// (writes are counted from 0 per end; a record link writes each record as one frame).
#pragma once

#include "core/Bytes.hpp"
#include "core/BlockingQueue.hpp"
#include "core/Task.hpp"
#include "phone/PhoneSignerRecordLink.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velmora::test {

class LoopbackCarrier {
public:
    enum class End { computer, phone };

    // What a failed write throws.
    class WriteFailure : public std::runtime_error {
    public:
        WriteFailure() : std::runtime_error("loopback write failed") {}
    };

    explicit LoopbackCarrier(unsigned seed = 1);
    // Closes both links and waits for the delivery threads.
    ~LoopbackCarrier();
    LoopbackCarrier(const LoopbackCarrier&) = delete;
    LoopbackCarrier& operator=(const LoopbackCarrier&) = delete;

    const std::shared_ptr<PhoneSignerRecordLink>& computer() const { return computer_; }
    const std::shared_ptr<PhoneSignerRecordLink>& phone() const { return phone_; }
    const std::shared_ptr<PhoneSignerRecordLink>& link(End end) const {
        return end == End::computer ? computer_ : phone_;
    }

    // Hooks on write `write` of end `from`.
    void flipByte(End from, std::size_t write, std::size_t offset, std::uint8_t mask = 0x01);
    void dropByte(End from, std::size_t write, std::size_t offset);
    void duplicateByte(End from, std::size_t write, std::size_t offset);
    void replay(End from, std::size_t write);   // delivered twice in a row
    void reorder(End from, std::size_t write);  // held back and delivered after the next write
    void stall(End from, std::size_t write);    // blocks until release() or the writer's stop
    void failWrite(End from, std::size_t write);
    void release(End from);
    // Raw bytes into the other end's stream, as if end `from` had written them (a bad length prefix).
    void inject(End from, Bytes bytes);

    // The frames end `from` wrote, as written (before any hook), in order.
    std::vector<Bytes> written(End from) const;
    std::size_t writes(End from) const;
    // Waits (at most 10 s of real time) until end `from` has made `count` writes, or a write of it
    // is stalled; false on time-out.
    bool waitForWrites(End from, std::size_t count) const;
    bool waitForStall(End from) const;
    // Waits (at most 10 s of real time) until every byte end `from` has written so far has been
    // handed to the other link; false on time-out.
    bool waitForDelivery(End from) const;
    // How many times each link's closing callback ran.
    int closings(End end) const;

private:
    enum class Hook { flip, drop, duplicate, replay, reorder, stall, fail };
    struct Planned {
        Hook hook;
        std::size_t offset = 0;
        std::uint8_t mask = 0;
    };
    struct Item {
        Bytes bytes;
        bool close = false;
    };
    struct Direction {
        BlockingQueue<Item> queue;
        std::multimap<std::size_t, Planned> plans;
        std::vector<Bytes> written;
        std::size_t writtenBytes = 0;    // as written, after the hooks
        std::size_t deliveredBytes = 0;  // handed to the other link
        std::optional<Bytes> heldBack;
        bool stalled = false;
        bool released = false;
        int closings = 0;
        Task delivery;
    };

    void plan(End from, std::size_t write, Planned planned);
    void write(End from, ByteView frame, std::stop_token stop);
    void closing(End from);
    void deliver(End to, Direction& direction, unsigned seed, std::stop_token stop);
    Direction& direction(End from) { return from == End::computer ? toPhone_ : toComputer_; }
    const Direction& direction(End from) const { return from == End::computer ? toPhone_ : toComputer_; }

    mutable std::mutex lock_;  // guards the plans, logs and stall flags of both directions
    mutable std::condition_variable_any changed_;
    int inFlight_ = 0;  // writes under way
    Direction toPhone_, toComputer_;
    std::shared_ptr<PhoneSignerRecordLink> computer_, phone_;
};

}  // namespace velmora::test
