// The card's PKCS#15 directory from arbitrary bytes: input = two 2-byte big-endian lengths, then the
// private-key, certificate and PIN files. Every key the parser lets through keeps the rules.
#include "protection/CardEncryptionDirectory.hpp"
#include "protection/FileProtectionError.hpp"

#include <cstdint>
#include <cstdlib>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const ByteView input(data, size);
    const std::size_t rest = size - 4;
    const std::size_t a = std::min<std::size_t>(static_cast<std::size_t>(data[0] << 8 | data[1]), rest);
    const std::size_t b = std::min<std::size_t>(static_cast<std::size_t>(data[2] << 8 | data[3]), rest - a);
    try {
        const auto keys =
            CardEncryptionDirectory::parse(input.subspan(4, a), input.subspan(4 + a, b), input.subspan(4 + a + b));
        for (const auto& k : keys) {
            if (k.reference == 0 || k.pinReference != 3 || k.certificatePath.size() != 2) std::abort();
            if (k.minimumPINLength < 4 || k.maximumPINLength < k.minimumPINLength || k.maximumPINLength > 8)
                std::abort();
            if (k.modulusBytes != 256 && k.modulusBytes != 384 && k.modulusBytes != 512 && k.modulusBytes != 1024)
                std::abort();
            int same = 0;
            for (const auto& other : keys) same += other.id == k.id ? 1 : 0;
            if (same != 1) std::abort();
        }
    } catch (const FileProtectionError&) {}
    return 0;
}
