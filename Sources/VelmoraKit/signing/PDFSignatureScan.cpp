/*
 * Reads a PDF from front to back, without its cross-reference table, and reports dictionaries
 * inside indirect objects that hold a /ByteRange of four integers, plus links from a /T title to
 * the object its /V refers to. run looks for "n g obj" and hands over to object, which parses
 * through the mutually recursive value and dictionary. These pass their finds upward in vectors,
 * and object adds them to found_ only once the object has parsed. The parsing methods share the
 * cursor p_, so each relies on where the last one left it. Positions in the results are offsets
 * into the scanned bytes.
 */
#include "signing/PDFSignatureScan.hpp"

#include <algorithm>
#include <string_view>

namespace velmora::PDFSignatureScan {

namespace {

// Nested arrays and dictionaries each add stack frames, so a value deeper than this fails instead
// of using up the stack.
constexpr int maxDepth = 64;

bool isWhite(std::uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
bool isDelimiter(std::uint8_t c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
           c == '%';
}
bool isRegular(std::uint8_t c) { return !isWhite(c) && !isDelimiter(c); }
bool isHexDigit(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Signature entries of one dictionary, collected while it is parsed.
struct Entries {
    std::vector<SignatureDictionary> byteRanges;
    // The span includes both angle brackets, the form decodeHexString expects.
    std::vector<std::pair<Span, bool>> contents;  // hex string, only hex digits and white space
};

// One instance serves one run, since p_ and the result vectors are not reset. Attempts that may be
// repeated another way (byteRange, reference) put p_ back when they fail; the other parsers leave
// it at the damage, so the scan keeps going forward.
class Scanner {
public:
    explicit Scanner(ByteView pdf) : b_(pdf) {}

    Result run() {
        // The last two tokens at the top level, for "n g obj".
        std::optional<std::uint64_t> previous, beforePrevious;
        while (true) {
            skipWhiteAndComments();
            if (p_ >= b_.size()) break;
            const std::size_t start = p_;
            const std::uint8_t c = b_[p_];
            if (isRegular(c)) {
                const std::string_view word = regularRun();
                // In "12 0 obj", 12 moves to beforePrevious when 0 arrives, and object receives
                // 12; the generation must be a number but is not kept. In "12 x 0 obj" the x
                // leaves an empty entry in between, so no object starts.
                if (word == "obj" && previous && beforePrevious) {
                    object(*beforePrevious);
                    previous = beforePrevious = std::nullopt;
                } else {
                    beforePrevious = previous;
                    previous = unsignedNumber(word);
                }
                continue;
            }
            previous = beforePrevious = std::nullopt;
            if (c == '/') {
                name();
            } else if (c == '<' || c == '(' || c == '[') {
                // A trailer dictionary or other value between objects: parsed so that its strings
                // are not read as objects, its entries ignored.
                std::vector<SignatureDictionary> ignored;
                // On failure the scan resumes where parsing stopped; the step to start + 1
                // guarantees progress even if nothing was consumed.
                if (!value(0, ignored) && p_ <= start) p_ = start + 1;
            } else {
                ++p_;
            }
        }
        // dictionary puts its own entry before nested ones, even when a nested /ByteRange stands
        // earlier in the file; sorting restores file order.
        std::stable_sort(found_.begin(), found_.end(), [](const SignatureDictionary& x, const SignatureDictionary& y) {
            return x.byteRangeAt < y.byteRangeAt;
        });
        return {found_, fields_};
    }

private:
    // One indirect object after its "obj" keyword. A value that does not parse leaves the scan where
    // the damage is (never before it, so every byte is looked at a bounded number of times); a stream
    // without an end takes the rest of the file.
    void object(std::uint64_t number) {
        const std::size_t afterKeyword = p_;
        std::vector<SignatureDictionary> pending;
        std::optional<std::size_t> length;
        if (!value(0, pending, &length)) {
            if (p_ < afterKeyword) p_ = afterKeyword;
            return;
        }
        skipWhiteAndComments();
        if (keywordAt("stream")) {
            p_ += 6;
            if (!skipStream(length)) {
                p_ = b_.size();
                return;
            }
            skipWhiteAndComments();
        }
        // Without "endobj" the dictionaries are still reported, with objectEnds false, and p_
        // stays put so that run can read a following "n g obj".
        const bool ends = keywordAt("endobj");
        if (ends) p_ += 6;
        for (auto& d : pending) {
            d.objectEnds = ends;
            // Nested dictionaries get the number of the indirect object around them, having none
            // of their own.
            d.objectNumber = number;
            found_.push_back(d);
        }
    }

    // Stream data after the "stream" keyword: the direct /Length when "endstream" follows it,
    // else up to the next "endstream".
    bool skipStream(const std::optional<std::size_t>& length) {
        // CRLF, LF and a lone CR are accepted, but only once: further line ends already belong to
        // the data.
        if (p_ < b_.size() && b_[p_] == '\r') ++p_;
        if (p_ < b_.size() && b_[p_] == '\n') ++p_;
        const std::size_t data = p_;
        // Comparing with what is left avoids an overflow in data + *length. /Length is tried first
        // because binary data may itself contain "endstream"; a wrong one falls through to the
        // search.
        if (length && *length <= b_.size() - data) {
            std::size_t q = data + *length;
            while (q < b_.size() && isWhite(b_[q])) ++q;
            if (startsWith(q, "endstream")) {
                p_ = q + 9;
                return true;
            }
        }
        static constexpr std::string_view marker = "endstream";
        const auto it =
            std::search(b_.begin() + static_cast<std::ptrdiff_t>(data), b_.end(), marker.begin(), marker.end());
        if (it == b_.end()) return false;
        p_ = static_cast<std::size_t>(it - b_.begin()) + marker.size();
        return true;
    }

    // One value at p_; for a dictionary, its /ByteRange and /Contents entries are recorded.
    // `length` receives a dictionary's direct /Length (for the stream that may follow).
    bool value(int depth, std::vector<SignatureDictionary>& out, std::optional<std::size_t>* length = nullptr) {
        if (depth > maxDepth) return false;
        skipWhiteAndComments();
        if (p_ >= b_.size()) return false;
        const std::uint8_t c = b_[p_];
        if (c == '<' && p_ + 1 < b_.size() && b_[p_ + 1] == '<') return dictionary(depth, out, length);
        if (c == '<') return hexString().has_value();
        if (c == '(') return literalString().has_value();
        if (c == '[') {
            ++p_;
            while (true) {
                skipWhiteAndComments();
                if (p_ >= b_.size()) return false;
                if (b_[p_] == ']') {
                    ++p_;
                    return true;
                }
                // length is not handed on, so a dictionary within an array cannot set the length
                // of the stream.
                if (!value(depth + 1, out)) return false;
            }
        }
        if (c == '/') {
            name();
            return true;
        }
        if (isRegular(c)) {
            // A number, true, false or null; "n g R" is one value, a reference.
            if (unsignedNumber(regularRun())) {
                // Looks ahead for a reference and goes back if there is none. In "[1 0 5]" the
                // third word is not "R", so p_ returns to just after 1, and 0 and 5 are read as
                // values of their own.
                const std::size_t after = p_;
                skipWhiteAndComments();
                if (p_ < b_.size() && isRegular(b_[p_]) && unsignedNumber(regularRun())) {
                    skipWhiteAndComments();
                    if (p_ < b_.size() && isRegular(b_[p_]) && regularRun() == "R") return true;
                }
                p_ = after;
            }
            return true;
        }
        return false;  // ')', '>', ']', '{', '}' where a value should be
    }

    // Finds stay in entries and nested until the closing ">>", so damage before it leaves out
    // untouched. Links are different: a nested dictionary that has already closed has put its own
    // into fields_ by then.
    bool dictionary(int depth, std::vector<SignatureDictionary>& out, std::optional<std::size_t>* length) {
        p_ += 2;
        Entries entries;
        std::vector<SignatureDictionary> nested;
        std::optional<Span> title;
        // Filled when /V is a reference. For another value reference leaves p_ in place, and the
        // last branch parses it.
        std::optional<std::uint64_t> valueObject;
        while (true) {
            skipWhiteAndComments();
            if (p_ >= b_.size()) return false;
            if (b_[p_] == '>') {
                if (p_ + 1 >= b_.size() || b_[p_ + 1] != '>') return false;
                p_ += 2;
                break;
            }
            if (b_[p_] != '/') return false;
            const std::size_t keyAt = p_;
            const std::string_view key = name();
            skipWhiteAndComments();
            if (key == "ByteRange") {
                SignatureDictionary d;
                d.byteRangeAt = keyAt;
                bool counted = false;
                if (!byteRange(d, counted)) {
                    // byteRange has put p_ back, so another kind of value, such as a reference, is
                    // parsed from its start and not recorded.
                    if (!value(depth + 1, nested)) return false;
                } else if (counted) {
                    entries.byteRanges.push_back(d);
                }
            } else if (key == "Contents" && p_ < b_.size() && b_[p_] == '<' &&
                       (p_ + 1 >= b_.size() || b_[p_ + 1] != '<')) {
                const auto hex = hexString();
                if (!hex) return false;
                entries.contents.push_back(*hex);
            } else if (key == "T" && p_ < b_.size() && b_[p_] == '(') {
                title = literalString();
                if (!title) return false;
            } else if (key == "V" && (valueObject = reference())) {
            } else if (key == "Length" && length != nullptr) {
                // value moves past the whole entry, then directLength reads the same bytes again.
                // length is non-null only for the dictionary that is the object's own value, the
                // one a stream can follow.
                const std::size_t before = p_;
                if (!value(depth + 1, nested)) return false;
                *length = directLength(before, p_);
            } else {
                if (!value(depth + 1, nested)) return false;
            }
        }
        // The /Contents belongs to this dictionary only; one given twice is ambiguous.
        for (SignatureDictionary& d : entries.byteRanges) {
            if (entries.contents.size() == 1) {
                d.contents = entries.contents.front().first;
                d.contentsIsHex = entries.contents.front().second;
            }
            out.push_back(d);
        }
        out.insert(out.end(), nested.begin(), nested.end());
        if (title && valueObject) fields_.push_back({*valueObject, *title});
        return true;
    }

    // "[ a b c d ]" of unsigned integers. False (p_ unchanged) when the value is anything else;
    // `counted` when it has that shape, even if a number is too large.
    bool byteRange(SignatureDictionary& d, bool& counted) {
        const std::size_t start = p_;
        if (p_ >= b_.size() || b_[p_] != '[') return false;
        ++p_;
        std::array<std::uint64_t, 4> numbers{};
        // A number beyond 64 bits clears this, but the shape is still checked up to the closing
        // bracket; the dictionary is then reported with byteRange left as constructed.
        bool fits = true;
        for (std::size_t i = 0; i < 4; ++i) {
            skipWhite();
            const std::size_t from = p_;
            while (p_ < b_.size() && b_[p_] >= '0' && b_[p_] <= '9') ++p_;
            if (p_ == from || (p_ < b_.size() && isRegular(b_[p_]))) {
                p_ = start;
                return false;
            }
            std::uint64_t v = 0;
            for (std::size_t k = from; k < p_ && fits; ++k) {
                const std::uint64_t digit = b_[k] - '0';
                if (v > (UINT64_MAX - digit) / 10)
                    fits = false;
                else
                    v = v * 10 + digit;
            }
            numbers[i] = v;
        }
        skipWhite();
        // Exactly four numbers are allowed: "[0 840 960 240 7]" stops at the 7 and is refused.
        if (p_ >= b_.size() || b_[p_] != ']') {
            p_ = start;
            return false;
        }
        ++p_;
        counted = true;
        if (fits) d.byteRange = numbers;
        return true;
    }

    std::optional<std::size_t> directLength(std::size_t from, std::size_t to) const {
        std::size_t q = from;
        while (q < to && isWhite(b_[q])) ++q;
        std::size_t v = 0;
        const std::size_t digits = q;
        for (; q < to && b_[q] >= '0' && b_[q] <= '9'; ++q) {
            if (v > (SIZE_MAX - 9) / 10) return std::nullopt;
            v = v * 10 + static_cast<std::size_t>(b_[q] - '0');
        }
        // The digits must fill the whole value. "512" does; "12 0 R" stops after 12, so an
        // indirect length gives nothing and skipStream searches for the end.
        if (q == digits || q != to) return std::nullopt;
        return v;
    }

    std::optional<std::pair<Span, bool>> hexString() {
        const std::size_t start = p_;
        ++p_;
        bool onlyHex = true;
        while (p_ < b_.size() && b_[p_] != '>') {
            // A wrong byte only clears the flag and parsing goes on to ">", so the caller can tell
            // a malformed string from an unterminated one.
            if (!isHexDigit(b_[p_]) && !isWhite(b_[p_])) onlyHex = false;
            ++p_;
        }
        if (p_ >= b_.size()) return std::nullopt;
        ++p_;
        return std::pair{Span{start, p_}, onlyHex};
    }

    // The bytes between the outer parentheses.
    std::optional<Span> literalString() {
        ++p_;
        const std::size_t from = p_;
        std::size_t open = 1;
        while (p_ < b_.size()) {
            const std::uint8_t c = b_[p_++];
            if (c == '\\') {
                if (p_ < b_.size()) ++p_;
            } else if (c == '(') {
                ++open;
            } else if (c == ')' && --open == 0) {
                // p_ is already past the closing parenthesis, hence p_ - 1. Escapes within the
                // span are not decoded.
                return Span{from, p_ - 1};
            }
        }
        return std::nullopt;
    }

    // "n g R" at p_ (after white space): n, with p_ past it; p_ unchanged otherwise.
    std::optional<std::uint64_t> reference() {
        const std::size_t start = p_;
        skipWhiteAndComments();
        if (p_ < b_.size() && isRegular(b_[p_]))
            if (const auto n = unsignedNumber(regularRun())) {
                skipWhiteAndComments();
                if (p_ < b_.size() && isRegular(b_[p_]) && unsignedNumber(regularRun())) {
                    skipWhiteAndComments();
                    if (p_ < b_.size() && isRegular(b_[p_]) && regularRun() == "R") return n;
                }
            }
        p_ = start;
        return std::nullopt;
    }

    std::string_view name() {
        ++p_;  // '/'
        const std::size_t from = p_;
        while (p_ < b_.size() && isRegular(b_[p_])) ++p_;
        return std::string_view(reinterpret_cast<const char*>(b_.data()) + from, p_ - from);
    }

    std::string_view regularRun() {
        const std::size_t from = p_;
        while (p_ < b_.size() && isRegular(b_[p_])) ++p_;
        return std::string_view(reinterpret_cast<const char*>(b_.data()) + from, p_ - from);
    }

    static std::optional<std::uint64_t> unsignedNumber(std::string_view word) {
        // Nineteen digits always fit, as 9999999999999999999 is below 2^64, so the loop needs no
        // overflow test. A longer run counts as an ordinary word.
        if (word.empty() || word.size() > 19) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : word) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return v;
    }

    void skipWhite() {
        while (p_ < b_.size() && isWhite(b_[p_])) ++p_;
    }

    void skipWhiteAndComments() {
        while (p_ < b_.size()) {
            if (isWhite(b_[p_])) {
                ++p_;
            } else if (b_[p_] == '%') {
                while (p_ < b_.size() && b_[p_] != '\r' && b_[p_] != '\n') ++p_;
            } else {
                break;
            }
        }
    }

    bool startsWith(std::size_t at, std::string_view word) const {
        return at <= b_.size() && b_.size() - at >= word.size() &&
               std::equal(word.begin(), word.end(), b_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // The keyword at p_, ended by white space, a delimiter or the end of the file.
    bool keywordAt(std::string_view word) const {
        if (!startsWith(p_, word)) return false;
        const std::size_t after = p_ + word.size();
        return after == b_.size() || !isRegular(b_[after]);
    }

    ByteView b_;
    // Offset of the next byte to read. It never passes b_.size(), which the subtraction in
    // skipStream relies on.
    std::size_t p_ = 0;
    std::vector<SignatureDictionary> found_;
    std::vector<FieldLink> fields_;
};

}  // namespace

Result scan(ByteView pdf) { return Scanner(pdf).run(); }

std::optional<Bytes> decodeHexString(ByteView string) {
    if (string.size() < 2) return std::nullopt;
    Bytes out;
    // -1 while no first digit is waiting. In "<3082>", 3 waits until 0 completes 3 * 16 + 0 = 48,
    // then 8 and 2 give 130.
    int high = -1;
    // The first and last bytes are dropped as the angle brackets, without a check.
    for (std::uint8_t c : string.subspan(1, string.size() - 2)) {
        if (isWhite(c)) continue;
        const int v = hexDigitValue(static_cast<char>(c));
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    // A digit still waiting means an odd count, which is refused and not padded with a zero; "<>"
    // is refused as well.
    if (high >= 0 || out.empty()) return std::nullopt;
    return out;
}

}  // namespace velmora::PDFSignatureScan
