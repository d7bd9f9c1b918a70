// Certificate names and serials as text: issuers for XML signatures and displays, serials in decimal.
// Reads DER directly with two small length functions and never fails: malformed input gives partial
// or empty text.
#pragma once

#include "core/Bytes.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::CertificateRendering {

enum class NameForm { xml, display };

struct IssuerSerial {
    std::string issuerXML;
    std::string issuerDisplay;
    std::string serialDecimal;  // "" when the certificate has no readable serial
};

// Tag and length octets of the element at the offset (2 to 5); 0 when offset + 1 is outside.
std::size_t derHeaderLength(ByteView bytes, std::size_t offset);
// The whole element's size from its length octets; 0 when offset + 1 is outside.
std::size_t derElementLength(ByteView bytes, std::size_t offset);

// type=value items in reverse RDN order joined by ","; bytes 00-1F and 7F-FF of a value become \XX.
std::string distinguishedName(ByteView name, NameForm form);
// Dotted OID of the bytes spelled as space-separated hex pairs; the text itself when none read.
std::string oidText(std::string_view hexPairs);
// Unsigned big-endian integer in decimal ("0" for no bytes).
std::string decimalString(ByteView bytes);
IssuerSerial issuerSerial(ByteView certificate);

}  // namespace velmora::CertificateRendering
