#include "phone/PhoneSignerBatch.hpp"

#include "core/UUID.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>

namespace velmora {

namespace {

// Forwards the session's progress until the request is over, then lets nothing more through: a
// stage that reached the receive loop just before the answer must not show after the final none.
class StageGate {
public:
    explicit StageGate(const PhoneSignerBatchStage& stage) : stage_(stage) {}

    void forward(PhoneSignerStage value) {
        {
            std::scoped_lock guard(lock_);
            if (over_) return;
            ++running_;
        }
        try {
            if (stage_) stage_(value);
        } catch (...) {}
        {
            std::scoped_lock guard(lock_);
            --running_;
        }
        idle_.notify_all();
    }
    // Waits for a forward in progress (it runs without the lock), then reports the end.
    void end() {
        {
            std::unique_lock guard(lock_);
            over_ = true;
            idle_.wait(guard, [&] { return running_ == 0; });
        }
        if (stage_) stage_(std::nullopt);
    }

private:
    const PhoneSignerBatchStage& stage_;
    std::mutex lock_;  // guards over_ and running_
    std::condition_variable idle_;
    bool over_ = false;
    int running_ = 0;
};

}  // namespace

PhoneSignerBatch::PhoneSignerBatch(std::vector<std::string> documents)
    : id_(randomUUID()), names_(std::move(documents)) {}

PhoneSignerBatch::Place PhoneSignerBatch::next() {
    std::int64_t p = 0;
    {
        std::scoped_lock guard(lock_);
        p = position_++;
    }
    const std::int64_t group = p / groupSize;
    const auto count = static_cast<std::int64_t>(names_.size());
    const std::int64_t lower = std::min(groupSize * group, count);
    const std::int64_t upper = std::min(lower + groupSize, count);
    return {id_ + "-" + std::to_string(group), p - groupSize * group,
            std::vector<std::string>(names_.begin() + lower, names_.begin() + upper)};
}

Bytes signature(PhoneSignerComputerSession& session, ByteView digestInfo, ByteView certificateDER,
                PhoneSignerBatch& batch, const PhoneSignerBatchStage& stage) {
    PhoneSignerBatch::Place place = batch.next();
    // The request cleans the names the phone shows and keeps the first 50.
    const PhoneSignerSignRequest request(randomUUID(), std::move(place.batch), place.index, place.documents,
                                         std::nullopt, lowerHexString(sha256(certificateDER)),
                                         Bytes(digestInfo.begin(), digestInfo.end()));
    // Shared with the progress callback, which the session may still hold after this call returns.
    auto gate = std::make_shared<StageGate>(stage);
    Bytes result;
    try {
        result = session.signAndWait(request, certificateDER, [gate](PhoneSignerStage value) { gate->forward(value); });
    } catch (...) {
        gate->end();
        throw;
    }
    gate->end();
    return result;
}

}  // namespace velmora
