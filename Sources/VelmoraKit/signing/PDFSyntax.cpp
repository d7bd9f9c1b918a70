/*
 * Parses PDF values on top of the tokenizer and returns them as views into the caller's text,
 * which must outlive them. The extent of a value is found by matching nested brackets;
 * dictionaries and arrays are split by repeating that step and continuing where the last span
 * ended. Names, strings, integers and references are decoded from such spans in a separate step.
 * Failure is an empty optional, and no state is kept between calls.
 */
#include "signing/PDFSyntax.hpp"

#include "core/TextEncoding.hpp"
#include "signing/PDFScan.hpp"

#include <unordered_set>

namespace velmora::PDFSyntax {

namespace {

// A token with its offsets in the scanned text; end is where the scan for the next token
// continues.
struct Token {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view text;
};

std::optional<Token> tokenAt(std::string_view text, std::size_t pos) {
    auto t = PDFScan::nextToken(text, pos);
    if (!t) return std::nullopt;
    return Token{t->first, t->second, text.substr(t->first, t->second - t->first)};
}

bool allDigits(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        if (!PDFScan::isDigit(c)) return false;
    }
    return true;
}

// A literal string token that the tokenizer ended at its balancing ")" rather than at the end of
// the text.
bool closedLiteral(std::string_view t) {
    int depth = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '\\') {
            // The character after a backslash is skipped, so an escaped parenthesis does not
            // change the depth.
            ++i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return i + 1 == t.size();
        }
    }
    return false;
}

// Strings are the tokens that can run out of text before their closing mark; other tokens pass as
// they are. "<<" is left out because it opens a dictionary, not a hexadecimal string.
bool closedToken(std::string_view t) {
    if (t.starts_with('(')) return closedLiteral(t);
    if (t.starts_with('<') && t != "<<") return t.size() >= 2 && t.ends_with('>');
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Ref::text() const { return std::to_string(number) + " " + std::to_string(generation) + " R"; }

std::optional<std::string_view> valueAt(std::string_view text, std::size_t pos) {
    auto first = tokenAt(text, pos);
    if (!first) return std::nullopt;
    const std::string_view t = first->text;
    if (t == "<<" || t == "[") {
        // Nested containers must close in order: "]" never ends a dictionary.
        std::vector<bool> dictionaries{t == "<<"};
        std::size_t at = first->end;
        // The stack holds one flag per open container, true for a dictionary, so deep nesting
        // costs heap and not call stack. "<< /K [1 2] >>" pushes true, then false, pops at "]" and
        // ends at ">>".
        while (!dictionaries.empty()) {
            auto next = tokenAt(text, at);
            if (!next || !closedToken(next->text)) return std::nullopt;
            if (next->text == "<<" || next->text == "[") {
                dictionaries.push_back(next->text == "<<");
            } else if (next->text == ">>" || next->text == "]") {
                if (dictionaries.back() != (next->text == ">>")) return std::nullopt;
                dictionaries.pop_back();
            }
            at = next->end;
        }
        return text.substr(first->begin, at - first->begin);
    }
    if (t == ">>" || t == "]" || t == ">" || t == ")" || t == "{" || t == "}") return std::nullopt;
    if (!closedToken(t)) return std::nullopt;
    // A number may begin a reference, which takes two more tokens to tell. "12 0 R" comes back
    // whole, while in "[12 0 5]" the value is just "12" and the next call starts at "0".
    if (allDigits(t)) {
        auto generation = tokenAt(text, first->end);
        if (generation && allDigits(generation->text)) {
            auto keyword = tokenAt(text, generation->end);
            if (keyword && keyword->text == "R") return text.substr(first->begin, keyword->end - first->begin);
        }
    }
    return t;
}

// Returns the first match. A dictionary built by dictionary() holds no second one, since equal
// decoded keys are refused there.
std::optional<std::string_view> Dictionary::get(std::string_view key) const {
    for (const Entry& e : entries) {
        if (e.key == key) return e.value;
    }
    return std::nullopt;
}

std::optional<Dictionary> dictionary(std::string_view text) {
    auto open = tokenAt(text, 0);
    if (!open || open->text != "<<") return std::nullopt;
    Dictionary d;
    std::unordered_set<std::string> keys;
    std::size_t at = open->end;
    while (true) {
        auto key = tokenAt(text, at);
        if (!key) return std::nullopt;
        if (key->text == ">>") {
            at = key->end;
            break;
        }
        auto decoded = name(key->text);
        if (!decoded || !keys.insert(*decoded).second) return std::nullopt;
        auto value = valueAt(text, key->end);
        if (!value) return std::nullopt;
        d.entries.push_back({std::move(*decoded), key->text, *value});
        // The value is a view into the same text, so its end pointer converts back to the offset
        // where the next key is looked for.
        at = static_cast<std::size_t>(value->data() + value->size() - text.data());
    }
    // A token after the closing ">>" means the text holds more than one value, and the whole is
    // refused.
    if (tokenAt(text, at)) return std::nullopt;
    d.text = text.substr(open->begin, at - open->begin);
    return d;
}

std::optional<std::vector<std::string_view>> array(std::string_view value) {
    auto open = tokenAt(value, 0);
    if (!open || open->text != "[") return std::nullopt;
    std::vector<std::string_view> out;
    std::size_t at = open->end;
    while (true) {
        auto next = tokenAt(value, at);
        if (!next) return std::nullopt;
        if (next->text == "]") {
            if (tokenAt(value, next->end)) return std::nullopt;
            return out;
        }
        // Parsing starts again at "at", not after "next": that token was read just to see whether
        // the array closes.
        auto element = valueAt(value, at);
        if (!element) return std::nullopt;
        out.push_back(*element);
        at = static_cast<std::size_t>(element->data() + element->size() - value.data());
    }
}

std::optional<std::string> name(std::string_view value) {
    if (value.size() < 1 || value[0] != '/') return std::nullopt;
    std::string out = "/";
    for (std::size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '#') {
            // A regular token ends at white space and delimiters; anything else is not one name.
            if (PDFScan::isSpace(c) || c == '/' || c == '[' || c == ']' || c == '<' || c == '>' || c == '(' ||
                c == ')' || c == '{' || c == '}' || c == '%')
                return std::nullopt;
            out.push_back(c);
            continue;
        }
        // Both digits must lie inside the value: "/A#4" has its "#" at index 2 and size 4, so it
        // gives nothing. In "/Acro#46orm" the digits 4 and 6 make 4 * 16 + 6 = 70, the letter F.
        if (i + 2 >= value.size()) return std::nullopt;
        const int high = hexDigit(value[i + 1]);
        const int low = hexDigit(value[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::optional<std::string> string(std::string_view value) {
    if (value.size() >= 2 && value.front() == '<' && value.back() == '>' && value != "<<") {
        std::string out;
        int pending = -1;
        for (std::size_t i = 1; i + 1 < value.size(); ++i) {
            if (PDFScan::isSpace(value[i])) continue;
            const int d = hexDigit(value[i]);
            if (d < 0) return std::nullopt;
            if (pending < 0) {
                pending = d;
            } else {
                out.push_back(static_cast<char>(pending * 16 + d));
                pending = -1;
            }
        }
        // An odd last digit counts as if a 0 followed it: "<414>" gives the bytes 0x41 and 0x40.
        if (pending >= 0) out.push_back(static_cast<char>(pending * 16));
        return out;
    }
    if (value.empty() || value.front() != '(' || !closedLiteral(value)) return std::nullopt;
    std::string out;
    // closedLiteral has confirmed both outer parentheses, so the size is at least 2 and the
    // subtraction cannot wrap.
    const std::string_view body = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '\r') {
            // An end of line in a string reads as one line feed.
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
            out.push_back('\n');
            continue;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= body.size()) break;
        c = body[i];
        switch (c) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            // A backslash before an end of line continues the string and adds nothing; CR LF
            // counts as one end of line.
            case '\r':
                if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
                break;
            case '\n': break;
            default:
                if (c >= '0' && c <= '7') {
                    int code = c - '0';
                    // At most three octal digits belong to one escape: "\0533" reads as code 43, a
                    // plus sign, followed by the character 3.
                    for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k) {
                        code = code * 8 + (body[++i] - '0');
                    }
                    // Three digits can exceed a byte, and the high bits are dropped: "\501" is
                    // 321, which becomes 65.
                    out.push_back(static_cast<char>(code & 0xFF));
                } else {
                    out.push_back(c);  // \( \) \\ and an unknown escape: the character itself
                }
        }
    }
    return out;
}

std::optional<std::string> textString(std::string_view value) {
    auto bytes = string(value);
    if (!bytes) return std::nullopt;
    const std::string_view b = *bytes;
    // The byte-order marks are looked for in the decoded bytes, so it makes no difference whether
    // the string was written as a literal or in hexadecimal.
    if (b.starts_with("\xFE\xFF")) return text::utf16BigEndian(bytesOf(b.substr(2)));
    if (b.starts_with("\xEF\xBB\xBF")) return std::string(b.substr(3));
    return text::latin1(bytesOf(b));
}

std::optional<std::int64_t> integer(std::string_view value) { return PDFScan::readInteger(value); }

std::optional<Ref> reference(std::string_view value) {
    auto n = tokenAt(value, 0);
    if (!n || !allDigits(n->text)) return std::nullopt;
    auto g = tokenAt(value, n->end);
    if (!g || !allDigits(g->text)) return std::nullopt;
    auto r = tokenAt(value, g->end);
    // The token after R must be missing, otherwise a longer span that merely begins with a
    // reference would pass as one.
    if (!r || r->text != "R" || tokenAt(value, r->end)) return std::nullopt;
    auto number = PDFScan::readInteger(n->text);
    auto generation = PDFScan::readInteger(g->text);
    // allDigits has already ruled out signs, so the generation needs an upper bound alone. N is
    // not held to largestObjectNumber here.
    if (!number || *number <= 0 || !generation || *generation > largestGeneration) return std::nullopt;
    return Ref{*number, static_cast<std::uint32_t>(*generation)};
}

}  // namespace velmora::PDFSyntax
