// Offline verification of XAdES signature documents in the compact shape the signer writes (and of
// documents from other signers in that shape): the reference digests over the canonical forms or the
// detached files, the RSA signature over the canonical SignedInfo, the certificate chain and the
// level. Elements are found by their literal tags; a structure scan of every start tag makes sure
// that what is found is what an XML reader would take for the signature (no hidden or second copy).
#include "signing/Validator.hpp"

#include "core/Base64.hpp"
#include "core/TextEncoding.hpp"
#include "signing/ValidatorDetail.hpp"
#include "signing/XMLCanonicalization.hpp"
#include "signing/XMLEscaping.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace velmora::Validator {

namespace {

namespace c14n = XMLCanonicalization;

constexpr std::string_view timestampMarker = "present (not checked)";

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first occurrence of the text at or after the position.
std::optional<std::size_t> findFrom(std::string_view text, std::string_view needle, std::size_t from) {
    if (from > text.size()) return std::nullopt;
    const std::size_t at = text.find(needle, from);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

// [begin, end) of the first element text that starts with `open` at or after the position.
struct Span {
    std::size_t begin = 0, end = 0;
};
std::optional<Span> elementText(std::string_view text, std::string_view open, std::string_view close,
                                std::size_t from = 0) {
    const auto begin = findFrom(text, open, from);
    if (!begin) return std::nullopt;
    const auto end = findFrom(text, close, *begin + open.size());
    if (!end) return std::nullopt;
    return Span{*begin, *end + close.size()};
}

std::string withoutWhiteSpace(std::string_view text) {
    std::string out;
    for (char c : text)
        if (!isXMLSpace(c) && c != '\v' && c != '\f') out.push_back(c);
    return out;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (isXMLSpace(text.front()) || text.front() == '\v' || text.front() == '\f'))
        text.remove_prefix(1);
    while (!text.empty() && (isXMLSpace(text.back()) || text.back() == '\v' || text.back() == '\f'))
        text.remove_suffix(1);
    return std::string(text);
}

// ---- Structure scan -------------------------------------------------------------------------------

struct Attribute {
    std::string_view name;
    std::string_view raw;  // between the quotes
    char quote = '"';
};

struct StartTag {
    std::size_t begin = 0;  // the "<"
    std::string_view name;  // qualified name
    std::vector<Attribute> attributes;

    std::string_view localName() const {
        const std::size_t colon = name.rfind(':');
        return colon == std::string_view::npos ? name : name.substr(colon + 1);
    }
};

// What the checks read of the document's start tags. Only the few elements they look at are kept,
// so a document of many small elements costs little memory.
struct Structure {
    // Every start tag of a SignedInfo or SignedProperties (the first two of each: a second one is
    // refused anyway), and the references and transforms inside the examined SignedInfo, in order.
    std::vector<StartTag> tags;
    std::map<std::string_view, std::size_t> counts;            // start tags by local name, of those counted
    std::map<std::string, std::vector<std::size_t>> carriers;  // referenced Id -> elements carrying it
    bool wellFormedTags = true;                                // every start tag reads as a name and quoted attributes
    bool nested = true;                                        // one root; every end tag closes the open element
};

constexpr std::string_view countedNames[] = {"Signature",       "SignedInfo",       "SignatureValue",
                                             "X509Certificate", "SignedProperties", "SigningTime"};

// An attribute value as a reader sees it: the predefined entities and character references decoded
// (anything else, which a reader would refuse, stays as written).
std::string decodedAttribute(std::string_view raw) {
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] != '&') {
            out.push_back(raw[i++]);
            continue;
        }
        const std::size_t semicolon = raw.find(';', i);
        if (semicolon == std::string_view::npos) {
            out.append(raw.substr(i));
            break;
        }
        const std::string_view entity = raw.substr(i + 1, semicolon - i - 1);
        std::optional<char32_t> c;
        if (entity == "amp")
            c = '&';
        else if (entity == "lt")
            c = '<';
        else if (entity == "gt")
            c = '>';
        else if (entity == "quot")
            c = '"';
        else if (entity == "apos")
            c = '\'';
        else if (entity.size() > 1 && entity[0] == '#') {
            const bool hex = entity[1] == 'x';
            const std::string_view digits = entity.substr(hex ? 2 : 1);
            std::uint32_t v = 0;
            bool ok = !digits.empty() && digits.size() <= 8;
            for (char d : digits) {
                const int n = hex ? hexDigitValue(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
                if (n < 0) ok = false;
                v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(n < 0 ? 0 : n);
            }
            if (ok && v <= 0x10FFFF) c = static_cast<char32_t>(v);
        }
        if (!c) {
            out.append(raw.substr(i, semicolon + 1 - i));
        } else {
            text::appendUTF8(out, *c);
        }
        i = semicolon + 1;
    }
    return out;
}

bool isIdAttribute(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    return local == "Id" || local == "ID" || local == "id";
}

bool isNameChar(char c) {
    return !isXMLSpace(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '"' && c != '\'';
}

// Every start tag of the text, as an XML reader tokenises it. Text inside comments and processing
// instructions is scanned too, so nothing there can hide a second copy from the counts. Carriers
// are recorded for the referenced Ids only; references and transforms inside the SignedInfo span.
Structure scan(std::string_view d, const Span& signedInfo, const std::set<std::string>& referencedIds) {
    Structure s;
    for (const std::string_view name : countedNames) s.counts[name] = 0;
    // The open elements: a reader refuses an end tag that does not close the innermost one, a second
    // root and a root left open, so a start tag broken into text cannot leave its content in place.
    std::vector<std::string_view> open;
    std::size_t roots = 0;
    std::size_t i = 0;
    while ((i = d.find('<', i)) != std::string_view::npos) {
        if (i + 1 >= d.size()) {
            s.nested = false;
            break;
        }
        const char next = d[i + 1];
        if (next == '/') {
            std::size_t p = i + 2;
            while (p < d.size() && isNameChar(d[p])) ++p;
            const std::string_view name = d.substr(i + 2, p - i - 2);
            while (p < d.size() && isXMLSpace(d[p])) ++p;
            if (p >= d.size() || d[p] != '>' || open.empty() || open.back() != name)
                s.nested = false;
            else
                open.pop_back();
            ++i;
            continue;
        }
        if (next == '?' || next == '!' || isXMLSpace(next)) {
            if (isXMLSpace(next)) s.nested = false;
            ++i;
            continue;
        }
        StartTag tag;
        tag.begin = i;
        std::size_t p = i + 1;
        while (p < d.size() && isNameChar(d[p])) ++p;
        tag.name = d.substr(i + 1, p - i - 1);
        bool closed = false;
        bool empty = false;
        while (p < d.size()) {
            while (p < d.size() && isXMLSpace(d[p])) ++p;
            if (p >= d.size()) break;
            if (d[p] == '>') {
                closed = true;
                ++p;
                break;
            }
            if (d[p] == '/' && p + 1 < d.size() && d[p + 1] == '>') {
                closed = true;
                empty = true;
                p += 2;
                break;
            }
            const std::size_t nameStart = p;
            while (p < d.size() && isNameChar(d[p])) ++p;
            if (p == nameStart) break;
            Attribute a;
            a.name = d.substr(nameStart, p - nameStart);
            while (p < d.size() && isXMLSpace(d[p])) ++p;
            if (p >= d.size() || d[p] != '=') break;
            ++p;
            while (p < d.size() && isXMLSpace(d[p])) ++p;
            if (p >= d.size() || (d[p] != '"' && d[p] != '\'')) break;
            a.quote = d[p];
            const std::size_t valueStart = ++p;
            const std::size_t valueEnd = d.find(a.quote, valueStart);
            if (valueEnd == std::string_view::npos) break;
            a.raw = d.substr(valueStart, valueEnd - valueStart);
            if (a.raw.find('<') != std::string_view::npos) break;
            tag.attributes.push_back(a);
            p = valueEnd + 1;
        }
        if (!closed || tag.name.empty()) s.wellFormedTags = false;
        if (open.empty() && ++roots > 1) s.nested = false;
        if (!empty) open.push_back(tag.name);
        for (const Attribute& a : tag.attributes)
            if (isIdAttribute(a.name))
                if (std::string id = decodedAttribute(a.raw); referencedIds.count(id) != 0)
                    s.carriers[std::move(id)].push_back(tag.begin);
        const std::string_view local = tag.localName();
        std::size_t* count = nullptr;
        if (const auto counted = s.counts.find(local); counted != s.counts.end()) count = &counted->second;
        if (count != nullptr) ++*count;
        const bool inSignedInfo = tag.begin >= signedInfo.begin && tag.begin < signedInfo.end;
        if (((local == "SignedInfo" || local == "SignedProperties") && *count <= 2) ||
            (inSignedInfo && (local == "Reference" || local == "Transforms")))
            s.tags.push_back(std::move(tag));
        i = std::max(p, i + 1);
    }
    if (!open.empty() || roots != 1) s.nested = false;
    return s;
}

// Where the verifier's literal finds meet the document's structure.
struct Wrapping {
    explicit Wrapping(const Structure& s) : structure(s) {}

    const Structure& structure;
    bool wrapped = false;

    const StartTag* tagAt(std::size_t position) const {
        const auto it = std::lower_bound(structure.tags.begin(), structure.tags.end(), position,
                                         [](const StartTag& t, std::size_t p) { return t.begin < p; });
        return it != structure.tags.end() && it->begin == position ? &*it : nullptr;
    }
    // The element found by its literal tag at the position really starts there, with this name.
    void requireElement(std::size_t position, std::string_view name) {
        const StartTag* t = tagAt(position);
        if (t == nullptr || t->name != name) wrapped = true;
    }
    // Exactly one element carries the Id, the one at the position.
    void requireOnlyCarrier(const std::string& id, std::size_t position) {
        const auto found = structure.carriers.find(id);
        if (found == structure.carriers.end() || found->second != std::vector<std::size_t>{position}) wrapped = true;
    }
};

// Markup that hides text from an XML reader, or a second copy of what the verifier examines.
bool hidesOrRepeats(std::string_view document, const Structure& structure) {
    for (std::string_view hiding : {"<!--", "<![CDATA[", "<!DOCTYPE"})
        if (document.find(hiding) != std::string_view::npos) return true;
    if (!structure.wellFormedTags || !structure.nested) return true;
    return std::any_of(structure.counts.begin(), structure.counts.end(), [](const auto& c) { return c.second > 1; });
}

// ---- Indexes --------------------------------------------------------------------------------------
// A document may hold a great many references and objects (a page or an agent sends it). Every find
// that would start again at the top of the text for each of them is answered from positions
// collected in one pass, so verification takes time in proportion to the document's length.

// Every start position of the text in the haystack, in order (none of the texts looked for here can
// overlap itself).
std::vector<std::size_t> occurrences(std::string_view haystack, std::string_view needle) {
    std::vector<std::size_t> at;
    for (std::size_t i = haystack.find(needle); i != std::string_view::npos; i = haystack.find(needle, i + 1))
        at.push_back(i);
    return at;
}

// The first of the positions at or after `from`.
std::optional<std::size_t> firstFrom(const std::vector<std::size_t>& positions, std::size_t from) {
    const auto it = std::lower_bound(positions.begin(), positions.end(), from);
    if (it == positions.end()) return std::nullopt;
    return *it;
}

// Where `prefix` + value + double quote first occurs for each value (which holds no double quote):
// the position just after that closing quote.
std::unordered_map<std::string_view, std::size_t> firstByValue(std::string_view text, std::string_view prefix) {
    std::unordered_map<std::string_view, std::size_t> first;
    for (const std::size_t at : occurrences(text, prefix)) {
        const std::size_t from = at + prefix.size();
        const std::size_t quote = text.find('"', from);
        if (quote == std::string_view::npos) break;
        first.emplace(text.substr(from, quote - from), quote + 1);
    }
    return first;
}

// The ds:Reference of a URI, read as the literal finds read it: from the first URI="<uri>" to the
// next reference end tag, with the digest method and value found inside that span only.
class ReferenceIndex {
public:
    explicit ReferenceIndex(std::string_view signedInfo)
        : signedInfo_(signedInfo),
          uris_(firstByValue(signedInfo, "URI=\"")),
          ends_(occurrences(signedInfo, "</ds:Reference>")),
          valueStarts_(occurrences(signedInfo, valueOpen)),
          valueEnds_(occurrences(signedInfo, valueClose)),
          methods_(occurrences(signedInfo, methodOpen)),
          quotes_(occurrences(signedInfo, "\"")) {}

    std::optional<std::string> digestValue(std::string_view uri) const {
        const auto span = reference(uri);
        if (!span) return std::nullopt;
        const auto open = firstFrom(valueStarts_, span->begin);
        if (!open || *open + valueOpen.size() > span->end) return std::nullopt;
        const std::size_t from = *open + valueOpen.size();
        const auto close = firstFrom(valueEnds_, from);
        if (!close || *close + valueClose.size() > span->end) return std::nullopt;
        return trimmed(signedInfo_.substr(from, *close - from));
    }

    bool usesSHA1(std::string_view uri) const {
        const auto span = reference(uri);
        if (!span) return false;
        const auto method = firstFrom(methods_, span->begin);
        if (!method || *method + methodOpen.size() > span->end) return false;
        const std::size_t from = *method + methodOpen.size();
        const auto quote = firstFrom(quotes_, from);
        if (!quote || *quote >= span->end) return false;
        return signedInfo_.substr(from, *quote - from).ends_with("#sha1");
    }

private:
    static constexpr std::string_view valueOpen = "<ds:DigestValue>";
    static constexpr std::string_view valueClose = "</ds:DigestValue>";
    static constexpr std::string_view methodOpen = "<ds:DigestMethod Algorithm=\"";

    std::optional<Span> reference(std::string_view uri) const {
        const auto found = uris_.find(uri);
        if (found == uris_.end()) return std::nullopt;
        const auto end = firstFrom(ends_, found->second);
        if (!end) return std::nullopt;
        return Span{found->second, *end};
    }

    std::string_view signedInfo_;
    std::unordered_map<std::string_view, std::size_t> uris_;
    std::vector<std::size_t> ends_, valueStarts_, valueEnds_, methods_, quotes_;
};

// The enveloped objects as the signer writes their start tags, by Id, and the object end tags.
struct ObjectIndex {
    static constexpr std::string_view open = "<ds:Object Encoding=\"UTF-8\" Id=\"";

    explicit ObjectIndex(std::string_view document)
        : document(document), starts(firstByValue(document, open)), ends(occurrences(document, "</ds:Object>")) {}

    // The element text of the first object that carries the Id in that start.
    std::optional<Span> object(std::string_view id) const {
        const auto found = starts.find(id);
        if (found == starts.end()) return std::nullopt;
        const auto end = firstFrom(ends, found->second);
        if (!end) return std::nullopt;
        return Span{found->second - id.size() - 1 - open.size(), *end + std::string_view("</ds:Object>").size()};
    }

    std::string_view document;
    std::unordered_map<std::string_view, std::size_t> starts;
    std::vector<std::size_t> ends;
};

// Every reference of the SignedInfo is one the verifier checks: a ds:Reference with one
// double-quoted URI (the properties reference, an enveloped object or a detached file), no
// transforms, and no URI twice.
bool referencesAllChecked(std::string_view document, const Structure& structure, const Span& signedInfo,
                          std::string_view propertiesURI) {
    const std::vector<std::size_t> ends = occurrences(document.substr(0, signedInfo.end), "</ds:Reference>");
    std::vector<std::size_t> transforms;
    for (const StartTag& t : structure.tags)
        if (t.localName() == "Transforms") transforms.push_back(t.begin);
    std::set<std::string_view> seen;
    for (const StartTag& t : structure.tags) {
        if (t.begin < signedInfo.begin || t.begin >= signedInfo.end || t.localName() != "Reference") continue;
        if (t.name != "ds:Reference") return false;
        const Attribute* uri = nullptr;
        for (const Attribute& a : t.attributes)
            if (a.name == "URI") {
                if (uri != nullptr) return false;
                uri = &a;
            }
        if (uri == nullptr || uri->quote != '"') return false;
        const std::string_view value = uri->raw;
        if (value != propertiesURI && !value.starts_with("#FileObject-") && !value.starts_with("file:/")) return false;
        if (!seen.insert(value).second) return false;
        const std::size_t limit = firstFrom(ends, t.begin).value_or(signedInfo.end);
        if (const auto inner = firstFrom(transforms, t.begin + 1); inner && *inner < limit) return false;
    }
    return true;
}

std::string digestBase64(bool useSHA1, std::string_view text) {
    const Bytes bytes = bytesOf(text);
    return base64Encode(useSHA1 ? sha1(bytes) : sha256(bytes));
}

std::string digestBase64(bool useSHA1, ByteView bytes) { return base64Encode(useSHA1 ? sha1(bytes) : sha256(bytes)); }

std::vector<Report> verify(std::string_view d, const std::map<std::string, Bytes>& referencedFiles) {
    // 1. SignedInfo.
    const auto signedInfoSpan = elementText(d, "<ds:SignedInfo", "</ds:SignedInfo>");
    if (!signedInfoSpan) return {};
    const std::string_view signedInfo = d.substr(signedInfoSpan->begin, signedInfoSpan->end - signedInfoSpan->begin);

    // The Ids that the SignedInfo refers to: the properties and the enveloped objects.
    std::string propertiesURI;
    if (const auto at = findFrom(signedInfo, "URI=\"#SignedProperties-", 0)) {
        const std::size_t start = *at + 5;
        if (const auto quote = findFrom(signedInfo, "\"", start))
            propertiesURI = std::string(signedInfo.substr(start, *quote - start));
    }
    const std::vector<std::string> objectURIs = referenceURIs(signedInfo, "#FileObject-");
    std::set<std::string> referencedIds;
    if (!propertiesURI.empty()) referencedIds.insert(decodedAttribute(propertiesURI).substr(1));
    for (const std::string& uri : objectURIs) referencedIds.insert(decodedAttribute(std::string_view(uri).substr(1)));

    const Structure structure = scan(d, *signedInfoSpan, referencedIds);
    Wrapping wrapping{structure};
    wrapping.wrapped = hidesOrRepeats(d, structure);
    wrapping.requireElement(signedInfoSpan->begin, "ds:SignedInfo");

    Report report;
    report.kind = "XAdES";
    report.signer = "?";

    // 2. Name.
    const auto signatureTag = findFrom(d, "<ds:Signature ", 0);
    report.name = attributeValue("Id", d, signatureTag.value_or(0)).value_or("?");

    const ReferenceIndex references(signedInfo);

    // 3. Properties: the first xades:SignedProperties against the reference to "#SignedProperties-".
    bool content = false;
    const auto properties = elementText(d, "<xades:SignedProperties", "</xades:SignedProperties>");
    if (properties && !propertiesURI.empty()) {
        const std::string canonical =
            c14n::canonicalFormForVerification(d.substr(properties->begin, properties->end - properties->begin),
                                               "xades:SignedProperties", {c14n::ds(), c14n::xades()});
        if (const auto expected = references.digestValue(propertiesURI))
            content = digestBase64(references.usesSHA1(propertiesURI), canonical) == *expected;
        wrapping.requireElement(properties->begin, "xades:SignedProperties");
        wrapping.requireOnlyCarrier(decodedAttribute(propertiesURI).substr(1), properties->begin);
    }
    if (!referencesAllChecked(d, structure, *signedInfoSpan, propertiesURI)) wrapping.wrapped = true;

    // 4. Enveloped files. Once the content cannot count as intact nothing more is learnt here.
    const ObjectIndex objects(d);
    for (const std::string& uri : objectURIs) {
        if (!content || wrapping.wrapped) break;
        const std::string_view id = std::string_view(uri).substr(1);
        const auto object = objects.object(id);
        const auto expected = references.digestValue(uri);
        if (!object || !expected) {
            content = false;
            continue;
        }
        wrapping.requireOnlyCarrier(decodedAttribute(id), object->begin);
        const std::string canonical = c14n::canonicalFormForVerification(
            d.substr(object->begin, object->end - object->begin), "ds:Object", {c14n::ds()});
        if (digestBase64(references.usesSHA1(uri), canonical) != *expected) content = false;
    }

    // 5. Detached files, by name as written after "file:/" with the attribute escapes undone. Every
    // reference is looked at, so that all missing names are listed. A missing file leaves the rest
    // checked: what was supplied must still tell a changed signature from one merely incomplete.
    bool supplied = true;
    for (const std::string& uri : referenceURIs(signedInfo, "file:/")) {
        const std::string name = XMLEscaping::unescapeAttribute(std::string_view(uri).substr(6));
        const auto file = referencedFiles.find(name);
        if (file == referencedFiles.end()) {
            report.missingDetachedReferences.push_back(name);
            supplied = false;
            continue;
        }
        if (!content || wrapping.wrapped) continue;
        const auto expected = references.digestValue(uri);
        if (!expected || digestBase64(references.usesSHA1(uri), ByteView(file->second)) != *expected) content = false;
    }
    report.contentIntactApartFromMissing = content && !wrapping.wrapped;
    report.contentIntact = report.contentIntactApartFromMissing && supplied;

    // 6-10. Certificate, signature value, signature and chain.
    const std::string canonicalSignedInfo =
        c14n::canonicalFormForVerification(signedInfo, "ds:SignedInfo", {c14n::ds()});
    std::optional<Bytes> certificate;
    if (const auto c = elementText(d, "<ds:X509Certificate>", "</ds:X509Certificate>")) {
        const std::size_t from = c->begin + std::string_view("<ds:X509Certificate>").size();
        const std::size_t to = c->end - std::string_view("</ds:X509Certificate>").size();
        certificate = base64Decode(withoutWhiteSpace(d.substr(from, to - from)));
    }
    std::optional<Bytes> signature;
    if (certificate) {
        if (const auto v = elementText(d, "<ds:SignatureValue", "</ds:SignatureValue>")) {
            const std::size_t endTag = v->end - std::string_view("</ds:SignatureValue>").size();
            const std::size_t gt = d.find('>', v->begin);
            if (gt == std::string_view::npos || gt >= endTag) return {};
            signature = base64Decode(withoutWhiteSpace(d.substr(gt + 1, endTag - gt - 1)));
        }
    }
    if (certificate && signature) {
        const bool useSHA1 = signedInfo.find("xmldsig#rsa-sha1\"") != std::string_view::npos;
        const Bytes digest = useSHA1 ? sha1(bytesOf(canonicalSignedInfo)) : sha256(bytesOf(canonicalSignedInfo));
        report.signatureValid = verifyRSASignature(*certificate, digest, *signature);
        report.chainTrusted = verifyChain(*certificate);
        report.signer = subjectCN(*certificate).value_or("?");
        report.certificateDetails = certificateDetails(*certificate);
    }

    // 11. Signing time.
    report.signingTime = "-";
    if (const auto t = elementText(d, "<xades:SigningTime>", "</xades:SigningTime>")) {
        const std::size_t from = t->begin + std::string_view("<xades:SigningTime>").size();
        const std::size_t to = t->end - std::string_view("</xades:SigningTime>").size();
        report.signingTime = readableDate(d.substr(from, to - from));
    }

    // 12. Level.
    if (d.find("<xades:SignatureTimeStamp") == std::string_view::npos) {
        report.level = "XAdES-BES";
    } else {
        report.timestampTime = std::string(timestampMarker);
        report.level = d.find("CompleteCertificateRefs") != std::string_view::npos ? "XAdES-C" : "XAdES-T";
    }
    return {report};
}

}  // namespace

std::optional<std::string> attributeValue(std::string_view name, std::string_view text, std::size_t start) {
    const std::string needle = std::string(name) + "=\"";
    const auto at = findFrom(text, needle, start);
    if (!at) return std::nullopt;
    const std::size_t from = *at + needle.size();
    const auto quote = findFrom(text, "\"", from);
    if (!quote) return std::nullopt;
    return std::string(text.substr(from, *quote - from));
}

std::vector<std::string> referenceURIs(std::string_view signedInfo, std::string_view prefix) {
    std::vector<std::string> uris;
    const std::string needle = "URI=\"" + std::string(prefix);
    std::size_t from = 0;
    while (const auto at = findFrom(signedInfo, needle, from)) {
        const std::size_t after = *at + needle.size();
        const auto quote = findFrom(signedInfo, "\"", after);
        if (!quote) break;
        uris.push_back(std::string(prefix) + std::string(signedInfo.substr(after, *quote - after)));
        from = *quote;
    }
    return uris;
}

std::optional<std::string> referenceDigestValue(std::string_view uri, std::string_view signedInfo) {
    return ReferenceIndex(signedInfo).digestValue(uri);
}

bool referenceUsesSHA1(std::string_view uri, std::string_view signedInfo) {
    return ReferenceIndex(signedInfo).usesSHA1(uri);
}

std::vector<Report> verifyXAdES(std::string_view document,
                                const std::map<std::string, Bytes>& referencedFiles) noexcept {
    try {
        return verify(document, referencedFiles);
    } catch (const std::exception&) {  // allocation failure
        return {};
    }
}

std::vector<Report> validateXAdES(ByteView xml, const std::map<std::string, Bytes>& referencedFiles) noexcept {
    if (!text::isValidUTF8(xml)) return {};
    return verifyXAdES(textOf(xml), referencedFiles);
}

}  // namespace velmora::Validator
