// The documents of one signing job, handed out in groups of 50 so the phone shows the user which
// documents belong together, and the blocking call that has one of them signed on the phone.
#pragma once

#include "core/Bytes.hpp"
#include "phone/PhoneSignerComputerSession.hpp"
#include "phone/PhoneSignerStage.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class PhoneSignerBatch {
public:
    static constexpr std::int64_t groupSize = 50;

    struct Place {
        std::string batch;                   // id, "-" and the group number
        std::int64_t index = 0;              // position within the group
        std::vector<std::string> documents;  // the whole group's names
        bool operator==(const Place&) const = default;
    };

    // Draws a fresh upper-case random UUID for `id`.
    explicit PhoneSignerBatch(std::vector<std::string> documents);
    PhoneSignerBatch(const PhoneSignerBatch&) = delete;
    PhoneSignerBatch& operator=(const PhoneSignerBatch&) = delete;

    // The place of the next document; from any thread, each caller gets its own consecutive number.
    // Past the last name the index runs on beyond the group's names.
    Place next();

    const std::string& id() const noexcept { return id_; }
    const std::vector<std::string>& names() const noexcept { return names_; }

private:
    const std::string id_;
    const std::vector<std::string> names_;
    std::mutex lock_;  // guards position_
    std::int64_t position_ = 0;
};

// Has the phone sign `digestInfo` as the batch's next document. `stage` gets the phone's progress
// while the call blocks, then none exactly once when the request is over (whether it succeeded or
// failed); nothing after that. Failures of the session's signing pass through unchanged.
using PhoneSignerBatchStage = std::function<void(std::optional<PhoneSignerStage>)>;
Bytes signature(PhoneSignerComputerSession& session, ByteView digestInfo, ByteView certificateDER,
                PhoneSignerBatch& batch, const PhoneSignerBatchStage& stage);

}  // namespace velmora
