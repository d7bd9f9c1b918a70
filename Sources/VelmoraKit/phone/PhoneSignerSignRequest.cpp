/*
 * Builds a signing request fit for display and checks whether it may be sent or served. The
 * constructor cleans and shortens the shown texts but rejects nothing. The separate check covers
 * what cleaning leaves open, and it also holds for fields changed afterwards, as they are public.
 */
#include "phone/PhoneSignerSignRequest.hpp"

#include "core/TextEncoding.hpp"
#include "phone/PhoneSigner.hpp"
#include "phone/PhoneSignerText.hpp"
#include "signing/PhoneSignerDigestPolicy.hpp"

#include <algorithm>

namespace velmora {

namespace {

bool isHexDigitScalar(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F') ||
           (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF26) || (c >= 0xFF41 && c <= 0xFF46);
}

bool hasUTF8Length(const std::string& text, std::size_t max) { return !text.empty() && text.size() <= max; }

}  // namespace

PhoneSignerSignRequest::PhoneSignerSignRequest(std::string id, std::string batch, std::int64_t index,
                                               const std::vector<std::string>& documents,
                                               std::optional<std::string> origin, std::string_view certificateSHA256,
                                               Bytes digestInfo)
    : id(std::move(id)),
      batch(std::move(batch)),
      index(index),
      certificateSHA256(detail::lowercased(certificateSHA256)),
      digestInfo(std::move(digestInfo)) {
    // The index is not adjusted to the cut: with 70 documents and index 60, 50 names are kept and
    // isWellFormed then refuses the request.
    const std::size_t kept = std::min(documents.size(), PhoneSigner::maxDocuments);
    this->documents.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) this->documents.push_back(PhoneSigner::documentName(documents[i]));
    // The origin's rule is the display name's: visible scalars, the first 200, no trimming.
    if (origin) this->origin = PhoneSigner::displayName(*origin);
}

bool PhoneSignerSignRequest::isWellFormed() const {
    if (!hasUTF8Length(id, 64) || !hasUTF8Length(batch, 64)) return false;
    if (documents.empty() || documents.size() > PhoneSigner::maxDocuments) return false;
    // The negative test and the signed cast keep the comparison free of unsigned wraparound. With
    // 3 documents, 0 to 2 pass.
    if (index < 0 || index >= static_cast<std::int64_t>(documents.size())) return false;
    for (const auto& name : documents) {
        if (name.empty() || detail::scalarCount(name) > PhoneSigner::maxDocumentNameLength) return false;
    }
    if (origin && detail::scalarCount(*origin) > PhoneSigner::maxNameLength) return false;
    // Decoded first so that digits are counted as scalars: a fullwidth digit takes three UTF-8
    // bytes, and a byte count would refuse 64 of them.
    const std::u32string hash = text::scalarsLenient(bytesOf(certificateSHA256));
    if (hash.size() != 64 || !std::all_of(hash.begin(), hash.end(), isHexDigitScalar)) return false;
    return PhoneSignerDigestPolicy::algorithm(digestInfo).has_value();
}

}  // namespace velmora
