// Helpers of the phone-signer tests, and the independent programs they compare with: Debian's
// Python 3 (json, base64, unicodedata, urllib.parse, python3-cryptography), Node's URL and the
// openssl command line.
#pragma once

#include "core/Bytes.hpp"
#include "core/TextEncoding.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"

#include "Support/TestSupport.hpp"

#include <functional>
#include <optional>
#include <random>
#include <string>

namespace velmora::test {

// Runs a Python 3 program with `input` on standard input; its standard output.
inline std::string python(const std::string& program, const std::string& input = "") {
    ProcessOptions options;
    options.input = input;
    return runChecked({"/usr/bin/python3", "-c", program}, options).out;
}

inline std::string node(const std::string& program, const std::string& input = "") {
    ProcessOptions options;
    options.input = input;
    return runChecked({"node", "-e", program}, options).out;
}

inline std::string hexOf(ByteView bytes) { return hexString(bytes); }

inline std::string utf8(char32_t c) {
    std::string out;
    text::appendUTF8(out, c);
    return out;
}

// The failure a body throws, or nothing when it returns.
inline std::optional<PhoneSignerHandshakeFailure::Kind> handshakeFailureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const PhoneSignerHandshakeFailure& f) {
        return f.kind();
    }
    return std::nullopt;
}

// Reproducible bytes.
inline Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

// A compressed point whose x (1) is on no P-256 point: 1 - 3 + b is not a square modulo p.
inline const Bytes offCurve = [] {
    Bytes p(33, 0);
    p[0] = 0x02;
    p[32] = 0x01;
    return p;
}();

// "d0", "d1", ...: built by appending, since GCC 12 at -O3 warns falsely on "d" + std::to_string(i).
inline std::string documentNumber(int i) {
    std::string name = "d";
    name += std::to_string(i);
    return name;
}

inline std::string repeated(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

}  // namespace velmora::test
