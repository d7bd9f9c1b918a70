// Arbitrary bytes as a received message: the decoder refuses only with tooLarge or malformed, and
// whatever it accepts encodes (unless too large) to a form that decodes to the same message.
#include "phone/PhoneSignerMessage.hpp"

#include <cstdint>
#include <cstdlib>

using namespace velmora;
using Kind = PhoneSignerMessage::CodingFailure::Kind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PhoneSignerMessage message = PhoneSignerMessage::cancel("");
    try {
        message = PhoneSignerMessage::fromEncoded(ByteView(data, size));
    } catch (const PhoneSignerMessage::CodingFailure& f) {
        if (f.kind() == Kind::tooLarge && size <= 15'360) std::abort();
        return 0;
    }
    if (size > 15'360) std::abort();
    Bytes encoded;
    try {
        encoded = message.encoded();
    } catch (const PhoneSignerMessage::CodingFailure& f) {
        if (f.kind() != Kind::tooLarge) std::abort();
        return 0;
    }
    if (PhoneSignerMessage::fromEncoded(encoded) != message) std::abort();
    return 0;
}
