// GET /certificates: the certificates a page can sign with, in the certificateModel shape the
// portal's pages read. Runs on "kavro-server-work".
#include "bridge/VelmoraServer.hpp"
#include "core/Base64.hpp"
#include "core/VmLog.hpp"

#include <nlohmann/json.hpp>
#include <uuid/uuid.h>

#include <set>

namespace velmora {

namespace {

constexpr const char* kPolicy = "1.2.498.3.32.1.1";

// Four lower-case hex digits of a fresh random UUID: a label the page has not seen before.
std::string labelSuffix() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // A UUID in text form has 36 characters plus the terminating NUL. For "3fa91c07-..." the
    // suffix is "3fa9".
    char text[37] = {};
    uuid_unparse_lower(uuid, text);
    return std::string(text, 4);
}

}  // namespace

// Picks one source in a fixed order: the preview list if set, else the remote card, else
// contactless and reader certificates merged. The callback for the remote card runs even when the
// preview list then wins.
std::string VelmoraServer::certificateListJSON() {
    std::optional<std::vector<SigningService::CertificateSummary>> remote;
    if (remoteCard) {
        try {
            // When the callback offers no card, remote stays unset and the local sources are used.
            if (auto card = remoteCard()) remote = std::vector<SigningService::CertificateSummary>{card->certificate};
        } catch (...) {
            // An empty list is not the same as an unset one: a callback that throws yields an
            // empty answer and does not fall back to local cards.
            remote = std::vector<SigningService::CertificateSummary>{};
        }
    }
    std::vector<SigningService::CertificateSummary> list;
    if (previewCertificates_) {
        list = *previewCertificates_;
    } else if (remote) {
        list = std::move(*remote);
    } else {
        std::vector<SigningService::CertificateSummary> found;
        // Nothing fails towards the page: a host callback or a reader scan that throws lists nothing.
        try {
            if (contactlessCertificates) found = contactlessCertificates();
        } catch (const std::exception& error) {
            VmLog::info(std::string("[ERR] contactless certificates: ") + error.what());
        }
        // Has its own try block, so a failure in the contactless callback does not keep the reader
        // certificates out of the list.
        try {
            // Without a callback the readers are scanned; only a callback that returns false turns
            // the scan off.
            if (!readerCertificatesEnabled || readerCertificatesEnabled())
                for (auto& entry : SigningService::shared().listCards()) found.push_back(std::move(entry.certificate));
        } catch (const std::exception& error) {
            VmLog::info(std::string("[ERR] reader certificates: ") + error.what());
        }
        std::set<std::string> seen;
        // The first entry with a given hash wins. Contactless certificates were added first, so a
        // card found both ways keeps its contactless entry. insert copies the hash before the
        // summary is moved.
        for (auto& summary : found)
            if (seen.insert(summary.sha1Hex).second) list.push_back(std::move(summary));
    }

    try {
        nlohmann::json entries = nlohmann::json::array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& summary = list[i];
            // The hash serves as the entry's id, while the provider id follows the position in
            // this list, "-0" for the first, so it can change between requests. The label changes
            // each time because of its random suffix.
            entries.push_back({{"certificateId", summary.sha1Hex},
                               {"label", summary.holder + labelSuffix()},
                               {"providerId", "libbit4xpki.dylib-" + std::to_string(i)},
                               {"policy", kPolicy},
                               {"certificateName", summary.holder + " (null) (" + kPolicy + ")"},
                               {"subjectDN", summary.subjectDN},
                               {"issuerDN", summary.issuer},
                               {"certificateAuthority", false},
                               {"trusted", true},
                               {"verified", 0},
                               {"privateKeyPresent", true},
                               {"certificateBase64", base64Encode(summary.der)}});
        }
        // dump throws on text that is not valid UTF-8, so one bad name in a certificate makes the
        // whole answer the empty model below, which is still well-formed JSON.
        return nlohmann::json{{"certificateModel", entries}}.dump();
    } catch (const std::exception&) {
        return "{\"certificateModel\":[]}";
    }
}

}  // namespace velmora
