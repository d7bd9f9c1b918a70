/*
 * Reads a request body into a JSON object and prepares what signing needs from it. The body is
 * parsed through event callbacks that build the tree in place, after which text members can be
 * copied or moved out. The remaining functions check a stamp's placement, choose the XAdES format,
 * run the XAdES signer with its callbacks and add certificate details to a request.
 */
#include "bridge/BridgeSigning.hpp"

#include "core/CardError.hpp"
#include "signing/StampPDF.hpp"
#include "signing/Validator.hpp"

namespace velmora {

namespace {

// Counts open containers with the outermost included, so the 64th level is accepted and the 65th
// ends the parse.
constexpr std::size_t kMaxNesting = 64;

// Builds the document from the parser's events. Each text is moved out of the parser's buffer
// rather than copied: the base64 of a document is most of a body, and a copy would be held beside
// it until the parse ends. Later members of the same name replace earlier ones.
class BodyBuilder {
public:
    using json = nlohmann::json;

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(json::number_integer_t value) { return add(value); }
    bool number_unsigned(json::number_unsigned_t value) { return add(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return add(value); }
    bool string(json::string_t& value) { return add(std::move(value)); }
    bool binary(json::binary_t& value) { return add(std::move(value)); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    // Holds the name until its value arrives. A nested object may overwrite it, since the outer
    // member was already created when that object opened.
    bool key(json::string_t& name) {
        key_ = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

    json take() { return std::move(root_); }

private:
    // Puts a value at the root, at the end of the innermost open array or under the pending key,
    // and returns its address. The addresses in open_ stay valid because only the innermost
    // container grows, and its earlier children are already closed when an array moves its
    // elements.
    template <class Value>
    json* place(Value&& value) {
        if (open_.empty()) {
            root_ = json(std::forward<Value>(value));
            return &root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.emplace_back(std::forward<Value>(value));
            return &parent.back();
        }
        json& member = parent[key_];
        member = json(std::forward<Value>(value));
        return &member;
    }
    template <class Value>
    bool add(Value&& value) {
        place(std::forward<Value>(value));
        return true;
    }
    // Returning false makes the parser stop, and requestObject then gives an empty object.
    bool open(json container) {
        if (open_.size() >= kMaxNesting) return false;
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    json root_;
    std::vector<json*> open_;  // containers not yet closed, outermost first
    json::string_t key_;
};

}  // namespace

// Malformed JSON, nesting beyond the limit, an exception or a root that is not an object, such as
// [1], all give an empty object, so callers see absent members rather than an error.
nlohmann::json requestObject(ByteView body) {
    try {
        BodyBuilder builder;
        if (nlohmann::json::sax_parse(body.begin(), body.end(), &builder)) {
            nlohmann::json parsed = builder.take();
            if (parsed.is_object()) return parsed;
        }
    } catch (...) {}
    return nlohmann::json::object();
}

std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Moves the text out and erases the member, so a large document is not held twice and a second
// call for the same key finds nothing. A member that is not a string is left in place.
std::optional<std::string> takeTextMember(nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string text = std::move(it->get_ref<std::string&>());
    object.erase(it);
    return text;
}

// Without a placement there is nothing to check. A placement on a page the document lacks ends in
// a signing error.
void checkPlacement(const std::optional<PDFStampPlacement>& placement, ByteView pdf) {
    if (!placement) return;
    placement->checkBound(pdf);
    if (!StampPDF::hasPage(*placement, pdf)) throw CardError::signFailed(StampPDF::unsupportedMessage);
}

// Any other text, an unknown one included, selects the T format.
XAdESSigner::Format xadesFormat(const std::string& text) {
    if (text == "XAdES-BES") return XAdESSigner::Format::bes;
    if (text == "XAdES-C") return XAdESSigner::Format::c;
    return XAdESSigner::Format::t;
}

// The signing callback receives a DigestInfo built with choice.digest, the same digest the signer
// is given, so the two cannot differ. The lambda captures by reference and must not be called
// after this function returns.
Bytes signXAdES(const std::vector<XAdESInputFile>& files, const XAdESChoice& choice, ByteView certDER,
                const PAdESSigner::SignBlock& signDigestInfo) {
    return XAdESSigner().sign(
        files, choice.format, choice.type, choice.digest, certDER, XAdESSigner::builtInChain(),
        [&](ByteView signedInfo) { return signDigestInfo(digestInfo(choice.digest, signedInfo)); },
        [](ByteView signatureValue) { return PAdESSigner::fetchTimestampToken(signatureValue); },
        &XAdESSigner::fetchOCSPResponse);
}

// The fingerprint and holder name are set together from one certificate; without one the request
// comes back unchanged.
BridgeRequest applyPageCertificate(BridgeRequest request, const std::optional<Bytes>& certificate) {
    if (!certificate) return request;
    request.certificateSHA1 = lowerSHA1(*certificate);
    request.certificateHolder = Validator::subjectCN(*certificate);
    return request;
}

}  // namespace velmora
