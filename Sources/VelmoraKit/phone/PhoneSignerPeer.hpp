// The stored record of one paired device: the other side's identity key, its name, when it was
// paired and the certificate it last announced.
#pragma once

#include "core/Bytes.hpp"
#include "core/Error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace velmora {

struct PhoneSignerPeer {
    Bytes key;  // 33-byte identity point; fixed, it is the peer's identity
    std::string name;
    std::chrono::system_clock::time_point pairedAt;
    std::optional<Bytes> certificate;  // DER

    // Padded standard base64 of the key: two records with one key have one id.
    std::string id() const;

    // The stored form, keys in this order: "key" (padded base64), "name", "pairedAt" (RFC 3339 UTC
    // with milliseconds, "2026-03-01T09:30:00.250Z"), "certificate" (padded base64; left out when
    // absent).
    nlohmann::ordered_json storedForm() const;
    // Reads the stored form; "certificate" may be absent or null. Throws CodingError naming the key
    // that is missing or holds a bad value. "pairedAt" accepts any RFC 3339 date and time.
    static PhoneSignerPeer fromStoredForm(const nlohmann::ordered_json& stored);

    class CodingError : public Error {
    public:
        using Error::Error;
    };

    bool operator==(const PhoneSignerPeer&) const = default;
};

// For nlohmann::ordered_json's conversions (lists of peers included).
void to_json(nlohmann::ordered_json& json, const PhoneSignerPeer& peer);
void from_json(const nlohmann::ordered_json& json, PhoneSignerPeer& peer);

}  // namespace velmora
