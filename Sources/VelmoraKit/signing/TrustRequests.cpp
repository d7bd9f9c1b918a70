/*
 * Builds and sends the time-stamp and certificate status queries, and checks the time-stamp answer
 * before its token is used. Data is hashed, wrapped in DER and posted; the returned token is
 * accepted only when its status is granted and it names the same SHA-256 hash. The answer is
 * walked in place by offsets, so elements and views are of use only while its bytes live. Network
 * failures on the time-stamp path become CardError, while fetchOCSP lets them through.
 */
#include "signing/TrustRequests.hpp"

#include "core/CardError.hpp"
#include "core/DER.hpp"
#include "signing/CertFields.hpp"
#include "signing/TrustServices.hpp"

#include <algorithm>
#include <array>

namespace velmora {

namespace {

// Complete elements, tag and length included, ready to be joined or compared; the oid arrays below
// hold content bytes only and need a 0x06 header when written.
constexpr std::array<std::uint8_t, 15> sha256AlgorithmNull = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
constexpr std::array<std::uint8_t, 11> sha1AlgorithmNull = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                                            0x03, 0x02, 0x1A, 0x05, 0x00};
constexpr std::array<std::uint8_t, 9> oidSHA256 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr std::array<std::uint8_t, 9> oidSignedData = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr std::array<std::uint8_t, 11> oidTSTInfo = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};

Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) append(out, p);
    return out;
}

bool equal(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// A walk through a structure the reader must not trust: every element must lie inside its parent.
struct Walker {
    ByteView bytes;

    struct Invalid {};

    // Reads the element at an absolute offset and insists on its tag and on an end within the
    // parent. An offset at the parent's end means that the expected child is absent. DER errors
    // become Invalid, so callers handle a single kind.
    DER::Element at(std::ptrdiff_t offset, std::ptrdiff_t parentEnd, std::uint8_t tag) const {
        if (offset >= parentEnd) throw Invalid{};
        DER::Element e;
        try {
            e = DER::parseElement(bytes, offset);
        } catch (const CardError&) {
            throw Invalid{};
        }
        if (e.tag != tag || e.range.upperBound > parentEnd) throw Invalid{};
        return e;
    }
    DER::Element first(const DER::Element& parent, std::uint8_t tag) const {
        return at(parent.content.lowerBound, parent.content.upperBound, tag);
    }
    // Starts where the sibling ends, so elements must be asked for in their order in the
    // structure; one that is not needed still has to be stepped over.
    DER::Element next(const DER::Element& sibling, const DER::Element& parent, std::uint8_t tag) const {
        return at(sibling.range.upperBound, parent.content.upperBound, tag);
    }
    ByteView content(const DER::Element& e) const { return DER::contentOf(bytes, e); }
};

bool statusGranted(const Walker& w, const DER::Element& statusInfo) {
    try {
        const DER::Element status = w.first(statusInfo, 0x02);
        const ByteView value = w.content(status);
        return value.size() == 1 && (value[0] == 0 || value[0] == 1);  // granted, grantedWithMods
    } catch (const Walker::Invalid&) {
        return false;
    }
}

// The hashAlgorithm and hashedMessage of the token's TSTInfo.
struct Imprint {
    ByteView algorithm;  // whole AlgorithmIdentifier
    ByteView digest;
};

// Descends from ContentInfo through SignedData to the TSTInfo inside the octet string, checking
// the two content types on the way. The result holds views into w.bytes.
Imprint tokenImprint(const Walker& w, const DER::Element& token) {
    const DER::Element contentType = w.first(token, 0x06);
    if (!equal(w.content(contentType), oidSignedData)) throw Walker::Invalid{};
    const DER::Element explicitContent = w.next(contentType, token, 0xA0);
    const DER::Element signedData = w.first(explicitContent, 0x30);
    const DER::Element version = w.first(signedData, 0x02);
    const DER::Element digestAlgorithms = w.next(version, signedData, 0x31);
    const DER::Element encapContentInfo = w.next(digestAlgorithms, signedData, 0x30);
    const DER::Element eContentType = w.first(encapContentInfo, 0x06);
    if (!equal(w.content(eContentType), oidTSTInfo)) throw Walker::Invalid{};
    const DER::Element eContent = w.next(eContentType, encapContentInfo, 0xA0);
    const DER::Element octets = w.first(eContent, 0x04);
    const DER::Element tstInfo = w.first(octets, 0x30);
    // The TSTInfo has to fill the octet string exactly; leftover bytes after it are refused.
    if (tstInfo.range.upperBound != octets.content.upperBound) throw Walker::Invalid{};
    const DER::Element tstVersion = w.first(tstInfo, 0x02);
    const DER::Element policy = w.next(tstVersion, tstInfo, 0x06);
    const DER::Element messageImprint = w.next(policy, tstInfo, 0x30);
    const DER::Element algorithm = w.first(messageImprint, 0x30);
    const DER::Element hashed = w.next(algorithm, messageImprint, 0x04);
    return {DER::elementOf(w.bytes, algorithm), w.content(hashed)};
}

bool isSHA256Algorithm(ByteView algorithmIdentifier) {
    // SEQUENCE { OID sha256 } with NULL parameters or none.
    if (equal(algorithmIdentifier, sha256AlgorithmNull)) return true;
    const Bytes bare = DER::encodeTLV(0x30, DER::encodeTLV(0x06, oidSHA256));
    return equal(algorithmIdentifier, bare);
}

}  // namespace

// The algorithm is fixed, so digest must be a SHA-256 value. Its 32 bytes make 34 with a header;
// with 15 for the algorithm and 2 for the sequence that is 51, and the whole request takes 3 + 51
// + 3 + 2 = 59 bytes.
Bytes timeStampRequest(ByteView digest) {
    static constexpr std::uint8_t version[] = {0x02, 0x01, 0x01};
    static constexpr std::uint8_t certReq[] = {0x01, 0x01, 0xFF};
    const Bytes messageImprint = DER::encodeTLV(0x30, concat({sha256AlgorithmNull, DER::encodeTLV(0x04, digest)}));
    return DER::encodeTLV(0x30, concat({version, messageImprint, certReq}));
}

namespace TrustServices {

Bytes ocspRequest(ByteView issuerDER, ByteView certDER) {
    const CertFields issuer = CertFields::parse(issuerDER);
    const CertFields cert = CertFields::parse(certDER);
    // Names the certificate by hashes of its issuer's name and key plus its own serial number,
    // which goes in as a complete element. The algorithm bytes must match the sha1 calls beside
    // them.
    Bytes certID = concat({sha1AlgorithmNull, DER::encodeTLV(0x04, sha1(issuer.subjectDER)),
                           DER::encodeTLV(0x04, sha1(issuer.publicKeyBits)), cert.serialTLV});
    Bytes der = DER::encodeTLV(0x30, certID);                     // CertID
    // One loop suffices because at each of the four levels this element is the only content;
    // optional fields are left out.
    for (int i = 0; i < 4; ++i) der = DER::encodeTLV(0x30, der);  // Request, requestList, TBSRequest, OCSPRequest
    return der;
}

std::optional<Bytes> fetchOCSP(ByteView issuerDER, ByteView certDER, std::string_view responderURL) {
    const Bytes ocsp = ocspRequest(issuerDER, certDER);
    const Bytes response = request("POST", responderURL, ByteView(ocsp), timeout.load(), "application/ocsp-request");
    Bytes body = responseBody(response, responderURL);
    // Up to 100 bytes count as no answer; 101 or more are handed on as received.
    if (body.size() <= 100) return std::nullopt;
    return body;
}

Bytes timeStampToken(ByteView responseBody, ByteView expectedImprint) {
    // Every refusal names the authority, also for answers the DER reader cannot follow, so that a
    // cut or garbled answer is reported like any other time-stamp failure.
    auto element = [&](std::ptrdiff_t offset, const char* message) {
        try {
            return DER::parseElement(responseBody, offset);
        } catch (const CardError&) {
            throw CardError::signFailed(message);
        }
    };
    if (responseBody.empty() || responseBody[0] != 0x30) throw CardError::signFailed("TSA response is not a sequence");
    const DER::Element response = element(0, "TSA response is not a sequence");
    const DER::Element statusInfo = element(response.content.lowerBound, "TSA response has no token");
    // A status that ends exactly where the response ends leaves no room for a token, hence >= here
    // and > for the token, which may end there.
    if (statusInfo.tag != 0x30 || statusInfo.range.upperBound >= response.content.upperBound)
        throw CardError::signFailed("TSA response has no token");
    const DER::Element token = element(statusInfo.range.upperBound, "TSA response has no token");
    if (token.tag != 0x30 || token.range.upperBound > response.content.upperBound)
        throw CardError::signFailed("TSA response has no token");

    const Walker w{responseBody};
    if (!statusGranted(w, statusInfo)) throw CardError::signFailed("TSA did not grant the time-stamp");
    Imprint imprint;
    try {
        imprint = tokenImprint(w, token);
    } catch (const Walker::Invalid&) {
        throw CardError::signFailed("TSA token is malformed");
    }
    // Ties the token to this request: the imprint must use SHA-256 and equal the hash the caller
    // expects.
    if (!isSHA256Algorithm(imprint.algorithm) || !equal(imprint.digest, expectedImprint))
        throw CardError::signFailed("TSA token does not match the signature");
    // Copies the token with its header but without the status before it, so the result outlives
    // responseBody.
    const ByteView whole = DER::elementOf(responseBody, token);
    return Bytes(whole.begin(), whole.end());
}

// The same hash goes into the query and the check of the answer. timeStampToken stays outside the
// try, as its refusals already are CardErrors.
Bytes fetchTimeStampToken(ByteView data, std::string_view url) {
    const Bytes imprint = sha256(data);
    const Bytes query = timeStampRequest(imprint);
    Bytes body;
    try {
        const Bytes response = request("POST", url, ByteView(query), timeout.load(), "application/timestamp-query");
        body = responseBody(response, url);
    } catch (const NetworkError& e) {
        throw CardError::signFailed("TSA request failed (" + e.errorDescription() + ")");
    }
    return timeStampToken(body, imprint);
}

// Only the address lookup needs converting here; the call below converts its own network errors.
Bytes fetchTimeStampToken(ByteView data) {
    std::string url;
    try {
        url = tsaURL();
    } catch (const NetworkError& e) {
        throw CardError::signFailed("TSA request failed (" + e.errorDescription() + ")");
    }
    return fetchTimeStampToken(data, url);
}

}  // namespace TrustServices

}  // namespace velmora
