// The independent QR decoders the tests read symbols with: zbar (zbarimg) and ZXing-C++ (through
// its Python binding), on PGM images the tests render.
#pragma once

#include "phone/QRCode.hpp"

#include "Support/TestSupport.hpp"

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::test {

inline const char* const zxingScript = VELMORA_FIXTURES_DIR "/qr/zxing_decode.py";

// 8-bit greyscale at 4 pixels per module, with the quiet zone; black for dark modules.
inline void writePGM(const std::filesystem::path& path, const QRCode& qr) {
    constexpr int scale = 4;
    const int side = (qr.size() + 2 * QRCode::quietZone) * scale;
    std::string pixels;
    pixels.reserve(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
    for (int py = 0; py < side; ++py)
        for (int px = 0; px < side; ++px) {
            const int x = px / scale - QRCode::quietZone, y = py / scale - QRCode::quietZone;
            const bool dark = x >= 0 && y >= 0 && x < qr.size() && y < qr.size() &&
                              qr.modules()[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
            pixels.push_back(dark ? '\0' : '\xFF');
        }
    writeText(path, "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n" + pixels);
}

inline std::string zbarDecode(const std::filesystem::path& image) {
    return runChecked({"zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", "-Sbinary", image.string()}).out;
}

// Hex of what ZXing-C++ decodes from each image, or "none".
inline std::vector<std::string> zxingDecode(const std::vector<std::filesystem::path>& images) {
    std::vector<std::string> argv{"/usr/bin/python3", zxingScript};
    for (const auto& image : images) argv.push_back(image.string());
    std::istringstream lines(runChecked(argv).out);
    std::vector<std::string> result;
    for (std::string line; std::getline(lines, line);) {
        for (auto& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        result.push_back(line);
    }
    return result;
}

}  // namespace velmora::test
