// Why a handshake, a key operation or a record of the phone signer's channel failed. It carries no
// text of its own; the callers that show it pick their own words.
#pragma once

#include <exception>

namespace velmora {

class PhoneSignerHandshakeFailure : public std::exception {
public:
    enum class Kind {
        malformed,             // wrong length or layout, an invalid point or scalar
        unknownPeer,           // the other side does not know this peer
        authenticationFailed,  // a tag did not verify, or a key agreement or cipher step failed
    };

    explicit PhoneSignerHandshakeFailure(Kind kind) noexcept : kind_(kind) {}
    static PhoneSignerHandshakeFailure malformed() noexcept { return PhoneSignerHandshakeFailure(Kind::malformed); }
    static PhoneSignerHandshakeFailure unknownPeer() noexcept { return PhoneSignerHandshakeFailure(Kind::unknownPeer); }
    static PhoneSignerHandshakeFailure authenticationFailed() noexcept {
        return PhoneSignerHandshakeFailure(Kind::authenticationFailed);
    }

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override {
        switch (kind_) {
            case Kind::malformed: return "malformed";
            case Kind::unknownPeer: return "unknownPeer";
            case Kind::authenticationFailed: return "authenticationFailed";
        }
        return "malformed";
    }
    bool operator==(const PhoneSignerHandshakeFailure& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

}  // namespace velmora
