// The stamp's font resources and its layout: the six lines in a 240 by 96 form, and where that form
// goes on a possibly rotated page.
#include "core/CardError.hpp"
#include "core/Error.hpp"
#include "core/TextEncoding.hpp"
#include "signing/PDFScan.hpp"
#include "signing/StampPDF.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

namespace velmora::StampPDF {

namespace fs = std::filesystem;

namespace {

std::mutex directoriesLock;
std::optional<std::vector<fs::path>> injectedDirectories;  // guarded by directoriesLock

// Follows the link Linux keeps for the running program. A failed read gives no directory rather
// than an error, and resourceDirectories then falls back to the two fixed paths.
std::optional<fs::path> executableDirectory() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return exe.parent_path();
}

// The next Unicode scalar of valid UTF-8 at pos (utf8Lenient has made every text valid).
char32_t nextScalar(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // The lead byte alone decides the length: for C3 A9 it is 2, C3 & 1F leaves 3, and 3 << 6 | 29
    // gives E9. A stray continuation byte would pass for a two-byte lead, so the text must be
    // valid.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t scalar = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t i = 1; i < length && pos + i < text.size(); ++i)
        scalar = scalar << 6 | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    pos += length;
    return scalar;
}

[[noreturn]] void unreadable(const fs::path& path, int error) {
    throw Error("cannot read " + path.string() + ": " + std::strerror(error));
}

Bytes readWhole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) unreadable(path, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    Bytes bytes;
    std::uint8_t chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) unreadable(path, errno);
        if (n == 0) return bytes;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

// Optional sign, then one or more decimal digits.
bool isIntegerField(std::string_view field) {
    if (!field.empty() && (field[0] == '+' || field[0] == '-')) field.remove_prefix(1);
    return !field.empty() && std::all_of(field.begin(), field.end(), [](char c) { return PDFScan::isDigit(c); });
}

// Dividing room by a line's summed glyph widths, both in thousandths, gives the size that just
// fills it; 228000 is 228 points.
struct LineStyle {
    double cap;   // largest size
    double room;  // widest line, in thousandths of a point at size 1
    int x;
    int baseline;
};

// Line 4 sits in the frame, line 5 is the small print.
constexpr LineStyle lineStyles[6] = {
    {13, 228000, 0, 82}, {13, 228000, 0, 67}, {13, 228000, 0, 52},
    {13, 228000, 0, 37}, {13, 164000, 5, 16}, {7, 228000, 0, 2},
};

}  // namespace

// std::to_chars ignores the locale, and the fixed format avoids exponents, which PDF numbers do
// not allow; 9.5 becomes 9.50000.
std::string decimal(double value) {
    // Wide enough for any finite double in fixed notation.
    char buffer[std::numeric_limits<double>::max_exponent10 + 32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 5);
    if (error != std::errc()) throw CardError::signFailed(unsupportedMessage);
    return std::string(buffer, end);
}

std::vector<fs::path> resourceDirectories() {
    {
        std::scoped_lock lock(directoriesLock);
        if (injectedDirectories) return *injectedDirectories;
    }
    std::vector<fs::path> list;
    const auto exe = executableDirectory();
    if (exe) {
        list.push_back(*exe / "PDFStamp");
        list.push_back(exe->parent_path() / "share/velmora/PDFStamp");
    }
    list.emplace_back("/usr/share/velmora/PDFStamp");
    list.emplace_back("/app/share/velmora/PDFStamp");
    if (exe) list.push_back(*exe / "Velmora_VelmoraKit.resources" / "PDFStamp");
    return list;
}

// Passing std::nullopt brings the default list back; an empty vector leaves nothing to search, so
// resourceFile reports the font as missing.
void setResourceDirectories(std::optional<std::vector<fs::path>> directories) {
    std::scoped_lock lock(directoriesLock);
    injectedDirectories = std::move(directories);
}

Bytes resourceFile(std::string_view name, std::string_view extension) {
    const std::string file = std::string(name) + "." + std::string(extension);
    for (const fs::path& directory : resourceDirectories()) {
        const fs::path path = directory / file;
        std::error_code error;
        // A path that cannot be checked counts as absent. Once a file is found the choice is
        // final: a failed read throws and no later directory is tried.
        if (!fs::exists(path, error)) continue;
        return readWhole(path);
    }
    throw CardError::signFailed(fontMissingMessage);
}

// Splits at spaces and collects integer fields, passing over empty and other ones, so doubled
// spaces do no harm. The table changes only after all three numbers pass their checks.
void parseMetricsLine(std::string_view line, Metrics& table) {
    std::optional<std::int64_t> numbers[3];
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos <= line.size()) {
        std::size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view field = line.substr(pos, end - pos);
        if (isIntegerField(field)) {
            if (count == 3) return;                          // a fourth integer: not a metrics line
            // An overflowing number still takes its slot, so the line is dropped below instead of
            // a later field moving into its place.
            numbers[count++] = PDFScan::readInteger(field);  // nothing beyond 64 bits
        }
        pos = end + 1;
    }
    if (count != 3 || !numbers[0] || !numbers[1] || !numbers[2]) return;
    const std::int64_t code = *numbers[0], glyph = *numbers[1], width = *numbers[2];
    // Checked at 64 bits before the casts narrow the values; glyph 65536 would otherwise become 0.
    if (code < 0 || code > std::numeric_limits<std::uint32_t>::max()) return;
    if (glyph < 0 || glyph > std::numeric_limits<std::uint16_t>::max()) return;
    if (width < std::numeric_limits<std::int32_t>::min() || width > std::numeric_limits<std::int32_t>::max()) return;
    table[static_cast<std::uint32_t>(code)] = {static_cast<std::uint16_t>(glyph), static_cast<std::int32_t>(width)};
}

Metrics loadMetrics() {
    const std::string text = text::utf8Lenient(resourceFile("metrics", "txt"));
    Metrics table;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) parseMetricsLine(std::string_view(text).substr(pos, end - pos), table);
        pos = end + 1;
    }
    return table;
}

// Sums each line's width before writing it, because the font size depends on the total and
// precedes the glyphs in the content stream. Missing lines leave their place blank and lines past
// the sixth are ignored.
Layout layout(const std::vector<std::string>& lines, const Metrics& metrics) {
    Layout result;
    result.content = "q 0.65 G 0.5 w 0.5 10 174 21 re S 0 g\n";
    for (std::size_t i = 0; i < 6 && i < lines.size(); ++i) {
        const std::string line = text::utf8Lenient(bytesOf(lines[i]));
        std::string glyphs;
        std::int64_t total = 0;
        for (std::size_t pos = 0; pos < line.size();) {
            const char32_t scalar = nextScalar(line, pos);
            const auto found = metrics.find(static_cast<std::uint32_t>(scalar));
            if (found == metrics.end()) throw CardError::signFailed(fontCannotShowMessage);
            // A repeated character adds nothing; of two code points sharing a glyph, the later one
            // is kept.
            result.used[found->second.glyph] = {scalar, found->second.width};
            const std::uint16_t g = found->second.glyph;
            // Two bytes per glyph, high byte first: 36 becomes 0024.
            glyphs += hexString(Bytes{static_cast<std::uint8_t>(g >> 8), static_cast<std::uint8_t>(g)});
            total += found->second.width;
        }
        const LineStyle& style = lineStyles[i];
        // A total of 24000 in a room of 228000 gives size 9.5; a total of 12000 would give 19 and
        // is held at 13. The floor of 1 keeps an empty line from dividing by zero.
        const double size = std::min(style.room / static_cast<double>(std::max<std::int64_t>(total, 1)), style.cap);
        result.content += "BT /F " + decimal(size) + " Tf 1 0 0 1 " + std::to_string(style.x) + " " +
                          std::to_string(style.baseline) + " Tm <" + glyphs + "> Tj ET\n";
    }
    result.content += "Q";
    return result;
}

// Placement y runs down from the displayed top while PDF y runs up, hence 1 - y - h. With x 0.1, y
// 0.2, w 0.4, h 0.12, an unrotated 600 by 800 page at the origin gives 60, 544, 300, 640.
std::array<double, 4> annotationRect(const PDFStampPlacement& placement, const Page& page) {
    const auto& b = page.box;
    const double width = b[2] - b[0];
    const double height = b[3] - b[1];
    const double x = placement.x, y = placement.y, w = placement.width, h = placement.height;
    double hLow, hHigh, vLow, vHigh;
    switch (page.rotation) {
        // Here the page's left edge is displayed on top, so y runs along its width and x along its
        // height; the same placement gives 120, 80, 192, 400.
        case 90: hLow = y, hHigh = y + h, vLow = x, vHigh = x + w; break;
        case 180: hLow = 1 - x - w, hHigh = 1 - x, vLow = y, vHigh = y + h; break;
        case 270: hLow = 1 - y - h, hHigh = 1 - y, vLow = 1 - x - w, vHigh = 1 - x; break;
        default: hLow = x, hHigh = x + w, vLow = 1 - y - h, vHigh = 1 - y; break;
    }
    const double left = b[0] + hLow * width, right = b[0] + hHigh * width;
    const double bottom = b[1] + vLow * height, top = b[1] + vHigh * height;
    return {std::min(left, right), std::min(bottom, top), std::max(left, right), std::max(bottom, top)};
}

// The matrix turns the form against the page rotation and shifts its corner back to the origin. At
// 90, (x, y) goes to (96 - y, x), so 240 by 96 becomes 96 by 240.
std::string_view formMatrix(int rotation) {
    switch (rotation) {
        case 90: return "0 1 -1 0 96 0";
        case 180: return "-1 0 0 -1 240 96";
        case 270: return "0 -1 1 0 0 240";
        default: return "1 0 0 1 0 0";
    }
}

}  // namespace velmora::StampPDF
