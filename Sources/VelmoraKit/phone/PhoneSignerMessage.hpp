// The ten messages a computer and a phone exchange inside their encrypted channel, and their one
// JSON form: one encoder and one decoder for both ends.
#pragma once

#include "core/Bytes.hpp"
#include "core/SecureBytes.hpp"
#include "phone/PhoneSignerFailure.hpp"
#include "phone/PhoneSignerSignRequest.hpp"
#include "phone/PhoneSignerStage.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace velmora {

struct PhoneSignerMessage {
    struct Hello {  // each side introduces itself; version is the protocol version
        std::string name;
        std::int64_t version = 0;
        bool operator==(const Hello&) const = default;
    };
    struct Identity {  // the phone's name and the signing certificate of its card
        std::optional<Bytes> certificate;
        std::string name;
        bool operator==(const Identity&) const = default;
    };
    struct Pair {  // pairing: the computer's name
        std::string name;
        bool operator==(const Pair&) const = default;
    };
    struct PairingCode {  // pairing: the code typed on the phone (wire type "pairCode")
        std::string code;
        bool operator==(const PairingCode&) const = default;
    };
    struct Paired {  // pairing: the computer's nonce after a correct code; none as acknowledgement
        std::optional<SecureBytes> nonce;
        bool operator==(const Paired&) const = default;
    };
    struct Sign {
        PhoneSignerSignRequest request;
        bool operator==(const Sign&) const = default;
    };
    struct Progress {
        std::string id;
        PhoneSignerStage stage = PhoneSignerStage::waitingForApproval;
        bool operator==(const Progress&) const = default;
    };
    struct Signature {  // the signature and the certificate that made it
        std::string id;
        Bytes signature;
        Bytes certificate;
        bool operator==(const Signature&) const = default;
    };
    struct Failure {  // request id, or "hello" or "pair" for those exchanges
        std::string id;
        PhoneSignerFailure failure{PhoneSignerFailureCode::cardError};
        bool operator==(const Failure&) const = default;
    };
    struct Cancel {
        std::string id;
        bool operator==(const Cancel&) const = default;
    };

    using Case = std::variant<Hello, Identity, Pair, PairingCode, Paired, Sign, Progress, Signature, Failure, Cancel>;
    Case value;

    class CodingFailure : public std::exception {
    public:
        enum class Kind { malformed, tooLarge };
        explicit CodingFailure(Kind kind) noexcept : kind_(kind) {}
        Kind kind() const noexcept { return kind_; }
        const char* what() const noexcept override { return kind_ == Kind::tooLarge ? "tooLarge" : "malformed"; }
        bool operator==(const CodingFailure& other) const noexcept { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    static PhoneSignerMessage hello(std::string name, std::int64_t version) {
        return {Hello{std::move(name), version}};
    }
    static PhoneSignerMessage identity(std::optional<Bytes> certificate, std::string name) {
        return {Identity{std::move(certificate), std::move(name)}};
    }
    static PhoneSignerMessage pair(std::string name) { return {Pair{std::move(name)}}; }
    static PhoneSignerMessage pairingCode(std::string code) { return {PairingCode{std::move(code)}}; }
    static PhoneSignerMessage paired(std::optional<SecureBytes> nonce) { return {Paired{std::move(nonce)}}; }
    static PhoneSignerMessage sign(PhoneSignerSignRequest request) { return {Sign{std::move(request)}}; }
    static PhoneSignerMessage progress(std::string id, PhoneSignerStage stage) {
        return {Progress{std::move(id), stage}};
    }
    static PhoneSignerMessage signature(std::string id, Bytes signature, Bytes certificate) {
        return {Signature{std::move(id), std::move(signature), std::move(certificate)}};
    }
    static PhoneSignerMessage failure(std::string id, PhoneSignerFailure failure) {
        return {Failure{std::move(id), std::move(failure)}};
    }
    static PhoneSignerMessage cancel(std::string id) { return {Cancel{std::move(id)}}; }

    // The UTF-8 JSON object: keys sorted, no white space, "/" written "\/", the names of hello,
    // identity and pair through PhoneSigner::wireName, bytes in padded base64. Throws
    // CodingFailure(tooLarge) over 15,360 bytes; the JSON writer's own error (nlohmann::json's
    // type_error for a text that is not UTF-8) passes through unchanged.
    Bytes encoded() const;

    // Strict: over 15,360 bytes is tooLarge without parsing; anything that is not exactly a message
    // of the set is malformed. Received device names come back through PhoneSigner::wireName.
    static PhoneSignerMessage fromEncoded(ByteView encoded);

    bool operator==(const PhoneSignerMessage&) const = default;
};

}  // namespace velmora
