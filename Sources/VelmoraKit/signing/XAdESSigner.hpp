// XAdES-BES, -T and -C signatures over files, detached (the files stay outside and are named) or
// enveloping (the files travel base64-encoded inside). The document is one line of text from fixed
// templates, already in canonical form; the signature, the time-stamp token and the OCSP answer come
// from the caller's callbacks, so no key is held here.
#pragma once

#include "core/Bytes.hpp"
#include "signing/DigestAlgorithm.hpp"
#include "signing/XAdESProperties.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// A file to sign with its content already read: the path gives the name and description written
// into the signature, the bytes are what is signed (a caller that checked the file while reading
// it keeps a link swapped in afterwards out of the signature).
struct XAdESInputFile {
    std::filesystem::path path;
    Bytes bytes;
};

class XAdESSigner {
public:
    enum class Format { bes, t, c };
    enum class SigType { detached, enveloping };
    using DigestAlgorithm = velmora::DigestAlgorithm;
    using File = XAdESInputFile;

    // The canonical ds:SignedInfo -> the raw RSA PKCS#1 v1.5 signature with the chosen digest.
    using SignBlock = std::function<Bytes(ByteView canonicalSignedInfo)>;
    // The canonical ds:SignatureValue -> a DER time-stamp token (T and C only).
    using TSABlock = std::function<Bytes(ByteView canonicalSignatureValue)>;
    // (issuer certificate or none, signer certificate) -> a DER OCSP response or none (C only).
    using OCSPBlock = XAdESProperties::OCSPBlock;

    // What a document takes from its surroundings: the signature identifier and the signing time.
    struct Environment {
        std::function<std::string()> uuid;                           // 36 characters, upper case
        std::function<std::chrono::system_clock::time_point()> now;  // the signing time
    };

    // A random UUID and the system clock.
    XAdESSigner();
    explicit XAdESSigner(Environment environment);

    // Reads the files in order and returns the document as UTF-8. Callbacks run in the order
    // signBlock, tsaBlock, ocspDerBlock (with the CRL downloads of XAdES-C around it), never
    // concurrently; their errors, and file read errors, pass through unchanged. File names that an
    // XML signature cannot carry, or two files of one name, are refused before anything is read.
    Bytes sign(const std::vector<std::filesystem::path>& files, Format format, SigType type, DigestAlgorithm digest,
               ByteView certDER, const std::vector<Bytes>& chainDER, const SignBlock& signBlock,
               const TSABlock& tsaBlock, const OCSPBlock& ocspDerBlock) const;
    // The same over contents already read; nothing is opened.
    Bytes sign(const std::vector<File>& files, Format format, SigType type, DigestAlgorithm digest, ByteView certDER,
               const std::vector<Bytes>& chainDER, const SignBlock& signBlock, const TSABlock& tsaBlock,
               const OCSPBlock& ocspDerBlock) const;

    // CardError::signFailed "This file name cannot be written into an XML signature" for a name or
    // path that is not UTF-8 or holds a character XML cannot carry, "Two files with the same name
    // cannot be signed together" for two of one name.
    static void checkFileNames(const std::vector<std::filesystem::path>& files);

    // The SHA-256 DigestInfo around a digest already made.
    static Bytes digestInfoForSHA256(ByteView digest);

    // Nothing at once without an issuer; else the answer of the configured OCSP responder (longer
    // than 100 bytes) or nothing. Network failures are TrustServices::NetworkError.
    static std::optional<Bytes> fetchOCSPResponse(const std::optional<Bytes>& issuerDER, ByteView certDER);

    // The issuer chain placed in signatures: the built-in qualified-signing CA, or nothing in a build
    // that embeds none (never an empty certificate).
    static std::vector<Bytes> builtInChain();

    // An upper-case random (version 4) UUID.
    static std::string randomUUID();

private:
    Environment environment_;
};

}  // namespace velmora
