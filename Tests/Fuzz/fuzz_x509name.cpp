// Names and certificates from arbitrary bytes: no crash, no out-of-bounds read, valid UTF-8 out.
#include "core/CardError.hpp"
#include "core/TextEncoding.hpp"
#include "core/X509Name.hpp"

#include <cstdint>
#include <cstdlib>

using namespace velmora;

namespace {

void checkUTF8(const std::string& s) {
    if (!text::isValidUTF8(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()))) std::abort();
}

// Runs on the raw input and on names cut from it, so malformed DER reaches the name readers
// directly.
void exercise(ByteView name) {
    for (const auto& a : X509Name::attributes(name)) {
        checkUTF8(a.type);
        checkUTF8(a.value);
    }
    checkUTF8(X509Name::displayString(name));
    if (auto cn = X509Name::commonName(name)) checkUTF8(*cn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(data, size);
    // Stands outside the try: an exception thrown here, even a CardError, ends the run.
    exercise(bytes);
    for (bool subject : {false, true}) {
        // Guarded per pass, so a refusal for one name does not skip the other.
        try {
            Bytes name = X509Name::extractName(bytes, subject);
            // A name taken from the input cannot be longer than the input.
            if (name.empty() || name.size() > size) std::abort();
            exercise(name);
        } catch (const CardError&) {}
    }
    return 0;
}
