// Namespace completion, empty-element expansion and the escaping of outside texts; the escapes are
// checked against python3-lxml's Canonical XML of the same text.
#include "signing/XMLCanonicalization.hpp"
#include "signing/XMLEscaping.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace velmora;
namespace c14n = velmora::XMLCanonicalization;

namespace {

// The leading space is part of the value, so a declaration can be put straight after an element
// name or after another declaration. The expected strings below are built by plain joining and
// rely on it.
const std::string dsDecl = " xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"";
const std::string xadesDecl = " xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\"";

}  // namespace

TEST(XMLCanonicalization, NamespaceCompletion) {
    struct Case {
        std::string element, root;
        std::vector<c14n::NamespaceBinding> bindings;
        std::string expected;
    };
    // The second row passes xades before ds and expects ds first, so the caller's order doesn't
    // decide the output order. ds:ObjectX is passed over because the root name must match whole,
    // and without a match the text comes back unchanged. The last row shows that an existing
    // declaration is not looked for: it would be written twice, so the element must arrive without
    // it.
    const Case cases[] = {
        {"<ds:SignedInfo Id=\"SignedInfo-1\"><ds:X></ds:X></ds:SignedInfo>",
         "ds:SignedInfo",
         {c14n::ds()},
         "<ds:SignedInfo" + dsDecl + " Id=\"SignedInfo-1\"><ds:X></ds:X></ds:SignedInfo>"},
        {"<xades:SignedProperties Id=\"p\"></xades:SignedProperties>",
         "xades:SignedProperties",
         {c14n::xades(), c14n::ds()},
         "<xades:SignedProperties" + dsDecl + xadesDecl + " Id=\"p\"></xades:SignedProperties>"},
        {"<ds:Object>QUJD</ds:Object>", "ds:Object", {c14n::ds()}, "<ds:Object" + dsDecl + ">QUJD</ds:Object>"},
        {"<ds:ObjectX><ds:Object a=\"1\"></ds:Object>",
         "ds:Object",
         {c14n::ds()},
         "<ds:ObjectX><ds:Object" + dsDecl + " a=\"1\"></ds:Object>"},
        {"<x>no root</x>", "ds:Object", {c14n::ds()}, "<x>no root</x>"},
        {"<ds:SignedInfo" + dsDecl + "></ds:SignedInfo>",
         "ds:SignedInfo",
         {c14n::ds()},
         "<ds:SignedInfo" + dsDecl + dsDecl + "></ds:SignedInfo>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c14n::namespaceCompletion(c.element, c.root, c.bindings), c.expected) << c.element;
        EXPECT_EQ(c14n::canonicalForm(c.element, c.root, c.bindings), bytesOf(c.expected));
    }
    // The verification form also expands empty elements, which canonicalForm is not asked to do
    // above. The second check shows that expansion doesn't depend on finding the root.
    EXPECT_EQ(c14n::canonicalFormForVerification("<ds:Object><a/></ds:Object>", "ds:Object", {c14n::ds()}),
              "<ds:Object" + dsDecl + "><a></a></ds:Object>");
    EXPECT_EQ(c14n::canonicalFormForVerification("<x><a/></x>", "ds:Object", {c14n::ds()}), "<x><a></a></x>");
}

TEST(XMLCanonicalization, EmptyElementExpansion) {
    // A space before the slash stays, and a "/>" inside double quotes does not end the tag. End
    // tags, processing instructions and comments pass through. A lone "<" at the end is kept, but
    // once a tag name has begun, an unfinished tag is dropped, so "ok<a" gives "ok".
    const std::pair<std::string, std::string> cases[] = {
        {"<a/>", "<a></a>"},
        {"<a b=\"1\" />", "<a b=\"1\" ></a>"},
        {"<a b=\"x/>y\"/>", "<a b=\"x/>y\"></a>"},
        {"<a b='x>y'/>", "<a b='x>y'/>"},
        {"</a><?xml version=\"1.0\"?><!-- c/ --><b>t</b>", "</a><?xml version=\"1.0\"?><!-- c/ --><b>t</b>"},
        {"text<", "text<"},
        {"ok<a", "ok"},
        {"ok<a b=\"unterminated/>", "ok"},
        {"<p:q x=\"1\"/><r/>", "<p:q x=\"1\"></p:q><r></r>"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(c14n::expandEmptyElements(in), out) << in;
}

TEST(XMLEscaping, TextAndAttributesAsCanonicalXMLWritesThem) {
    // A raw carriage return would be read back as a newline, so both forms escape it. Tab and
    // newline need escaping only in attributes, where a parser turns them into spaces.
    EXPECT_EQ(XMLEscaping::text("a&b<c>d\"e'f\tg\nh\ri"), "a&amp;b&lt;c&gt;d\"e'f\tg\nh&#xD;i");
    EXPECT_EQ(XMLEscaping::attribute("a&b<c>d\"e'f\tg\nh\ri"), "a&amp;b&lt;c>d&quot;e'f&#x9;g&#xA;h&#xD;i");
    // What XML cannot hold becomes U+FFFD, one per character or stray byte: the control 0x01, the
    // three bytes of U+FFFE and the lone 0xFF.
    EXPECT_EQ(XMLEscaping::text("x\x01y\xEF\xBF\xBEz\xFF"), "x\xEF\xBF\xBDy\xEF\xBF\xBDz\xEF\xBF\xBD");
    // The second value already looks escaped. Its "&quot;" is written as "&amp;quot;" and must
    // come back as "&quot;", not as a quote, so unescaping may not run over its own output.
    for (const std::string value : {"a&b<c>d\"e'f\tg\nh\ri", "&amp;&quot;&#x9;", "\xC8\x99 &lt"})
        EXPECT_EQ(XMLEscaping::unescapeAttribute(XMLEscaping::attribute(value)), value);
    EXPECT_EQ(XMLEscaping::unescapeAttribute("&gt;&apos;&#65;&amp"), "&gt;&apos;&#65;&amp") << "only its own escapes";

    // What lxml's canonicaliser writes for the parsed text is the escaped text itself.
    const std::string value = "a&b<c>d\"e'f\tg\nh\ri \xC8\x99";
    test::TempDir dir;
    test::writeText(dir / "e.xml",
                    "<e a=\"" + XMLEscaping::attribute(value) + "\">" + XMLEscaping::text(value) + "</e>");
    const auto r =
        test::runChecked({"/usr/bin/python3", "-c",
                          "import sys; from lxml import etree; "
                          "sys.stdout.buffer.write(etree.tostring(etree.parse(sys.argv[1]).getroot(), method='c14n'))",
                          (dir / "e.xml").string()});
    EXPECT_EQ(r.out, test::readText(dir / "e.xml"));
}

TEST(XMLEscaping, WhatXMLCanCarry) {
    // The value with a NUL needs its explicit length of 3; built from the literal alone it would
    // end at "a" and be accepted. The last rows are the noncharacters U+FFFE and U+FFFF, a stray
    // byte, an overlong form and an encoded surrogate.
    const std::pair<std::string, bool> cases[] = {
        {"plain.txt", true},
        {"t\tn\nr\r", true},
        {"\xC8\x99", true},
        {"\xEF\xBF\xBD", true},
        {"\xF4\x8F\xBF\xBF", true},
        {std::string("a\0b", 3), false},
        {"\x08", false},
        {"\x0B", false},
        {"\x0C", false},
        {"\x0E", false},
        {"\x1F", false},
        {"\xEF\xBF\xBE", false},
        {"\xEF\xBF\xBF", false},
        {"\xFF", false},
        {"\xC0\xAF", false},
        {"\xED\xA0\x80", false},
    };
    for (const auto& [value, carried] : cases)
        EXPECT_EQ(XMLEscaping::canCarry(value), carried) << test::hex(bytesOf(value));
}
