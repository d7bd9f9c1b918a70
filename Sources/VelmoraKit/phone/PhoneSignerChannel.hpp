// The established link of one session: turns messages into encrypted records and back. Made only by
// the handshakes; one task may seal while another opens.
#pragma once

#include "core/Bytes.hpp"
#include "core/SecureBytes.hpp"
#include "phone/PhoneSignerMessage.hpp"

#include <cstdint>
#include <mutex>

namespace velmora {

// Record: the byte 0x20, the AES-256-GCM ciphertext of the message's JSON, the 16-byte tag. The
// nonce is four zero bytes and the direction's record counter (big-endian 64 bits); the additional
// data is the handshake's transcript hash. Records must therefore arrive once each and in order: a
// record that fails leaves the receiving counter behind, and every later one fails too.
class PhoneSignerChannel {
public:
    enum class Role { computer, phone };
    static constexpr std::uint8_t recordType = 0x20;
    static constexpr std::size_t minRecordBytes = 17;

    // material: 64 bytes from a handshake; the computer sends with its first half and the phone with
    // its second.
    PhoneSignerChannel(ByteView material, Role role, ByteView transcriptHash);
    PhoneSignerChannel(const PhoneSignerChannel&) = delete;
    PhoneSignerChannel& operator=(const PhoneSignerChannel&) = delete;

    // Encoding failures (CodingFailure, the JSON writer's error) and cipher failures
    // (PhoneSignerHandshakeFailure) leave the send counter unchanged.
    Bytes seal(const PhoneSignerMessage& message);
    // malformed for a record under 17 bytes or of another type, authenticationFailed for one that does
    // not open (neither counts); a record that opens counts even when its message does not decode
    // (CodingFailure).
    PhoneSignerMessage open(ByteView record);

    const Bytes& associatedData() const noexcept { return associatedData_; }
    std::uint64_t sent() const;
    std::uint64_t received() const;

private:
    SecureBytes sendKey_;
    SecureBytes receiveKey_;
    Bytes associatedData_;
    mutable std::mutex lock_;  // guards the two counters
    std::uint64_t sent_ = 0;
    std::uint64_t received_ = 0;
};

}  // namespace velmora
