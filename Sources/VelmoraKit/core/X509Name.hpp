// Display data from the DER of an X.509 Name. Tolerant: a malformed name yields fewer attributes,
// never an error; only cutting a name out of a certificate can fail.
#pragma once

#include "core/Bytes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velmora::X509Name {

struct Attribute {
    std::string type;   // short name ("CN", "serialNumber", ...) or the dotted OID
    std::string value;  // UTF-8
    bool operator==(const Attribute&) const = default;
};

// Attributes in encoding order, one per value of a multi-valued RDN.
std::vector<Attribute> attributes(ByteView name);
// The value of the last CN attribute.
std::optional<std::string> commonName(ByteView name);
// type=value pairs joined by "," in encoding order, no escaping.
std::string displayString(ByteView name);
// The certificate's subject (true) or issuer (false) Name, header included.
// Throws CardError::signFailed("bad certificate name").
Bytes extractName(ByteView certificate, bool subject);

// Dotted decimal text of an OID's content bytes.
std::string dottedOID(ByteView oid);

}  // namespace velmora::X509Name
