// What a computer shows, as a QR code, to let a new phone pair with it: its identity key, a random
// secret and its name, written as an "orlenda://pair" URL. The URL carries the secret: it is shown,
// never logged.
#pragma once

#include "core/Bytes.hpp"
#include "core/SecureBytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct PhoneSignerPairingOffer {
    static constexpr std::string_view scheme = "orlenda";
    static constexpr std::string_view host = "pair";
    static constexpr std::size_t secretBytes = 16;
    static constexpr double lifetime = 300.0;  // seconds a shown offer stays valid, for front ends

    Bytes computerKey;         // 33-byte compressed identity point
    SecureBytes secret;        // 16 random bytes
    std::string computerName;  // already through PhoneSigner::wireName

    // Stores the name through PhoneSigner::wireName, the rest as given.
    PhoneSignerPairingOffer(Bytes computerKey, SecureBytes secret, std::string_view computerName);

    // orlenda://pair?v=1&k=<key>&s=<secret>&n=<name>: key and secret in unpadded base64url, the name
    // percent-encoded as UTF-8 except A-Z a-z 0-9 - . _ ~.
    std::string url() const;

    // The offer a URL carries, or nothing: scheme and host compared without case, the first item of
    // each name decides (one without a value gives nothing), v exactly "1", k 33 bytes and s 16 bytes
    // of base64url (padding optional), n of 1 to 200 grapheme clusters, cleaned by wireName. "+" is a
    // plus sign; a value that does not decode to UTF-8 is no value.
    static std::optional<PhoneSignerPairingOffer> fromURL(std::string_view url);

    bool operator==(const PhoneSignerPairingOffer&) const = default;
};

}  // namespace velmora
