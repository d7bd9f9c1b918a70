// AES-256 for card authentication and secure messaging: CBC without padding, one ECB block, CMAC.
#pragma once

#include "core/Bytes.hpp"
#include "core/Error.hpp"
#include "core/SecureBytes.hpp"

#include <cstdint>

namespace velmora {

class CryptoError : public Error {
public:
    enum class Kind { cbcFailed, blockFailed, cmacFailed, invalidLength };

    static CryptoError cbcFailed(std::int32_t status) { return {Kind::cbcFailed, status}; }
    static CryptoError blockFailed(std::int32_t status) { return {Kind::blockFailed, status}; }
    static CryptoError cmacFailed(std::int32_t status) { return {Kind::cmacFailed, status}; }
    static CryptoError invalidLength() { return {Kind::invalidLength, 0}; }

    Kind kind() const noexcept { return kind_; }
    std::int32_t status() const noexcept { return status_; }
    bool operator==(const CryptoError& other) const noexcept {
        return kind_ == other.kind_ && status_ == other.status_;
    }

private:
    CryptoError(Kind kind, std::int32_t status);
    Kind kind_;
    std::int32_t status_;
};

struct AES {
    SecureBytes key;  // exactly 32 bytes

    Bytes cbcEncrypt(ByteView data, ByteView iv) const;
    // The plaintext is often key material: it comes in a wiping buffer.
    SecureBytes cbcDecrypt(ByteView data, ByteView iv) const;
    Bytes encryptBlock(ByteView block) const;
    static Bytes cmac(ByteView key, ByteView message);
};

}  // namespace velmora
