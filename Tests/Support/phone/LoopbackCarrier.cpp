/*
 * Joins two record links in memory, one for each end, and disturbs chosen writes on the way. A
 * link's write is recorded, altered by the plans for its index and queued; a delivery task per
 * direction takes the queue, cuts the bytes into random pieces and passes them to the other link.
 * One mutex guards the plans, counters and flags of both directions, and one condition variable
 * announces their changes to the waiting tests. Plans must be set before the write they name, and
 * writes are counted from 0 separately for each end.
 */
#include "Support/phone/LoopbackCarrier.hpp"

#include "core/Cancellation.hpp"

#include <algorithm>
#include <chrono>
#include <random>

namespace velmora::test {

// Both links exist before the delivery tasks start, because deliver dereferences them. The link
// callbacks and the tasks capture this, so the destructor has to end them before the members go.
LoopbackCarrier::LoopbackCarrier(unsigned seed) {
    computer_ = std::make_shared<PhoneSignerRecordLink>(
        [this](ByteView frame, std::stop_token stop) { write(End::computer, frame, std::move(stop)); },
        [this] { closing(End::computer); });
    phone_ = std::make_shared<PhoneSignerRecordLink>(
        [this](ByteView frame, std::stop_token stop) { write(End::phone, frame, std::move(stop)); },
        [this] { closing(End::phone); });
    toPhone_.delivery = Task(
        "loop-to-phone", [this, seed](std::stop_token stop) { deliver(End::phone, toPhone_, seed, std::move(stop)); });
    // Multiplying by an odd number and adding 1 never gives back the same seed, so the two
    // directions draw from differently seeded generators, both fixed by the one argument.
    toComputer_.delivery = Task("loop-to-comp", [this, seed](std::stop_token stop) {
        deliver(End::computer, toComputer_, seed * 2654435761u + 1, std::move(stop));
    });
}

// The order matters: stalled writes are let go, the links close, running writes leave, and only
// then are the queues finished and the tasks joined.
LoopbackCarrier::~LoopbackCarrier() {
    release(End::computer);
    release(End::phone);
    computer_->close();
    phone_->close();
    {
        // A write that was under way when the links closed still touches this object.
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return inFlight_ == 0; });
    }
    toPhone_.queue.finish();
    toComputer_.queue.finish();
    toPhone_.delivery.join();
    toComputer_.delivery.join();
}

// Several plans may name the same write; all of them are looked up when it comes.
void LoopbackCarrier::plan(End from, std::size_t write, Planned planned) {
    std::scoped_lock guard(lock_);
    direction(from).plans.emplace(write, planned);
}

void LoopbackCarrier::flipByte(End from, std::size_t write, std::size_t offset, std::uint8_t mask) {
    plan(from, write, {Hook::flip, offset, mask});
}
void LoopbackCarrier::dropByte(End from, std::size_t write, std::size_t offset) {
    plan(from, write, {Hook::drop, offset});
}
void LoopbackCarrier::duplicateByte(End from, std::size_t write, std::size_t offset) {
    plan(from, write, {Hook::duplicate, offset});
}
void LoopbackCarrier::replay(End from, std::size_t write) { plan(from, write, {Hook::replay}); }
void LoopbackCarrier::reorder(End from, std::size_t write) { plan(from, write, {Hook::reorder}); }
void LoopbackCarrier::stall(End from, std::size_t write) { plan(from, write, {Hook::stall}); }
void LoopbackCarrier::failWrite(End from, std::size_t write) { plan(from, write, {Hook::fail}); }

// Frees a write that is stalled now. A stall clears the flag when it begins, so an earlier release
// does not count; wait for the stall first.
void LoopbackCarrier::release(End from) {
    {
        std::scoped_lock guard(lock_);
        direction(from).released = true;
    }
    changed_.notify_all();
}

// Puts bytes straight into the queue: they are not recorded as a write, take no index and meet no
// plan. They are counted before the push, so waitForDelivery cannot miss them.
void LoopbackCarrier::inject(End from, Bytes bytes) {
    {
        std::scoped_lock guard(lock_);
        direction(from).writtenBytes += bytes.size();
    }
    direction(from).queue.push({std::move(bytes)});
}

std::vector<Bytes> LoopbackCarrier::written(End from) const {
    std::scoped_lock guard(lock_);
    return direction(from).written;
}

std::size_t LoopbackCarrier::writes(End from) const {
    std::scoped_lock guard(lock_);
    return direction(from).written.size();
}

// Counts writes as they are recorded, which is before their bytes are queued. Returns false if the
// count is not reached within ten seconds.
bool LoopbackCarrier::waitForWrites(End from, std::size_t count) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return direction(from).written.size() >= count; });
}

bool LoopbackCarrier::waitForStall(End from) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return direction(from).stalled; });
}

// Compares bytes, not frames, as delivery ignores frame borders. It is true at once when nothing
// has been queued, and a frame held back by a reorder counts only when it goes out.
bool LoopbackCarrier::waitForDelivery(End from) const {
    std::unique_lock guard(lock_);
    const Direction& d = direction(from);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return d.deliveredBytes >= d.writtenBytes; });
}

int LoopbackCarrier::closings(End end) const {
    std::scoped_lock guard(lock_);
    return direction(end).closings;
}

// Runs on the thread of the link that writes. The recorded copy is the frame as the link gave it;
// the plans change only what is queued.
void LoopbackCarrier::write(End from, ByteView frame, std::stop_token stop) {
    Direction& d = direction(from);
    Bytes bytes(frame.begin(), frame.end());
    std::vector<Bytes> out;
    // Counts this call for the destructor's wait. The constructor expects lock_ to be held, while
    // the destructor takes it and notifies under it, so the carrier cannot be torn down before the
    // notification is done.
    struct InFlight {
        LoopbackCarrier& carrier;
        explicit InFlight(LoopbackCarrier& c) : carrier(c) { ++carrier.inFlight_; }
        ~InFlight() {
            std::scoped_lock guard(carrier.lock_);
            --carrier.inFlight_;
            carrier.changed_.notify_all();
        }
    };
    // Declared outside the locked block so that it ends after the guard has let go, also when a
    // hook throws; inside, its destructor would lock the same mutex twice.
    std::optional<InFlight> inFlight;
    {
        std::unique_lock guard(lock_);
        inFlight.emplace(*this);
        const std::size_t index = d.written.size();
        d.written.push_back(bytes);
        changed_.notify_all();
        bool replayed = false, reordered = false;
        auto [first, last] = d.plans.equal_range(index);
        // Byte hooks in offset order from the back, so that earlier offsets stay where they were.
        std::vector<Planned> planned;
        for (auto it = first; it != last; ++it) planned.push_back(it->second);
        // With a drop at 2 and a flip at 5, the flip comes first; the other way round, it would
        // hit what was byte 6.
        std::sort(planned.begin(), planned.end(),
                  [](const Planned& a, const Planned& b) { return a.offset > b.offset; });
        for (const Planned& p : planned) {
            switch (p.hook) {
                case Hook::flip:
                    // An offset past the end of the frame leaves it unchanged.
                    if (p.offset < bytes.size()) bytes[p.offset] ^= p.mask;
                    break;
                case Hook::drop:
                    if (p.offset < bytes.size()) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(p.offset));
                    break;
                case Hook::duplicate:
                    if (p.offset < bytes.size())
                        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(p.offset), bytes[p.offset]);
                    break;
                case Hook::replay: replayed = true; break;
                case Hook::reorder: reordered = true; break;
                case Hook::stall: {
                    d.stalled = true;
                    d.released = false;
                    changed_.notify_all();
                    // The wait gives up the lock, so the other end and the test can go on. It
                    // returns false when a stop is requested before the release; the frame is then
                    // recorded but never queued.
                    const bool released = changed_.wait(guard, stop, [&] { return d.released; });
                    d.stalled = false;
                    if (!released) throw CancellationError();
                    break;
                }
                // The frame is already recorded, so the next write has the next index even though
                // nothing of this one is queued.
                case Hook::fail: throw WriteFailure();
            }
        }
        // Keeps the frame until a later write from the same end goes out: with A reordered and B
        // plain, the queue gets B, then A. If B is also replayed, it gets B, B, A.
        if (reordered) {
            d.heldBack = bytes;
            return;
        }
        out.push_back(bytes);
        if (replayed) out.push_back(bytes);
        if (d.heldBack) {
            out.push_back(std::move(*d.heldBack));
            d.heldBack.reset();
        }
        // Counted under the lock and before the push, so the delivered count cannot catch up too
        // early. A replayed frame of 100 bytes adds 200.
        for (const Bytes& piece : out) d.writtenBytes += piece.size();
    }
    for (Bytes& piece : out) d.queue.push({std::move(piece)});
}

void LoopbackCarrier::closing(End from) {
    Direction& d = direction(from);
    {
        std::scoped_lock guard(lock_);
        ++d.closings;
    }
    changed_.notify_all();
    // The close travels through the queue as an item of its own, so bytes queued before it still
    // arrive first.
    d.queue.push({{}, true});
}

// Runs until the queue ends, a stop is requested or a close item has been handled. Bytes gathered
// ahead of the close are delivered before the link is closed; items behind it are not looked at.
void LoopbackCarrier::deliver(End to, Direction& d, unsigned seed, std::stop_token stop) {
    std::mt19937 random(seed);
    PhoneSignerRecordLink& link = *(to == End::computer ? computer_ : phone_);
    Bytes buffer;
    bool closeAfter = false;
    for (;;) {
        std::optional<Item> item;
        try {
            item = d.queue.next(stop);
        } catch (const CancellationError&) {
            return;
        }
        if (!item) return;
        // Gather what is waiting, so that one piece may hold several frames.
        for (;;) {
            if (item->close) {
                closeAfter = true;
                break;
            }
            append(buffer, item->bytes);
            item = d.queue.tryNext();
            if (!item) break;
        }
        std::size_t at = 0;
        // Each size lies between 1 and what is left, so the loop moves on and never passes the
        // end. With 5 bytes left, a small draw of 8 is cut to 5.
        while (at < buffer.size()) {
            const std::size_t left = buffer.size() - at;
            // Half the pieces small (down to one byte), half anything up to all that is left.
            const std::size_t size =
                random() % 2 == 0 ? std::min<std::size_t>(left, 1 + random() % 8) : 1 + random() % left;
            // Called without lock_, so a link that writes in answer can enter write. The bytes
            // count as delivered only after this returns.
            link.received(ByteView(buffer).subspan(at, size));
            at += size;
            {
                std::scoped_lock guard(lock_);
                d.deliveredBytes += size;
            }
            changed_.notify_all();
        }
        buffer.clear();
        if (closeAfter) {
            link.close();
            return;
        }
    }
}

}  // namespace velmora::test
