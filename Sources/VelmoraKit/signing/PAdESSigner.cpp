// The PDF side of PAdES signing: one incremental update appended to the unchanged document.
//
// The document is never copied into a text: it is read through a Latin-1 view of the caller's bytes,
// and the output buffer (document + update) is the only full-size allocation. The covered byte
// ranges are digested without assembling them (see digestCoveredBytes).
#include "signing/PAdESSigner.hpp"

#include "core/CardError.hpp"
#include "core/VmLog.hpp"
#include "signing/PDFScan.hpp"
#include "signing/StampPDF.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmora {

namespace {

constexpr std::size_t contentsDigits = 37960;  // room for a CMS of 18,980 bytes
constexpr std::string_view byteRangePlaceholder = "/ByteRange [0 0000000000 0000000000 0000000000 ]";
constexpr std::string_view contentsMarker = "/Contents<";
// Every offset of the update is written in ten digits (cross-reference entries, ByteRange).
constexpr std::size_t largestOutput = 9'999'999'999;

constexpr const char* noEOF = "Cannot find %%EOF";
constexpr const char* noTrailer = "Cannot find trailer";
constexpr const char* badStartxref = "Bad startxref";
constexpr const char* noRoot = "No /Root in trailer";
constexpr const char* noCatalog = "Catalog object not found";
constexpr const char* noAcroForm = "AcroForm object not found";
constexpr const char* unresolvedFields = "Cannot resolve AcroForm /Fields safely";
constexpr const char* noContents = "Contents marker not found";
constexpr const char* noByteRange = "ByteRange placeholder not found";
constexpr const char* cmsTooLarge = "CMS too large for placeholder";
constexpr const char* tooLarge = "PDF too large to sign";
constexpr const char* noVisibleStamp = "Visible signature stamps are not supported yet; sign without a stamp";

[[noreturn]] void refuse(const char* message) { throw CardError::signFailed(message); }

// Step lines cost nothing when logging is off: the message is only built for a sink.
template <class Build>
void step(VmLog::Level level, Build&& build) {
    if (VmLog::sink()) VmLog::log(level, build());
}

std::string padded10(std::size_t value) {
    std::string digits = std::to_string(value);
    if (digits.size() < 10) digits.insert(0, 10 - digits.size(), '0');
    return digits;
}

std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && PDFScan::isSpace(text[begin])) ++begin;
    while (end > begin && PDFScan::isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Keys that describe a cross-reference section rather than the document: they are not carried into
// the new trailer (the section they describe stays reachable through /Prev).
bool describesSection(std::string_view key, bool stream) {
    if (key == "/Size" || key == "/Root" || key == "/Prev" || key == "/XRefStm") return true;
    if (!stream) return false;
    for (std::string_view k :
         {"/Type", "/W", "/Index", "/Length", "/Filter", "/DecodeParms", "/F", "/FFilter", "/FDecodeParms", "/DL"}) {
        if (key == k) return true;
    }
    return false;
}

const std::string* lookup(const StampPDF::Entries& entries, std::string_view key) {
    for (const auto& [k, v] : entries) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Where the document's cross-reference sections, from the one at startxref, place the object
// (generation 0): the end of its header. The text "N 0 obj" alone proves nothing: a look-alike in a
// stream, a comment or after %%EOF would put content the reader never showed into the signed update.
std::optional<std::size_t> locateObject(std::string_view text, std::size_t startxref, std::int64_t number) {
    // A cross-reference stream is compressed and cannot be read here. Without object streams every
    // object has its header in plain text, so a header that occurs only once must be the one the
    // stream points at; two are ambiguous, and with object streams the real one may not be visible.
    auto fromStream = [&]() -> std::optional<std::size_t> {
        if (PDFScan::namesObjectStream(text)) return std::nullopt;
        return PDFScan::onlyObjectHeaderEnd(text, number);
    };
    std::unordered_set<std::size_t> visited;  // a /Prev chain that loops ends the lookup
    std::size_t offset = startxref;
    while (true) {
        if (!visited.insert(offset).second) return std::nullopt;
        auto section = PDFScan::previousSection(text, offset);
        if (!section) return std::nullopt;
        StampPDF::Entries trailer;
        try {
            trailer = StampPDF::entries(section->dictionary);
        } catch (const CardError&) {
            return std::nullopt;
        }
        if (section->stream) {
            const std::string* type = lookup(trailer, "/Type");
            if (type == nullptr || *type != "/XRef") return std::nullopt;
            return fromStream();
        }
        auto table = PDFScan::tableSection(text, offset, number);
        if (!table) return std::nullopt;
        if (table->entry && table->entry->inUse) {
            if (table->entry->generation != 0 || table->entry->offset >= text.size()) return std::nullopt;
            return PDFScan::objectHeaderEndAt(text, static_cast<std::size_t>(table->entry->offset), number);
        }
        // A hybrid file lists its compressed objects only in the stream (the table may mark them free).
        if (lookup(trailer, "/XRefStm") != nullptr) return fromStream();
        if (table->entry) return std::nullopt;  // free in the newest section that lists it
        const std::string* prev = lookup(trailer, "/Prev");
        if (prev == nullptr) return std::nullopt;
        auto next = PDFScan::readInteger(*prev);
        if (!next || *next < 0 || static_cast<std::uint64_t>(*next) >= text.size()) return std::nullopt;
        offset = static_cast<std::size_t>(*next);
    }
}

std::optional<std::string_view> locatedDictionary(std::string_view text, std::size_t startxref, std::int64_t number) {
    auto headerEnd = locateObject(text, startxref, number);
    if (!headerEnd) return std::nullopt;
    return PDFScan::dictionaryAt(text, *headerEnd);
}

// The object's body up to its endobj, trimmed.
std::optional<std::string_view> locatedBody(std::string_view text, std::size_t startxref, std::int64_t number) {
    auto headerEnd = locateObject(text, startxref, number);
    if (!headerEnd) return std::nullopt;
    const std::size_t end = PDFScan::find(text, "endobj", *headerEnd);
    if (end == std::string_view::npos) return std::nullopt;
    return trimmed(text.substr(*headerEnd, end - *headerEnd));
}

// The AcroForm's /Fields with the new field appended, as a direct array of references.
std::string fieldsWithNewField(std::int64_t field, std::string_view acroForm, std::string_view document,
                               std::size_t startxref) {
    try {
        auto fields = StampPDF::value(acroForm, "/Fields");
        if (!fields) refuse(unresolvedFields);
        std::vector<std::int64_t> numbers;
        if (fields->starts_with('[')) {
            numbers = StampPDF::references(*fields);
        } else {
            auto array = locatedBody(document, startxref, StampPDF::reference(*fields));
            if (!array) refuse(unresolvedFields);
            numbers = StampPDF::references(*array);
        }
        numbers.push_back(field);
        std::string out = "[";
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            if (i > 0) out += ' ';
            out += std::to_string(numbers[i]) + " 0 R";
        }
        return out + "]";
    } catch (const CardError&) {
        refuse(unresolvedFields);
    }
}

// The previous section's trailer: its entries and whether it was a cross-reference stream.
struct PreviousTrailer {
    std::int64_t offset = 0;  // the startxref value: the new /Prev
    StampPDF::Entries entries;
    bool stream = false;
};

PreviousTrailer readPreviousTrailer(std::string_view text) {
    std::size_t startxref = PDFScan::rfind(text, "startxref");
    std::size_t eof = PDFScan::rfind(text, "%%EOF");
    if (startxref == std::string_view::npos || eof == std::string_view::npos) refuse(noTrailer);
    std::size_t valueBegin = startxref + 9;
    if (valueBegin > eof) refuse(badStartxref);
    auto offset = PDFScan::readInteger(trimmed(text.substr(valueBegin, eof - valueBegin)));
    if (!offset || *offset < 0) refuse(badStartxref);
    // The offset must lead to the section it names: the new /Prev and every entry copied from this
    // trailer depend on it.
    auto section = PDFScan::previousSection(text, static_cast<std::size_t>(*offset));
    if (!section) refuse(badStartxref);
    PreviousTrailer previous;
    previous.offset = *offset;
    previous.stream = section->stream;
    try {
        previous.entries = StampPDF::entries(section->dictionary);
    } catch (const CardError&) {
        refuse(noTrailer);
    }
    if (previous.stream) {
        const std::string* type = lookup(previous.entries, "/Type");
        if (type == nullptr || *type != "/XRef") refuse(badStartxref);
    }
    return previous;
}

// SHA-256 of out[0, a) followed by out[b, end) without a second copy of the document: the short tail
// after the placeholder is moved down next to the first range, hashed in one piece, and moved back.
// The placeholder it overwrote is rewritten (it only ever holds "<", zeros and ">").
Bytes digestCoveredBytes(Bytes& out, std::size_t a, std::size_t b) {
    const std::size_t c = out.size() - b;
    std::memmove(out.data() + a, out.data() + b, c);
    Bytes digest = sha256(ByteView(out.data(), a + c));
    std::memmove(out.data() + b, out.data() + a, c);
    out[a] = '<';
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(a + 1), out.begin() + static_cast<std::ptrdiff_t>(b - 1), '0');
    out[b - 1] = '>';
    return digest;
}

}  // namespace

Bytes PAdESSigner::signPDF(ByteView pdf, ByteView certDER, const std::optional<Bytes>& tsaUnsignedAttr,
                           const std::optional<PDFStampPlacement>& appearance, const SignBlock& signBlock) const {
    // Latin-1 maps every byte to one character, so the view never fails to "decode".
    const std::string_view text = PDFScan::latin1View(pdf);
    const std::size_t length = pdf.size();

    if (appearance) appearance->checkBound(pdf);
    const auto signingDate = std::chrono::system_clock::now();
    step(VmLog::Level::trace, [&] { return "S1 pdf read, " + std::to_string(length) + " bytes"; });

    if (PDFScan::rfind(text, "%%EOF") == std::string_view::npos) refuse(noEOF);
    const PreviousTrailer previous = readPreviousTrailer(text);
    step(VmLog::Level::trace, [] { return std::string("S2 eof/startxref ok"); });

    // An encrypted document is refused as the stamp reader refuses it: every string written here
    // would be read back through the document's decryption.
    if (PDFScan::find(text, "/Encrypt") != std::string_view::npos) refuse(StampPDF::unsupportedMessage);

    const std::string* rootValue = lookup(previous.entries, "/Root");
    if (rootValue == nullptr) refuse(noRoot);
    std::int64_t root = 0;
    try {
        root = StampPDF::reference(*rootValue);
    } catch (const CardError&) {
        refuse(noRoot);
    }
    step(VmLog::Level::trace, [&] { return "S3 root=" + std::to_string(root); });

    const auto startxref = static_cast<std::size_t>(previous.offset);
    const auto catalog = locatedDictionary(text, startxref, root);
    if (!catalog) refuse(noCatalog);
    const auto acroFormRef = PDFScan::acroFormReference(*catalog);
    // A form dictionary written inline in the catalog is not rewritten on a guess (a second /AcroForm
    // entry would make the catalog invalid).
    if (!acroFormRef && PDFScan::containsName(*catalog, "/AcroForm")) refuse(unresolvedFields);
    step(VmLog::Level::trace, [&] {
        return "S4 catalog found, acroform=" + (acroFormRef ? std::to_string(*acroFormRef) : std::string("none"));
    });

    const std::int64_t base = std::max(PDFScan::largestObjectNumber(text), PDFScan::largestSize(text) - 1);
    step(VmLog::Level::trace, [&] { return "S5 numbering base=" + std::to_string(base); });

    const auto page = PDFScan::firstPageObject(text);
    step(VmLog::Level::trace, [&] { return "S6 page=" + (page ? std::to_string(*page) : std::string("none")); });

    const std::string sigNumber = std::to_string(base + 1);
    const std::string fieldNumber = std::to_string(base + 3);
    const std::string fieldName = "Signature" + std::to_string(PDFScan::nextSignatureFieldNumber(text));

    // Signature dictionary; its placeholders sit at fixed offsets within this text.
    const std::string sigPrefix =
        "\n" + sigNumber + " 0 obj\n<</Type/Sig /Filter/Adobe.PPKLite /SubFilter/ETSI.CAdES.detached ";
    std::string sigDict = sigPrefix;
    sigDict += byteRangePlaceholder;
    sigDict += ' ';
    const std::size_t contentsAt = sigDict.size();
    sigDict += contentsMarker;
    sigDict.append(contentsDigits, '0');
    sigDict += '>';
    sigDict +=
        " /M(" + PDFScan::pdfDate(signingDate) +
        ") /Reason(Velmora Signature) /Location(Moldova) /ContactInfo() /Prop_Build<</App<</Name/>>>>>>\nendobj\n";

    const std::string pageRef = page ? "/P " + std::to_string(*page) + " 0 R" : std::string();
    const std::string field = fieldNumber + " 0 obj\n<</FT/Sig /T(" + fieldName +
                              ") /Type/Annot /Subtype/Widget /Rect[0 0 0 0] /F 0 " + pageRef + " /V " + sigNumber +
                              " 0 R>>\nendobj\n";

    std::vector<std::string> objects;
    if (!acroFormRef) {
        const std::string acroNumber = std::to_string(base + 2);
        std::string acroForm = acroNumber + " 0 obj\n<</Fields[" + fieldNumber + " 0 R]/SigFlags 3>>\nendobj\n";
        std::string_view dict = *catalog;
        std::string newCatalog = std::to_string(root) + " 0 obj\n";
        newCatalog.append(dict.substr(0, dict.size() - 2));
        newCatalog += "/AcroForm " + acroNumber + " 0 R ";
        // A catalog that declares extensions already keeps its own declaration (a second entry would
        // be a duplicate key).
        if (!PDFScan::containsName(dict, "/Extensions")) {
            newCatalog += "/Extensions<</ESIC<</BaseVersion/1.7/ExtensionLevel 2>>>>";
        }
        newCatalog += ">>\nendobj\n";
        objects.push_back(std::move(sigDict));
        objects.push_back(std::move(acroForm));
        objects.push_back(field);
        objects.push_back(std::move(newCatalog));
    } else {
        const auto acroForm = locatedDictionary(text, startxref, *acroFormRef);
        if (!acroForm) refuse(noAcroForm);
        std::string updated =
            StampPDF::setting(*acroForm, "/Fields", fieldsWithNewField(base + 3, *acroForm, text, startxref));
        if (updated.find("/SigFlags") == std::string::npos) updated.replace(updated.size() - 2, 2, "/SigFlags 3>>");
        objects.push_back(std::move(sigDict));
        objects.push_back(field);
        objects.push_back(StampPDF::objectText(*acroFormRef, updated));
    }
    const std::int64_t size = base + 4;

    if (appearance) {
        // The visible stamp (font, appearance streams, annotations, updated pages) replaces the
        // invisible widget here; until it is composed, a placement is refused before anything is signed.
        refuse(noVisibleStamp);
    }
    step(VmLog::Level::trace, [] { return std::string("S7 objs built"); });

    // Cross-reference entries: every object text starts with its number (the first, after a line feed).
    struct Entry {
        std::int64_t number;
        std::size_t offset;
    };
    std::vector<Entry> entries;
    std::size_t running = length;
    for (const std::string& object : objects) {
        std::size_t digitsBegin = 0;
        while (digitsBegin < object.size() && !PDFScan::isDigit(object[digitsBegin])) ++digitsBegin;
        std::size_t digitsEnd = digitsBegin;
        while (digitsEnd < object.size() && PDFScan::isDigit(object[digitsEnd])) ++digitsEnd;
        std::int64_t number =
            PDFScan::readInteger(std::string_view(object).substr(digitsBegin, digitsEnd - digitsBegin)).value_or(0);
        entries.push_back({number, running + (object.starts_with('\n') ? 1 : 0)});
        running += object.size();
    }
    step(VmLog::Level::trace, [&] { return "S8 xref entries=" + std::to_string(entries.size()); });

    const std::size_t xrefOffset = running;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& l, const Entry& r) { return l.number < r.number; });
    std::string xref = "xref\n0 1\n0000000000 65535 f \n";
    for (const Entry& e : entries) {
        xref += std::to_string(e.number) + " 1\n" + padded10(e.offset) + " 00000 n \n";
    }

    // The new trailer repeats the previous one (ISO 32000-1, 7.5.6), so /Info, /ID and any other
    // document entry survive; only the section's own keys are replaced.
    std::string trailer = "trailer\n<</Size " + std::to_string(size) + " /Root " + std::to_string(root) +
                          " 0 R /Prev " + std::to_string(previous.offset);
    for (const auto& [key, value] : previous.entries) {
        if (describesSection(key, previous.stream)) continue;
        trailer += ' ' + key + ' ' + value;
    }
    trailer += ">>\nstartxref\n" + std::to_string(xrefOffset) + "\n%%EOF\n";
    step(VmLog::Level::trace, [] { return std::string("S9 xref/trailer ok"); });

    const std::size_t total = xrefOffset + xref.size() + trailer.size();
    if (total > largestOutput) refuse(tooLarge);

    Bytes out;
    out.reserve(total);
    out.insert(out.end(), pdf.begin(), pdf.end());
    for (const std::string& object : objects) out.insert(out.end(), object.begin(), object.end());
    out.insert(out.end(), xref.begin(), xref.end());
    out.insert(out.end(), trailer.begin(), trailer.end());

    // Both placeholders are the ones written above, at their known offsets; nothing in the original
    // document (an earlier signature, a look-alike in a string) is ever searched for or touched.
    const std::size_t marker = length + contentsAt;
    const std::size_t h = marker + contentsMarker.size();
    if (textOf(out).substr(marker, contentsMarker.size()) != contentsMarker) refuse(noContents);
    step(VmLog::Level::trace, [] { return std::string("S10 contents marker ok"); });

    const std::size_t a = h - 1;
    const std::size_t b = h + contentsDigits + 1;
    const std::size_t c = out.size() - b;
    const std::size_t byteRangeAt = length + sigPrefix.size();
    if (textOf(out).substr(byteRangeAt, byteRangePlaceholder.size()) != byteRangePlaceholder) refuse(noByteRange);
    const std::string byteRange = "/ByteRange [0 " + padded10(a) + " " + padded10(b) + " " + padded10(c) + " ]";
    std::memcpy(out.data() + byteRangeAt, byteRange.data(), byteRange.size());
    step(VmLog::Level::trace, [] { return std::string("S11 br found"); });
    step(VmLog::Level::trace, [] { return std::string("S12 ranges ok"); });

    const Bytes contentDigest = digestCoveredBytes(out, a, b);
    step(VmLog::Level::debug, [&] { return "    Content digest: " + hexString(contentDigest); });
    step(VmLog::Level::trace, [] { return std::string("S13 building CMS"); });

    const Bytes cms = buildFullCMS(contentDigest, certDER, tsaUnsignedAttr, signingDate, signBlock);
    if (cms.size() * 2 > contentsDigits) refuse(cmsTooLarge);
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < cms.size(); ++i) {
        out[h + 2 * i] = static_cast<std::uint8_t>(digits[cms[i] >> 4]);
        out[h + 2 * i + 1] = static_cast<std::uint8_t>(digits[cms[i] & 0x0F]);
    }
    return out;
}

}  // namespace velmora
