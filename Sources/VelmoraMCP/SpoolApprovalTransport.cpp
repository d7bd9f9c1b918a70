/*
 * Exchanges jobs with the approval application as small JSON files. Staging writes "<id>.json"
 * among the requests and remembers the id; asking after a job may first write "<id>-cancel.json"
 * there, then reads "<id>.json" among the responses. The remembered ids live in memory only, so a
 * job is known just to the object that staged it, and staging has to come first. Disconnecting
 * goes through the same cancel path for each remembered job.
 */
#include "VelmoraMCP/SpoolApprovalTransport.hpp"

#include "VelmoraMCP/MCPFailure.hpp"
#include "VelmoraMCP/MCPServer.hpp"
#include "VelmoraMCP/UUID.hpp"
#include "core/Base64.hpp"

#include <array>

namespace velmora::mcp {

namespace {

using Kind = MCPFailure::Kind;

// A response whose state is not listed here is rejected as a whole.
constexpr std::array<std::string_view, 6> states = {"awaiting_user", "signing",   "completed",
                                                    "failed",        "cancelled", "expired"};
// An error code not listed here is left out of the reply, while the job's state is still reported.
constexpr std::array<std::string_view, 10> errorCodes = {
    "BUSY",          "NO_CARD",     "CARD_CHANGED",   "USER_CANCELLED",  "EXPIRED",
    "PIN_INCORRECT", "PIN_BLOCKED", "NETWORK_FAILED", "OUTCOME_UNKNOWN", "SIGNING_FAILED"};

template <std::size_t N>
bool oneOf(const JSON& value, const std::array<std::string_view, N>& allowed) {
    // The type comes first: asking a JSON value of another type for a string reference throws.
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    for (std::string_view a : allowed)
        if (text == a) return true;
    return false;
}

// 64 lower-case hexadecimal digits, as the application writes SHA-256 values.
bool lowerHexDigest(const JSON& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Bytes bytesOfText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The suffix keeps the cancel request apart from the job's own "<id>.json" in the same directory.
std::string cancelRequestName(const std::string& id) { return id + "-cancel.json"; }

}  // namespace

SpoolApprovalTransport::SpoolApprovalTransport(std::string_view directory) {
    const std::string base(directory);
    // A temporary, as for the outputs below: the directory is checked and closed again, since this
    // class neither reads nor writes in it. A failed check still stops construction.
    TrustedRoot(base, true);
    requests_ = std::make_unique<TrustedRoot>(base + "/requests", true);
    responses_ = std::make_unique<TrustedRoot>(base + "/responses", true);
    TrustedRoot(base + "/outputs", true);
}

// The id goes in without escaping, so it must hold no quotes, backslashes or control characters; a
// UUID does not. The keys are written in alphabetical order.
std::string SpoolApprovalTransport::prepareRequest(const std::string& jobId, const std::string& name, ByteView pdf) {
    // Written by hand around the base64 text: the document is held once more, not three times.
    const std::optional<std::string> quotedName = compactSorted(JSON(name));
    // The quoted name already carries its quotation marks, which is why the text around it has
    // none.
    if (!quotedName) throw MCPFailure(Kind::invalidArgument);
    std::string text;
    // Base64 takes 4 characters for every 3 bytes begun: 10 bytes give 12 / 3 * 4 = 16. The fixed
    // text is 69 characters and a UUID 36, together 105, so the 128 covers both without a
    // reallocation.
    text.reserve((pdf.size() + 2) / 3 * 4 + quotedName->size() + 128);
    text += R"({"jobId":")";
    text += jobId;
    text += R"(","name":)";
    text += *quotedName;
    text += R"(,"operation":"prepare","pdf":")";
    text += base64Encode(pdf);
    text += R"(","schemaVersion":1})";
    return text;
}

JSON SpoolApprovalTransport::prepare(ByteView pdf, const std::string& name) {
    // Ids are never taken out of jobs_, so finishing or cancelling a job frees no place.
    if (jobs_.size() >= maximumJobs) throw MCPFailure(Kind::limitExceeded);
    const std::string id = freshUUID();
    {
        const std::string request = prepareRequest(id, name, pdf);
        // A request the agent is told had failed must never reach the person: withdrawn when its
        // directory could not be flushed.
        requests_->writeExclusive(
            id + ".json", ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), true);
    }
    // Recorded only after the write succeeded: a failed request uses up no place, and its id stays
    // unknown to job().
    jobs_.insert(id);
    return {{"jobId", id}, {"state", "awaiting_user"}};
}

JSON SpoolApprovalTransport::job(const std::string& id, bool cancel) {
    if (jobs_.count(id) == 0) throw MCPFailure(Kind::unknownJob);
    if (cancel) {
        bool exists = false;
        try {
            // The content is not used, only whether the read succeeds. Writing the same name again
            // would fail, so this makes a repeated cancel harmless.
            requests_->read(cancelRequestName(id), maximumCancelRequestBytes, true);
            exists = true;
        } catch (const MCPFailure&) {}
        if (!exists) {
            const std::optional<std::string> request =
                compactSorted({{"schemaVersion", 1}, {"operation", "cancel"}, {"jobId", id}});
            if (!request) throw MCPFailure(Kind::brokerUnavailable);
            requests_->writeExclusive(cancelRequestName(id), bytesOfText(*request));
        }
        // Remembered after the request is in place, so later plain queries also report that
        // cancellation was asked for.
        cancellationRequests_.insert(id);
    }
    const bool cancellationRequested = cancellationRequests_.count(id) != 0;
    // The reply for an unanswered job. A cancel request does not change the state by itself; that
    // waits for the application's response.
    JSON result = {{"jobId", id}, {"state", "awaiting_user"}, {"cancellationRequested", cancellationRequested}};

    Bytes response;
    try {
        response = responses_->read(id + ".json", maximumResponseBytes, true);
    } catch (const MCPFailure&) {
        return result;  // no answer yet, or none that is the application's own
    }
    const std::optional<JSON> parsed = parseBounded(response);
    if (!parsed) throw MCPFailure(Kind::brokerUnavailable);
    if (!parsed->is_object()) throw MCPFailure(Kind::brokerUnavailable);
    // The id inside must match the file it came in, so an answer to another job is not taken for
    // this one.
    const auto jobId = parsed->find("jobId");
    const auto state = parsed->find("state");
    if (jobId == parsed->end() || !jobId->is_string() || *jobId != id || state == parsed->end() ||
        !oneOf(*state, states))
        throw MCPFailure(Kind::brokerUnavailable);

    result["state"] = *state;
    // Digests are optional: a malformed one is left out and does not fail the query.
    for (const char* key : {"inputSHA256", "outputSHA256"}) {
        const auto digest = parsed->find(key);
        if (digest != parsed->end() && lowerHexDigest(*digest)) result[key] = *digest;
    }
    const std::string errorKey(MCPServer::errorCodeKey);
    const auto code = parsed->find(errorKey);
    if (code != parsed->end() && oneOf(*code, errorCodes)) result[errorKey] = *code;
    // The path is built from the id, never taken from the response, so a response cannot point the
    // agent at another file.
    if (*state == "completed") result["output"] = {{"rootId", outputRoot}, {"relativePath", id + ".pdf"}};
    return result;
}

void SpoolApprovalTransport::disconnect() noexcept {
    // job() adds to cancellationRequests_ but leaves jobs_ alone, so this loop's iterator stays
    // valid.
    for (const std::string& id : jobs_) {
        try {
            job(id, true);
        } catch (...) {
            // the next job still gets its cancel request
        }
    }
}

}  // namespace velmora::mcp
