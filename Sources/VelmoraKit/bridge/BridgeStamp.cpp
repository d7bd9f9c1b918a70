// Stamp previews: the host places the visible stamp (or declines) once per batch; the next PDFs of
// the batch reuse its answer for a few minutes. Runs on "kavro-server-work", which alone touches
// stampSessions_; stampEpoch_ tells whether a stop came while the host's user was deciding.
#include "bridge/VelmoraServer.hpp"
#include "signing/StampPDF.hpp"

namespace velmora {

namespace {

constexpr std::chrono::seconds kLifetime{300};

}  // namespace

std::optional<PDFStampPlacement> VelmoraServer::stampPlacement(const BridgeRequest& request, ByteView pdf,
                                                               const std::string& key) {
    if (!previewPDF) return std::nullopt;
    long long startingEpoch;
    {
        std::scoped_lock guard(stampStateLock_);
        startingEpoch = stampEpoch_;
    }
    if (previewPDFEnabled && !previewPDFEnabled()) {
        stampSessions_.erase(key);
        return std::nullopt;
    }

    const Clock::TimePoint now = clock_->now();
    for (auto it = stampSessions_.begin(); it != stampSessions_.end();) {
        if (now - it->second.time >= kLifetime)
            it = stampSessions_.erase(it);
        else
            ++it;
    }

    if (const auto it = stampSessions_.find(key); it != stampSessions_.end() && it->second.origin == request.origin &&
                                                  it->second.certificateSHA1 == request.certificateSHA1) {
        if (!it->second.placement) {
            it->second.time = now;
            return std::nullopt;
        }
        if (StampPDF::hasPage(*it->second.placement, pdf)) {
            it->second.time = now;
            return it->second.placement->bound(pdf);
        }
    }

    const PDFStampDecision decision = previewPDF(request, pdf);
    {
        std::scoped_lock guard(stampStateLock_);
        if (stampEpoch_ != startingEpoch) throw Denied();
    }
    if (decision.kind == PDFStampDecision::Kind::cancel) throw Denied();
    stampSessions_.insert_or_assign(key,
                                    StampSession{request.origin, request.certificateSHA1, decision.placement, now});
    if (!decision.placement) return std::nullopt;
    return decision.placement->bound(pdf);
}

}  // namespace velmora
