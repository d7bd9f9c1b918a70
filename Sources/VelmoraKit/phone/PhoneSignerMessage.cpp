/*
 * Converts messages to JSON bytes and back. Encoding builds a JSON object from the active
 * alternative, dumps it, escapes slashes and then checks the size. Decoding checks the size first,
 * parses with a depth limit, reads the known keys into a loosely typed record, and only then
 * applies the rules of the named message type. Whatever breaks a rule on the way in ends as a
 * CodingFailure, so callers never see the parser's own exceptions.
 */
#include "phone/PhoneSignerMessage.hpp"

#include "core/Base64.hpp"
#include "core/Overloaded.hpp"
#include "phone/PhoneSigner.hpp"
#include "phone/PhoneSignerText.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace velmora {

using json = nlohmann::json;

namespace {

using Kind = PhoneSignerMessage::CodingFailure::Kind;

[[noreturn]] void malformed() { throw PhoneSignerMessage::CodingFailure(Kind::malformed); }

// ---- Writing ----------------------------------------------------------------------------------

json wireRecord(const PhoneSignerMessage& message) {
    json r = json::object();
    // Each alternative has its own lambda and there is no catch-all, so adding a message type
    // without a branch here fails to compile. Decoding gives no such help: decodeRecord needs its
    // new branch by hand.
    std::visit(Overloaded{
                   [&](const PhoneSignerMessage::Hello& m) {
                       r["type"] = "hello";
                       r["name"] = PhoneSigner::wireName(m.name);
                       r["version"] = m.version;
                   },
                   [&](const PhoneSignerMessage::Identity& m) {
                       r["type"] = "identity";
                       // An absent optional is left out rather than written as null, here and for
                       // the nonce, origin and attemptsLeft below.
                       if (m.certificate) r["certificate"] = base64Encode(*m.certificate);
                       r["name"] = PhoneSigner::wireName(m.name);
                   },
                   [&](const PhoneSignerMessage::Pair& m) {
                       r["type"] = "pair";
                       r["name"] = PhoneSigner::wireName(m.name);
                   },
                   [&](const PhoneSignerMessage::PairingCode& m) {
                       r["type"] = "pairCode";
                       r["code"] = m.code;
                   },
                   [&](const PhoneSignerMessage::Paired& m) {
                       r["type"] = "paired";
                       if (m.nonce) r["nonce"] = base64Encode(*m.nonce);
                   },
                   [&](const PhoneSignerMessage::Sign& m) {
                       const auto& q = m.request;
                       r["type"] = "sign";
                       r["id"] = q.id;
                       r["batch"] = q.batch;
                       r["index"] = q.index;
                       r["documents"] = q.documents;
                       if (q.origin) r["origin"] = *q.origin;
                       r["certificateSHA256"] = q.certificateSHA256;
                       r["digestInfo"] = base64Encode(q.digestInfo);
                   },
                   [&](const PhoneSignerMessage::Progress& m) {
                       r["type"] = "progress";
                       r["id"] = m.id;
                       r["stage"] = std::string(rawValue(m.stage));
                   },
                   [&](const PhoneSignerMessage::Signature& m) {
                       r["type"] = "signature";
                       r["id"] = m.id;
                       r["signature"] = base64Encode(m.signature);
                       r["certificate"] = base64Encode(m.certificate);
                   },
                   [&](const PhoneSignerMessage::Failure& m) {
                       r["type"] = "failure";
                       r["id"] = m.id;
                       r["code"] = std::string(rawValue(m.failure.code));
                       if (m.failure.attemptsLeft) r["attemptsLeft"] = *m.failure.attemptsLeft;
                   },
                   [&](const PhoneSignerMessage::Cancel& m) {
                       r["type"] = "cancel";
                       r["id"] = m.id;
                   },
               },
               message.value);
    return r;
}

// ---- Reading ----------------------------------------------------------------------------------

// Messages are flat (one array at most); containers nested deeper than 32 levels (the message
// object is the first), in unknown members too, are refused before they are built.
constexpr int maxDepth = 32;
// Thrown from the parser callback to abandon parsing at once; fromEncoded catches it with the
// parse errors and reports malformed.
struct TooDeep {};

// The sixteen keys, each read as its type whatever the message's type (the base64 ones decoded);
// null counts as absent, other keys are ignored.
struct WireRecord {
    std::string type;
    std::optional<std::int64_t> version, index;
    std::optional<int> attemptsLeft;
    std::optional<std::string> name, id, batch, origin, certificateSHA256, stage, code;
    std::optional<Bytes> certificate, digestInfo, signature, nonce;
    std::optional<std::vector<std::string>> documents;

    // The pairing nonce stays secret until it has confirmed the pairing.
    ~WireRecord() {
        if (nonce) secureWipe(nonce->data(), nonce->size());
    }
};

// The pointer refers into the object, so it is valid only while that object lives unchanged.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Absent gives nullopt, but a present value of another type is an error, so a caller can tell a
// missing member from a wrong one.
std::optional<std::string> text(const json& object, const char* key) {
    const json* v = member(object, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) malformed();
    return v->get<std::string>();
}

// Integer literals only (1.0 and 1e0 are numbers of another kind), within the target's range.
std::optional<Bytes> bytes(const json& object, const char* key) {
    const auto value = text(object, key);
    if (!value) return std::nullopt;
    // Text that does not decode makes the whole message malformed instead of counting as absent.
    auto decoded = base64Decode(*value);
    if (!decoded) malformed();
    return decoded;
}

template <class Int>
std::optional<Int> integer(const json& object, const char* key) {
    const json* v = member(object, key);
    if (v == nullptr) return std::nullopt;
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each is
    // compared in its own type. For an int, 3000000000 exceeds 2147483647 and is refused before
    // the cast could change it, while -1 takes the signed path below and passes.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) malformed();
        return static_cast<Int>(u);
    }
    // Fractions, exponents and integers too large for 64 bits are held as floating point, so they
    // fail here.
    if (!v->is_number_integer()) malformed();
    const auto i = v->get<std::int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) malformed();
    return static_cast<Int>(i);
}

// Reads all known keys before the type is looked at. A cancel message with "index":"1" is
// therefore malformed although cancel has no use for an index, whereas an unknown key does no
// harm.
WireRecord readRecord(const json& object) {
    WireRecord r;
    const auto type = text(object, "type");
    if (!type) malformed();
    r.type = *type;
    r.version = integer<std::int64_t>(object, "version");
    r.index = integer<std::int64_t>(object, "index");
    r.attemptsLeft = integer<int>(object, "attemptsLeft");
    r.name = text(object, "name");
    r.certificate = bytes(object, "certificate");
    r.id = text(object, "id");
    r.batch = text(object, "batch");
    r.origin = text(object, "origin");
    r.certificateSHA256 = text(object, "certificateSHA256");
    r.digestInfo = bytes(object, "digestInfo");
    r.stage = text(object, "stage");
    r.signature = bytes(object, "signature");
    r.code = text(object, "code");
    r.nonce = bytes(object, "nonce");
    // An empty array yields an empty list, which differs from a missing member: decodeSign accepts
    // the first at its presence check and refuses the second.
    if (const json* documents = member(object, "documents")) {
        if (!documents->is_array()) malformed();
        std::vector<std::string> names;
        for (const auto& entry : *documents) {
            if (!entry.is_string()) malformed();
            names.push_back(entry.get<std::string>());
        }
        r.documents = std::move(names);
    }
    return r;
}

// Present, non-empty and at most 200 scalars; taken as received.
const std::string& requiredName(const std::optional<std::string>& value) {
    // The limit counts Unicode scalars, not bytes, so 200 four-byte characters (800 bytes) still
    // pass. The returned reference points into the record and must not outlive it.
    if (!value || value->empty() || detail::scalarCount(*value) > PhoneSigner::maxNameLength) malformed();
    return *value;
}

const Bytes& requiredBytes(const std::optional<Bytes>& value) {
    if (!value) malformed();
    return *value;
}

bool isSixASCIIDigits(const std::string& code) {
    if (code.size() != PhoneSigner::pairingCodeLength) return false;
    // Compares characters directly, so the locale has no say and digits of other scripts are
    // refused.
    for (char c : code)
        if (c < '0' || c > '9') return false;
    return true;
}

PhoneSignerMessage decodeSign(const WireRecord& r) {
    // Origin is the one optional member of a sign request; these three and the id, batch and
    // digestInfo below must be present.
    if (!r.index || !r.documents || !r.certificateSHA256) malformed();
    const std::string& id = requiredName(r.id);
    const std::string& batch = requiredName(r.batch);
    PhoneSignerSignRequest request(id, batch, *r.index, *r.documents, r.origin, *r.certificateSHA256,
                                   requiredBytes(r.digestInfo));
    // The peer must send what it shows already cleaned: anything cleaning would change is refused.
    if (request.documents != *r.documents || request.origin != r.origin) malformed();
    return PhoneSignerMessage::sign(std::move(request));
}

// Picks the rules by the type text and ignores known members the type does not use. An unknown
// type falls through to the end and is malformed.
PhoneSignerMessage decodeRecord(const WireRecord& r) {
    const std::string& type = r.type;
    if (type == "hello") {
        if (!r.version) malformed();
        return PhoneSignerMessage::hello(PhoneSigner::wireName(requiredName(r.name)), *r.version);
    }
    if (type == "identity") {
        return PhoneSignerMessage::identity(r.certificate, PhoneSigner::wireName(requiredName(r.name)));
    }
    if (type == "pair") return PhoneSignerMessage::pair(PhoneSigner::wireName(requiredName(r.name)));
    if (type == "pairCode") {
        if (!r.code || !isSixASCIIDigits(*r.code)) malformed();
        return PhoneSignerMessage::pairingCode(*r.code);
    }
    if (type == "paired") {
        // No nonce is a valid message of its own, the acknowledgement; a nonce that is present
        // must be exactly 16 bytes.
        if (!r.nonce) return PhoneSignerMessage::paired(std::nullopt);
        if (r.nonce->size() != 16) malformed();
        return PhoneSignerMessage::paired(toSecure(*r.nonce));
    }
    if (type == "sign") return decodeSign(r);
    if (type == "progress") {
        if (!r.stage) malformed();
        const auto stage = phoneSignerStageFromRawValue(*r.stage);
        // An unknown stage refuses the message, unlike an unknown failure code, which is replaced
        // by a default.
        if (!stage) malformed();
        return PhoneSignerMessage::progress(requiredName(r.id), *stage);
    }
    if (type == "signature") {
        return PhoneSignerMessage::signature(requiredName(r.id), requiredBytes(r.signature),
                                             requiredBytes(r.certificate));
    }
    if (type == "failure") {
        const std::string& id = requiredName(r.id);
        std::optional<PhoneSignerFailureCode> code;
        // A missing or unrecognised code still yields a failure, reported as cardError, so the
        // request it names is ended rather than the message being rejected. Only a code that is
        // not a string is malformed, already caught by readRecord.
        if (r.code) code = phoneSignerFailureCodeFromRawValue(*r.code);
        return PhoneSignerMessage::failure(
            id, PhoneSignerFailure(code.value_or(PhoneSignerFailureCode::cardError), r.attemptsLeft));
    }
    if (type == "cancel") return PhoneSignerMessage::cancel(requiredName(r.id));
    malformed();
}

}  // namespace

Bytes PhoneSignerMessage::encoded() const {
    std::string text = wireRecord(*this).dump(-1, ' ', false, json::error_handler_t::strict);
    Bytes out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        // "/" appears only inside strings, and never inside a multi-byte UTF-8 sequence.
        if (c == '/') out.push_back('\\');
        out.push_back(static_cast<std::uint8_t>(c));
    }
    secureWipe(text.data(), text.size());  // a paired message carries the nonce
    // Measured after escaping, since each slash adds a byte: "a/b" goes out as "a\/b". The
    // receiver applies the same limit to the same bytes.
    if (out.size() > PhoneSigner::maxMessageBytes) throw CodingFailure(Kind::tooLarge);
    return out;
}

PhoneSignerMessage PhoneSignerMessage::fromEncoded(ByteView data) {
    // Comes before any parsing, so oversized input costs no more than this comparison.
    if (data.size() > PhoneSigner::maxMessageBytes) throw CodingFailure(Kind::tooLarge);
    // The JSON parser would skip a byte-order mark; a message is JSON text only.
    if (data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) malformed();
    json object;
    try {
        object = json::parse(data.begin(), data.end(), [](int depth, json::parse_event_t event, json&) {
            // depth: the containers around this one, so the message object starts at 0.
            const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
            // The message object opens at depth 0 and the 32nd nested container at depth 31, both
            // accepted; the 33rd would open at depth 32 and is refused.
            if (opens && depth >= maxDepth) throw TooDeep{};
            return true;
        });
    } catch (...) {
        malformed();
    }
    // A bare array, number or string is valid JSON and parses without error, so it has to be
    // turned away here before members are looked up.
    if (!object.is_object()) malformed();
    return decodeRecord(readRecord(object));
}

}  // namespace velmora
