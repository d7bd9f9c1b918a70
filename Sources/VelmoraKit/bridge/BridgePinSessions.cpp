// PIN sessions and remote batches (short-lived memories of a page's earlier signatures), the PIN a
// signing job uses, and the reader it opens. Runs on "kavro-server-work"; pinLock_ guards the two
// tables only around their updates, never while a card or a host callback is used.
#include "bridge/BridgeText.hpp"
#include "bridge/VelmoraServer.hpp"
#include "core/CardError.hpp"

#include <cstdlib>

namespace velmora {

namespace {

// An entry stays alive while less than this has passed since its time (one in the future is alive).
constexpr std::chrono::seconds kLifetime{300};

template <class Table, class Time>
void prune(Table& table, Clock::TimePoint now, Time timeOf) {
    for (auto it = table.begin(); it != table.end();) {
        if (now - timeOf(it->second) >= kLifetime)
            it = table.erase(it);
        else
            ++it;
    }
}

}  // namespace

std::optional<SecureString> VelmoraServer::environmentPIN() {
    const char* value = std::getenv("KAVRO_PIN");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return SecureString(value);
}

std::uint64_t VelmoraServer::currentEpoch() {
    std::scoped_lock guard(pinLock_);
    return pinEpoch_;
}

std::optional<VelmoraServer::ResolvedPIN> VelmoraServer::lookUpPinSession(const std::optional<std::string>& key,
                                                                          const std::optional<std::string>& origin) {
    if (!key) return std::nullopt;
    std::scoped_lock guard(pinLock_);
    const Clock::TimePoint now = clock_->now();
    prune(pinSessions_, now, [](const PinSession& s) { return s.lastUse; });
    const auto it = pinSessions_.find(*key);
    if (it == pinSessions_.end() || it->second.origin != origin) return std::nullopt;
    it->second.lastUse = now;
    return ResolvedPIN{it->second.pin, it->second.certificateSHA1, it->second.contactless};
}

void VelmoraServer::storePinSession(const JobContext& job, const ResolvedPIN& resolved, const std::string& cardSHA1) {
    std::scoped_lock guard(pinLock_);
    if (job.epoch != pinEpoch_) return;  // the server was stopped while the job ran: forget the PIN
    pinSessions_.insert_or_assign(job.identifier, PinSession{resolved.pin, bridgetext::asciiLower(cardSHA1), job.origin,
                                                             clock_->now(), resolved.contactless});
}

std::string VelmoraServer::remoteBatchID(const JobContext& job, const SigningService::CertificateSummary& certificate) {
    std::scoped_lock guard(pinLock_);
    const Clock::TimePoint now = clock_->now();
    prune(remoteBatches_, now, [](const RemoteBatch& b) { return b.lastUse; });
    std::string result = job.identifier;
    if (job.usePinSession) {
        const auto it = remoteBatches_.find(*job.usePinSession);
        if (it != remoteBatches_.end() && it->second.origin == job.origin &&
            it->second.certificateSHA1 == certificate.sha1Hex) {
            it->second.lastUse = now;
            result = *job.usePinSession;
        }
    }
    if (job.epoch == pinEpoch_)
        remoteBatches_.insert_or_assign(job.identifier, RemoteBatch{job.origin, certificate.sha1Hex, now});
    return result;
}

VelmoraServer::ResolvedPIN VelmoraServer::resolveSigningPIN(const BridgeRequest& request,
                                                            const std::optional<SecureString>& pagePIN) {
    // 1, 2: a contactless card the host reaches, and the request as the host is shown it.
    std::optional<SigningService::CertificateSummary> candidate;
    if (openContactlessCard && contactlessCertificates) {
        const auto listed = contactlessCertificates();
        for (const auto& summary : listed) {
            if (!request.certificateSHA1 || summary.sha1Hex == bridgetext::asciiLower(*request.certificateSHA1)) {
                candidate = summary;
                break;
            }
        }
    }
    BridgeRequest shown = request;
    if (candidate) {
        shown.requiresNativePIN = true;
        shown.certificateSHA1 = candidate->sha1Hex;
        shown.certificateHolder = candidate->holder;
    }

    // 3: the host's consent.
    bool allowed = false;
    std::optional<SecureString> hostPIN;
    std::optional<std::string> hostSHA1;
    if (authorize) {
        const BridgeDecision decision = authorize(shown);
        const auto* allow = std::get_if<BridgeDecision::Allow>(&decision.value);
        if (!allow) throw Denied();
        allowed = true;
        hostPIN = allow->pin;
        hostSHA1 = allow->certificateSHA1;
    }

    // 4: a contactless card takes its PIN from the host alone.
    if (candidate) {
        if (!hostPIN || hostPIN->empty()) throw Denied();
        if (hostSHA1 && !bridgetext::asciiEqualsIgnoringCase(*hostSHA1, candidate->sha1Hex)) throw Denied();
        return {*hostPIN, candidate->sha1Hex, true};
    }

    // 5. The environment's PIN only behind the host's explicit consent: without a host that asked
    // its user, a page or a local process could otherwise sign unseen.
    if (pagePIN && !pagePIN->empty()) return {*pagePIN, std::nullopt, false};
    if (hostPIN && !hostPIN->empty()) {
        std::optional<std::string> sha1;
        if (hostSHA1) sha1 = bridgetext::asciiLower(*hostSHA1);
        return {*hostPIN, sha1, false};
    }
    if (allowed)
        if (auto environment = environmentPIN()) return {std::move(*environment), std::nullopt, false};
    return {SecureString(), std::nullopt, false};
}

VelmoraServer::ResolvedPIN VelmoraServer::signingPIN(const JobContext& job,
                                                     const std::optional<SecureString>& pagePIN) {
    if (auto found = lookUpPinSession(job.usePinSession, job.origin)) return std::move(*found);
    return resolveSigningPIN(job.request, pagePIN);
}

std::optional<std::string> VelmoraServer::chooseReader(const std::optional<std::string>& preferredSHA1,
                                                       bool contactless, const BridgeRequest& request) {
    std::optional<std::string> wanted;
    if (preferredSHA1 && request.certificateSHA1) {
        if (!bridgetext::asciiEqualsIgnoringCase(*preferredSHA1, *request.certificateSHA1))
            throw CardError::cardChanged();
        wanted = preferredSHA1;
    } else if (preferredSHA1) {
        wanted = preferredSHA1;
    } else if (request.certificateSHA1) {
        wanted = request.certificateSHA1;
    } else {
        if (!readerCertificatesEnabled || readerCertificatesEnabled()) return std::nullopt;
        throw CardError::noCard();
    }

    if (contactless) {
        if (!openContactlessCard || !contactlessCertificates) throw CardError::noCard();
        const std::string sha1 = bridgetext::asciiLower(*wanted);
        for (const auto& summary : contactlessCertificates())
            if (summary.sha1Hex == sha1) return "nfc:" + sha1;
        throw CardError::noCard();
    }
    if (readerCertificatesEnabled && !readerCertificatesEnabled()) throw CardError::noCard();
    if (auto reader = SigningService::shared().readerForCertificateSHA1(*wanted)) return reader;
    throw CardError::noCard();
}

}  // namespace velmora
