/*
 * Each operation checks lengths first, then hands raw pointers to the C crypto functions, and
 * turns a nonzero status into a CryptoError that carries it. Both CBC directions share one helper,
 * which picks the direction by function pointer; the block and CMAC calls go direct.
 */
#include "core/AES.hpp"

#include "core/CompilerQuirks.hpp"

#include <cpcsc.h>

#include <limits>

namespace velmora {

namespace {

const char* kindName(CryptoError::Kind kind) {
    switch (kind) {
        case CryptoError::Kind::cbcFailed: return "cbcFailed";
        case CryptoError::Kind::blockFailed: return "blockFailed";
        case CryptoError::Kind::cmacFailed: return "cmacFailed";
        case CryptoError::Kind::invalidLength: return "invalidLength";
    }
    return "unknown";
}

using CbcFunction = int32_t (*)(const uint8_t*, int32_t, const uint8_t*, const uint8_t*, uint32_t, uint8_t*, uint32_t*);

// Either direction into a wiping buffer of the exact size (no padding, so output = input length).
SecureBytes cbc(const SecureBytes& key, ByteView data, ByteView iv, CbcFunction function) {
    // Empty data passes. The upper bound keeps the casts below lossless: the largest accepted
    // input, 2147483632 bytes, plus 32 still fits in 32 bits.
    if (key.size() != 32 || data.size() % 16 != 0 || iv.size() != 16 || data.size() >= (std::size_t{1} << 31))
        throw CryptoError::invalidLength();
    SecureBytes output(data.size() + 32, 0);
    // Goes in as the buffer's capacity and comes back as the count written, to which the buffer is
    // then cut.
    auto length = static_cast<uint32_t>(output.size());
    int32_t status =
        function(key.data(), 32, iv.data(), data.data(), static_cast<uint32_t>(data.size()), output.data(), &length);
    if (status != 0) throw CryptoError::cbcFailed(status);
    output.resize(length);
    return output;
}

}  // namespace

// The message reads like "CryptoError.cbcFailed(5)"; invalidLength has no status from a call, so
// it gets no number.
VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
CryptoError::CryptoError(Kind kind, std::int32_t status)
    : Error(std::string("CryptoError.") + kindName(kind) +
            (kind == Kind::invalidLength ? std::string() : "(" + std::to_string(status) + ")")),
      kind_(kind),
      status_(status) {}
VELMORA_GCC12_BOGUS_RESTRICT_END

Bytes AES::cbcEncrypt(ByteView data, ByteView iv) const {
    const SecureBytes cryptogram = cbc(key, data, iv, c_aes256_cbc_encrypt);
    // Ciphertext needs no wiping, so it is copied into an ordinary buffer.
    return Bytes(cryptogram.begin(), cryptogram.end());
}

SecureBytes AES::cbcDecrypt(ByteView data, ByteView iv) const { return cbc(key, data, iv, c_aes256_cbc_decrypt); }

Bytes AES::encryptBlock(ByteView block) const {
    if (key.size() != 32 || block.size() != 16) throw CryptoError::invalidLength();
    Bytes output(16, 0);
    int32_t status = c_aes256_ecb_encrypt(key.data(), 32, block.data(), output.data());
    if (status != 0) throw CryptoError::blockFailed(status);
    return output;
}

Bytes AES::cmac(ByteView key, ByteView message) {
    // The length is passed on as 32 bits, so a longer message is refused rather than truncated. An
    // empty message is accepted.
    if (key.size() != 32 || message.size() > std::numeric_limits<uint32_t>::max()) throw CryptoError::invalidLength();
    Bytes output(16, 0);
    int32_t status =
        c_aes256_cmac(key.data(), 32, message.data(), static_cast<uint32_t>(message.size()), output.data());
    if (status != 0) throw CryptoError::cmacFailed(status);
    return output;
}

}  // namespace velmora
