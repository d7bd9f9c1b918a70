// Arbitrary text as a scanned pairing URL: parsing never throws, and an offer it accepts has the
// stated sizes and writes a URL that parses back to the same offer.
#include "phone/PhoneSignerPairingOffer.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const auto offer = PhoneSignerPairingOffer::fromURL(url);
    if (!offer) return 0;
    if (offer->computerKey.size() != 33 || offer->secret.size() != 16 || offer->computerName.empty()) std::abort();
    if (PhoneSignerPairingOffer::fromURL(offer->url()) != offer) std::abort();
    return 0;
}
