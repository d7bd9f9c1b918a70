// One document of a batch that the computer asks the phone to sign.
#pragma once

#include "core/Bytes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct PhoneSignerSignRequest {
    std::string id;                      // fresh per request; echoed in progress, signature, failure and cancel
    std::string batch;                   // the batch this document belongs to
    std::int64_t index = 0;              // position of this document in documents, from 0
    std::vector<std::string> documents;  // names of all documents of the batch, as the phone shows them
    std::optional<std::string> origin;   // who asks (a page's origin), for display
    std::string certificateSHA256;       // lower-case hex SHA-256 of the certificate that must sign
    Bytes digestInfo;                    // the DER DigestInfo to sign

    // Cleans what the phone will show: the first 50 documents through PhoneSigner::documentName, the
    // origin without control characters and cut to 200 scalars (an origin left empty stays the empty
    // text), the certificate hash lower-cased. The other fields are stored as given.
    PhoneSignerSignRequest(std::string id, std::string batch, std::int64_t index,
                           const std::vector<std::string>& documents, std::optional<std::string> origin,
                           std::string_view certificateSHA256, Bytes digestInfo);

    // What both ends check before a request is sent or served: id and batch of 1 to 64 UTF-8 bytes,
    // 1 to 50 documents with index among them, names of 1 to 64 scalars, an origin of at most 200
    // scalars, a 64-digit hex hash (fullwidth digits count) and a SHA-256 or SHA-1 DigestInfo.
    bool isWellFormed() const;

    bool operator==(const PhoneSignerSignRequest&) const = default;
};

}  // namespace velmora
