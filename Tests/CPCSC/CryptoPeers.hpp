// Helpers for the native-layer tests: independent checkers (openssl, python3) and small byte utilities.
#pragma once

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::test {

using Buffer = std::vector<std::uint8_t>;

inline Buffer bytesOf(const std::string& text) { return Buffer(text.begin(), text.end()); }

inline Buffer concat(Buffer a, const Buffer& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Bytes 0, 1, 2, ... of the given length, offset by `start` (RFC test inputs use these runs).
inline Buffer counting(std::size_t length, std::uint8_t start) {
    Buffer b(length);
    for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}

// UTF-16 big-endian code units of an ASCII or Latin-1 text (one byte per character), optionally with the
// terminating NUL unit that PKCS#12-style encoders append.
inline Buffer bmp(const std::string& latin1, bool terminator) {
    Buffer b;
    for (unsigned char c : latin1) {
        b.push_back(0);
        b.push_back(c);
    }
    if (terminator) {
        b.push_back(0);
        b.push_back(0);
    }
    return b;
}

inline std::string lowerHex(const Buffer& bytes) {
    std::string h = hex(bytes);
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h;
}

// Hex as printed by the checkers ("AB:CD:...", "abcd..."), ignoring white space and colons.
inline Buffer parseHexOutput(const std::string& text) {
    std::string clean;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) clean.push_back(c);
    return unhex(clean);
}

// Runs a checker that must succeed; its standard output, or "" after recording a failure.
inline std::string peer(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
    ProcessResult r = runChecked(argv, options);
    return r.exitCode == 0 ? r.out : std::string();
}

// Debian's interpreter, which has python3-cryptography and python3-asn1crypto (not a pyenv one on PATH).
inline std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return peer(argv);
}

// Minimal DER walking for test fixtures: the element at `offset`, as its tag, content start and length.
struct DerElement {
    std::uint8_t tag = 0;
    std::size_t content = 0;
    std::size_t length = 0;
    std::size_t end() const { return content + length; }
};

inline DerElement derAt(const Buffer& der, std::size_t offset) {
    DerElement e;
    if (offset + 2 > der.size()) throw std::runtime_error("DER: truncated");
    e.tag = der[offset];
    std::size_t pos = offset + 1;
    std::size_t first = der[pos++];
    if (first < 0x80) {
        e.length = first;
    } else {
        std::size_t count = first & 0x7F;
        if (count == 0 || count > 4 || pos + count > der.size()) throw std::runtime_error("DER: bad length");
        for (std::size_t i = 0; i < count; ++i) e.length = (e.length << 8) | der[pos++];
    }
    e.content = pos;
    if (e.end() > der.size()) throw std::runtime_error("DER: element overruns");
    return e;
}

inline Buffer derContent(const Buffer& der, const DerElement& e) {
    return Buffer(der.begin() + static_cast<std::ptrdiff_t>(e.content),
                  der.begin() + static_cast<std::ptrdiff_t>(e.end()));
}

}  // namespace velmora::test
