/*
 * Checks the DER reader and encoder against hand-built byte strings, against malformed input whose
 * exact error text is compared, and against the element table that openssl prints for generated
 * certificates. Ranges are half-open and count from the start of the whole buffer, so an offset
 * found in an outer element can be passed straight back to the parser. The last test runs python3
 * and openssl as external programs; the others work on bytes in memory.
 */
#include "core/CardError.hpp"
#include "core/DER.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace velmora;

namespace {

// An empty result means that parsing succeeded, so a comparison with a message also fails when
// nothing was thrown. Only CardError is caught; another exception leaves this function and fails
// the test.
std::string failureOf(const Bytes& bytes, std::ptrdiff_t offset) {
    try {
        DER::parseElement(bytes, offset);
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::signFailed);
        return e.text();
    }
    return "";
}

// One row of `openssl asn1parse -i`: "  <offset>:d=<depth>  hl=<header> l=<length> prim|cons: ...".
bool asn1parseRow(const std::string& line, long& offset, long& hl, long& l) {
    // Skips the spaces openssl pads with, then reads a run of digits: from just after "l=" in "l=
    // 3" it yields 3. Without a digit it returns false and leaves the value untouched.
    auto number = [&](std::size_t at, long& value) {
        while (at < line.size() && line[at] == ' ') ++at;
        std::size_t end = at;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
        if (end == at) return false;
        value = std::stol(line.substr(at, end - at));
        return true;
    };
    const auto colon = line.find(":d=");
    const auto h = line.find("hl=");
    // The leading space matters: a search for "l=" alone would stop inside "hl=" and read the
    // header length twice.
    const auto len = line.find(" l=");
    if (colon == std::string::npos || h == std::string::npos || len == std::string::npos) return false;
    return number(0, offset) && number(h + 3, hl) && number(len + 3, l);
}

}  // namespace

TEST(DER, ParsesElementsAndNestedElements) {
    const Bytes b = {0x30, 0x03, 0x02, 0x01, 0x05};
    auto outer = DER::parseElement(b, 0);
    EXPECT_EQ(outer.tag, 0x30);
    EXPECT_EQ(outer.range, (DER::Range{0, 5}));
    EXPECT_EQ(outer.content, (DER::Range{2, 5}));
    // Offset 2 is where the outer content begins. The inner ranges still count from the start of
    // the buffer: tag at 2, length at 3, value at 4.
    auto inner = DER::parseElement(b, 2);
    EXPECT_EQ(inner.tag, 0x02);
    EXPECT_EQ(inner.range, (DER::Range{2, 5}));
    EXPECT_EQ(inner.content, (DER::Range{4, 5}));

    // 0x81 announces one length byte and 0x80 is its value, 128. The header therefore takes 3
    // bytes and the content runs from 3 to 131.
    Bytes longForm = {0x04, 0x81, 0x80};
    longForm.resize(3 + 128, 0xAA);
    EXPECT_EQ(DER::parseLength(longForm, 0), (DER::Length{3, 128}));
    EXPECT_EQ(DER::parseElement(longForm, 0).content, (DER::Range{3, 131}));

    auto empty = DER::parseElement(Bytes{0x04, 0x00}, 0);
    EXPECT_EQ(empty.range, (DER::Range{0, 2}));
    EXPECT_EQ(empty.content, (DER::Range{2, 2}));

    // Non-minimal lengths are accepted as they stand.
    EXPECT_EQ(DER::parseLength(Bytes{0x04, 0x81, 0x05}, 0), (DER::Length{3, 5}));
    EXPECT_EQ(DER::parseLength(Bytes{0x04, 0x82, 0x00, 0x10}, 0), (DER::Length{4, 16}));
}

TEST(DER, ReportsMalformedInput) {
    // "DER length" covers the indefinite form 0x80, a count of four length bytes even when their
    // value is just 1, and announced length bytes that are absent. With no length byte at all the
    // text is "DER truncated", and a length beyond the remaining bytes gives "DER truncated
    // payload".
    const std::pair<Bytes, std::string> cases[] = {
        {{0x30, 0x80, 0x00, 0x00}, "DER length"},
        {{0x30, 0x84, 0x00, 0x00, 0x00, 0x01}, "DER length"},
        {{0x30, 0x82, 0x01}, "DER length"},
        {{0x30, 0x81}, "DER length"},
        {{0x30}, "DER truncated"},
        {{}, "DER truncated"},
        {{0x30, 0x05, 0x01, 0x02}, "DER truncated payload"},
        {{0x30, 0x82, 0xFF, 0xFF, 0x00}, "DER truncated payload"},
    };
    for (const auto& [bytes, message] : cases) EXPECT_EQ(failureOf(bytes, 0), message) << test::hex(bytes);
    const Bytes b = {0x30, 0x00};
    // The offsets lie before the buffer, at its end, and on its last byte, where a tag could stand
    // but no length byte follows.
    EXPECT_EQ(failureOf(b, -1), "DER truncated");
    EXPECT_EQ(failureOf(b, 2), "DER truncated");
    EXPECT_EQ(failureOf(b, 1), "DER truncated");
    EXPECT_EQ(CardError::signFailed("DER length").errorDescription(), "Signing failed: DER length");
}

TEST(DER, EncodesDefiniteLengths) {
    // The sizes sit on both sides of each change in header form: 127 still fits in one byte, 128
    // needs 0x81, 256 needs 0x82 and 65536 needs 0x83.
    const std::pair<std::size_t, std::string> cases[] = {
        {0, "0400"},       {127, "047F"},       {128, "048180"},       {255, "0481FF"},
        {256, "04820100"}, {65535, "0482FFFF"}, {65536, "0483010000"},
    };
    for (const auto& [n, header] : cases) {
        Bytes tlv = DER::encodeTLV(0x04, Bytes(n, 0x5A));
        // Two hex digits make one byte, so "048180" stands for a 3-byte header and the whole
        // element has 131 bytes.
        EXPECT_EQ(test::hex(Bytes(tlv.begin(), tlv.begin() + static_cast<long>(header.size() / 2))), header);
        EXPECT_EQ(tlv.size(), header.size() / 2 + n);
        auto e = DER::parseElement(tlv, 0);
        EXPECT_EQ(e.content.count(), static_cast<std::ptrdiff_t>(n));
    }
}

// Every element that openssl asn1parse reports in real certificates is found by the reader at the
// same offset with the same header and content lengths.
TEST(DER, AgreesWithOpenSSLAsn1parseOnCertificates) {
    test::TempDir dir;
    test::runChecked({"/usr/bin/python3", test::fixture("certs/make_name_certs.py").string(), dir.path().string()});
    int certificates = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().extension() != ".der") continue;
        ++certificates;
        const Bytes cert = test::readFile(entry.path());
        auto r = test::runChecked({"openssl", "asn1parse", "-inform", "DER", "-i", "-in", entry.path().string()});
        std::istringstream lines(r.out);
        std::string line;
        int rows = 0;
        while (std::getline(lines, line)) {
            long offset = 0, hl = 0, l = 0;
            if (!asn1parseRow(line, offset, hl, l)) continue;
            ++rows;
            // The printed offsets count from the start of the certificate, so nested elements are
            // parsed directly, without walking down from their parents.
            auto e = DER::parseElement(cert, offset);
            EXPECT_EQ(e.content.lowerBound - e.range.lowerBound, hl) << entry.path() << " @" << offset;
            EXPECT_EQ(e.content.count(), l) << entry.path() << " @" << offset;
            EXPECT_EQ(e.tag, cert[static_cast<std::size_t>(offset)]);
        }
        // Rows that do not parse are skipped, so without this minimum a different output format
        // would let the test pass with nothing compared.
        EXPECT_GT(rows, 20) << entry.path();
    }
    EXPECT_GE(certificates, 3);
}
