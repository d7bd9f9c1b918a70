// One ISO/IEC 7816-4 command in short form, as the card application sends it.
#pragma once

#include "core/CardError.hpp"
#include "core/SecureBytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora {

// Case 1 (header only), 2 (Le), 3 (data) or 4 (data and Le). Lc and Le are range-checked when
// encoded, never cut to a byte.
struct CommandAPDU {
    std::uint8_t cla = 0x00;
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    SecureBytes data;               // Lc = its size, 1 to 255 (it may carry a PIN)
    std::optional<std::size_t> le;  // 1 to 256; 256 travels as 00

    SecureBytes encoded() const {
        if (data.size() > 255) throw CardError::signFailed("APDU data longer than 255 bytes");
        if (le && (*le < 1 || *le > 256)) throw CardError::signFailed("APDU Le outside 1-256");
        SecureBytes out;
        out.reserve(4 + 1 + data.size() + 1);
        for (std::uint8_t b : {cla, ins, p1, p2}) out.push_back(b);
        if (!data.empty()) {
            out.push_back(static_cast<std::uint8_t>(data.size()));
            out.insert(out.end(), data.begin(), data.end());
        }
        if (le) out.push_back(static_cast<std::uint8_t>(*le & 0xFF));
        return out;
    }
};

}  // namespace velmora
