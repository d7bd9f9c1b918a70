// RFC 3161 time-stamp and RFC 6960 OCSP requests (no nonce, no extensions, unsigned), their round
// trips, and the check that a time-stamp answer really is a granted token over the expected digest.
#pragma once

#include "core/Bytes.hpp"

#include <optional>
#include <string_view>

namespace velmora {

// TimeStampReq { version 1, messageImprint { SHA-256, digest }, certReq TRUE }. The digest is labelled
// SHA-256 whatever its length.
Bytes timeStampRequest(ByteView digest);

}  // namespace velmora

namespace velmora::TrustServices {

// OCSPRequest for one certificate: CertID with SHA-1 of the issuer's subject Name and public-key bits
// and the queried certificate's serial element as encoded. Certificate errors (CardError) pass through.
Bytes ocspRequest(ByteView issuerDER, ByteView certDER);

// POSTs the request and returns the body when it is longer than 100 bytes (an OCSP error status is a
// few bytes), else nothing; the answer is not examined further. Throws NetworkError and CardError.
std::optional<Bytes> fetchOCSP(ByteView issuerDER, ByteView certDER, std::string_view responderURL);

// The TimeStampToken of a TimeStampResp body, accepted only when the status is granted or
// grantedWithMods and the token's messageImprint is SHA-256 with expectedImprint as its digest. Every
// refusal is CardError::signFailed with a text beginning "TSA".
Bytes timeStampToken(ByteView responseBody, ByteView expectedImprint);

// Time-stamps data (a signature value): request over SHA-256 of it, POST to the authority, token
// checked as above. Network and HTTP failures become CardError::signFailed "TSA request failed (...)".
Bytes fetchTimeStampToken(ByteView data, std::string_view url);
// The same with the configured authority (tsaURL); a missing address is a "TSA request failed" error.
Bytes fetchTimeStampToken(ByteView data);

}  // namespace velmora::TrustServices
