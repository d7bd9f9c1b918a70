// Independent programs the phone-signer tests compare with: Debian's Python 3 (json, base64,
// unicodedata, urllib.parse, python3-cryptography), Node's URL and the openssl command line.
#pragma once

#include "core/Bytes.hpp"
#include "core/TextEncoding.hpp"

#include "Support/TestSupport.hpp"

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

inline std::string repeated(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

}  // namespace velmora::test
