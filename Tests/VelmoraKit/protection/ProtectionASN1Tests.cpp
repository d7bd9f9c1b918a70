// The bounded DER reader of file protection: its limits, indefinite lengths, the kept element bytes
// and the value readers, and the TLV writer (read back by openssl asn1parse).
#include "protection/FileProtectionError.hpp"
#include "protection/ProtectionASN1.hpp"

#include "CPCSC/CryptoPeers.hpp"

#include "VelmoraKit/protection/ProtectionTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora {
namespace {

using Kind = FileProtectionError::Kind;
using test::unhex;

using test::failureOf;

// The innermost 30 00 counts as level 1 and the loop adds the rest: nested(1) is 3000 and
// nested(2) is 30023000. A value of 25 therefore gives one level more than the parser accepts.
Bytes nested(int levels) {
    Bytes e = {0x30, 0x00};
    for (int i = 1; i < levels; ++i) e = ProtectionASN1::encode(0x30, e);
    return e;
}

TEST(ProtectionASN1, ParsesOnlyWhatItsRulesAccept) {
    struct Case {
        const char* name;
        Bytes input;
        std::optional<Kind> failure;
    };
    // An empty failure means the input parses. The reader takes some BER forms that strict DER
    // forbids, namely indefinite and non-minimal lengths. Five length bytes are refused even
    // though they spell the small value 1, so it is their number that counts. In "child beyond its
    // parent" the outer length of 3 covers 04 02 01, and the AA the child still needs lies outside
    // it.
    const Case cases[] = {
        {"empty SEQUENCE", unhex("3000"), std::nullopt},
        {"trailing byte", unhex("300000"), Kind::invalidFormat},
        {"one byte", unhex("30"), Kind::invalidFormat},
        {"identifier 00", unhex("0000"), Kind::invalidFormat},
        {"high tag number", unhex("1F0100"), Kind::invalidFormat},
        {"indefinite constructed", unhex("3080040101020100 0000"), std::nullopt},
        {"indefinite nested", unhex("3080 3080 0000 0000"), std::nullopt},
        {"indefinite without end-of-contents", unhex("3080040101"), Kind::invalidFormat},
        {"indefinite primitive", unhex("0480010000"), Kind::invalidFormat},
        {"length 85 and five bytes", unhex("04850000000001AA"), Kind::invalidFormat},
        {"non-minimal 81 05", unhex("048105AABBCCDDEE"), std::nullopt},
        {"four length bytes", unhex("048400000001AA"), std::nullopt},
        {"length beyond the input", unhex("040501020304"), Kind::invalidFormat},
        {"child beyond its parent", unhex("3003040201AA"), Kind::invalidFormat},
        {"24 levels", nested(24), std::nullopt},
        {"25 levels", nested(25), Kind::invalidFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { (void)ProtectionASN1::parse(c.input); }), c.failure);
    }
}

TEST(ProtectionASN1, KeepsEncodedBytesExceptForOctetStringsAndLargeElements) {
    // An indefinite-length SEQUENCE holding the OCTET STRING AABB and a SEQUENCE with the INTEGER
    // 5. A constructed element exposes its children and leaves content empty.
    const ProtectionASN1 root = ProtectionASN1::parse(unhex("3080 0402AABB 3003020105 0000"));
    EXPECT_EQ(root.tag, 0x30);
    EXPECT_TRUE(root.content.empty());
    EXPECT_EQ(root.encoded, unhex("3080 0402AABB 3003020105 0000")) << "end-of-contents pair included";
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0].content, unhex("AABB"));
    EXPECT_TRUE(root.children[0].encoded.empty()) << "OCTET STRINGs are never copied";
    EXPECT_EQ(root.children[1].encoded, unhex("3003020105"));
    EXPECT_EQ(root.children[1].children[0].integerValue(), 5);

    // An element above 64 KiB keeps no copy and costs nothing of the copy budget.
    const Bytes big = ProtectionASN1::encode(0x30, ProtectionASN1::encode(0x80, Bytes(70'000, 0x11)));
    const ProtectionASN1 parsed = ProtectionASN1::parse(big);
    EXPECT_TRUE(parsed.encoded.empty());
    // The inner tag is 80, not an OCTET STRING, so its size alone explains the missing copy. Its
    // content is still complete, so callers of large elements must read content and not encoded.
    EXPECT_TRUE(parsed.children[0].encoded.empty());
    EXPECT_EQ(parsed.children[0].content.size(), 70'000u);
}

TEST(ProtectionASN1, StopsAtTheElementCountAndCopyBudget) {
    // 100,000 elements parse; one more does not.
    const auto nulls = [](std::size_t n) {
        Bytes content;
        for (std::size_t i = 0; i < n; ++i) content.insert(content.end(), {0x05, 0x00});
        return ProtectionASN1::encode(0x30, content);
    };
    // The enclosing SEQUENCE counts too: 99,999 NULLs plus 1 make exactly 100,000 elements.
    EXPECT_EQ(failureOf([&] { (void)ProtectionASN1::parse(nulls(99'999)); }), std::nullopt);
    EXPECT_EQ(failureOf([&] { (void)ProtectionASN1::parse(nulls(100'000)); }), Kind::invalidFormat);

    // A slab copies its SEQUENCE and the [0] inside (about 127 KiB together): 33 slabs exceed 4 MiB.
    const Bytes slab = ProtectionASN1::encode(0x30, ProtectionASN1::encode(0x80, Bytes(65'000, 0)));
    const auto slabs = [&](std::size_t n) {
        Bytes content;
        for (std::size_t i = 0; i < n; ++i) append(content, slab);
        return ProtectionASN1::encode(0x30, content);
    };
    EXPECT_EQ(failureOf([&] { (void)ProtectionASN1::parse(slabs(32)); }), std::nullopt);
    EXPECT_EQ(failureOf([&] { (void)ProtectionASN1::parse(slabs(33)); }), Kind::invalidFormat);

    // Zeros alone would be invalidFormat because of the identifier 00, so getting tooLarge shows
    // that the size is tested before parsing starts.
    EXPECT_EQ(failureOf([&] { (void)ProtectionASN1::parse(Bytes(ProtectionASN1::parseLimit + 1, 0)); }),
              Kind::tooLarge);
}

TEST(ProtectionASN1, ElementsAllowTrailingZerosAndAtMost128) {
    // Three zeros follow the two elements, so the padding need not come in pairs. In the next
    // input a nonzero byte after the first zero makes the whole input invalid.
    EXPECT_EQ(ProtectionASN1::elements(unhex("3000 0500 000000")).size(), 2u);
    EXPECT_EQ(failureOf([] { (void)ProtectionASN1::elements(unhex("3000 0500 0001")); }), Kind::invalidFormat);
    EXPECT_TRUE(ProtectionASN1::elements(unhex("0000")).empty());
    Bytes many;
    for (int i = 0; i < 128; ++i) append(many, unhex("0500"));
    EXPECT_EQ(ProtectionASN1::elements(many).size(), 128u);
    append(many, unhex("0500"));
    EXPECT_EQ(failureOf([&] { (void)ProtectionASN1::elements(many); }), Kind::invalidFormat);
    // Zero padding is valid content here, so only the size can be at fault. The limit of 32,768
    // bytes is inclusive, as the next check shows.
    EXPECT_EQ(failureOf([] { (void)ProtectionASN1::elements(Bytes(32'769, 0)); }), Kind::tooLarge);
    EXPECT_TRUE(ProtectionASN1::elements(Bytes(32'768, 0)).empty());
    // 4,096 elements per call, nested ones included.
    Bytes deep;
    // 2,047 NULLs and their SEQUENCE make 2,048 elements, which pass because the limit of 128
    // applies to the top level alone. Two such SEQUENCEs reach 4,096, and the two extra NULLs make
    // 4,098. With 4 elements at the top level and 8,200 bytes, no other limit is involved.
    for (int i = 0; i < 2047; ++i) append(deep, unhex("0500"));
    EXPECT_EQ(failureOf([&] { (void)ProtectionASN1::elements(ProtectionASN1::encode(0x30, deep)); }), std::nullopt);
    Bytes more = ProtectionASN1::encode(0x30, deep);
    append(more, ProtectionASN1::encode(0x30, deep));
    append(more, unhex("0500 0500"));
    EXPECT_EQ(failureOf([&] { (void)ProtectionASN1::elements(more); }), Kind::invalidFormat);
}

TEST(ProtectionASN1, ReadsIntegersAndOctets) {
    // Builds the element directly, without the parser, so that integerValue alone judges the
    // content.
    const auto integer = [](const char* content) {
        ProtectionASN1 e;
        e.tag = 0x02;
        e.content = unhex(content);
        return e;
    };
    EXPECT_EQ(integer("0080").integerValue(), 128);
    EXPECT_EQ(integer("7FFFFFFF").integerValue(), 2'147'483'647);
    EXPECT_EQ(integer("00000001").integerValue(), 1);
    // In turn: a set top bit, which makes the number negative; five bytes, too many even for the
    // value 1; and no content. Up to four bytes are read, and redundant leading zeros among them
    // are accepted, as 00000001 shows.
    for (const char* bad : {"80", "0000000001", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(failureOf([&] { (void)integer(bad).integerValue(); }), Kind::invalidFormat);
    }

    // Passing true lets a context-specific tag stand in for OCTET STRING; with false the same
    // bytes are refused. For a constructed string the segments are joined in order, here AABB and
    // CCDD.
    const ProtectionASN1 context = ProtectionASN1::parse(unhex("A008 0402AABB 0402CCDD"));
    EXPECT_EQ(context.octets(true), unhex("AABBCCDD"));
    EXPECT_EQ(failureOf([&] { (void)context.octets(false); }), Kind::invalidFormat);
    EXPECT_EQ(ProtectionASN1::parse(unhex("2408 0402AABB 0402CCDD")).octets(false), unhex("AABBCCDD"));
    EXPECT_EQ(ProtectionASN1::parse(unhex("8002AABB")).octets(true), unhex("AABB"));
    EXPECT_EQ(failureOf([] { (void)ProtectionASN1::parse(unhex("8002AABB")).octets(false); }), Kind::invalidFormat);
    EXPECT_EQ(failureOf([] { (void)ProtectionASN1::parse(unhex("2404 8002AABB")).octets(true); }), Kind::invalidFormat)
        << "segments inside a constructed string are plain OCTET STRINGs";
    // A constructed string without segments is a valid empty value, not an error.
    EXPECT_TRUE(ProtectionASN1::parse(unhex("2400")).octets(false).empty());
}

TEST(ProtectionASN1, EncodesMinimalLengthsThatOpenSSLReads) {
    // Here size is the expected header length: tag plus length bytes. Checking the total first
    // makes sure that the returned bytes are the header and nothing of the content.
    const auto header = [](std::size_t length, std::size_t size) {
        const Bytes e = ProtectionASN1::encode(0x04, Bytes(length, 0));
        EXPECT_EQ(e.size(), size + length);
        return Bytes(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(size));
    };
    EXPECT_EQ(header(127, 2), unhex("047F"));
    EXPECT_EQ(header(128, 3), unhex("048180"));
    EXPECT_EQ(header(256, 4), unhex("04820100"));
    // 70,000 does not fit in two length bytes, so the header is the tag, 83 and three bytes, 5 in
    // total.
    EXPECT_EQ(ProtectionASN1::encode(0x04, Bytes(70'000, 0)).size(), 70'000u + 5);

    test::TempDir dir;
    // 300 bytes need the two-byte length form, which gives the 4-byte header that openssl prints
    // as hl=4. The INTEGER after it is found only if that length was right, since a wrong one
    // would shift where openssl looks for the next element.
    Bytes content = ProtectionASN1::encode(0x04, Bytes(300, 0xAB));
    append(content, ProtectionASN1::encode(0x02, unhex("0100")));
    test::writeFile(dir / "x.der", ProtectionASN1::encode(0x30, content));
    const std::string out = test::peer({"openssl", "asn1parse", "-inform", "DER", "-in", (dir / "x.der").string()});
    EXPECT_NE(out.find("cons: SEQUENCE"), std::string::npos) << out;
    EXPECT_NE(out.find("hl=4 l= 300 prim: OCTET STRING"), std::string::npos) << out;
    EXPECT_NE(out.find(":0100"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora
