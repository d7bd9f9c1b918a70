/*
 * Turns an element cut out of a signature document into the text that is digested or signed, by
 * editing the string directly without building an XML tree. Both public forms go through
 * namespaceCompletion; the verifier's form then passes that result to expandEmptyElements. The
 * functions share no state and do not check that their input is well formed.
 */
#include "signing/XMLCanonicalization.hpp"

#include <algorithm>

namespace velmora::XMLCanonicalization {

NamespaceBinding ds() { return {"ds", std::string(dsNamespace)}; }
NamespaceBinding xades() { return {"xades", std::string(xadesNamespace)}; }

std::string namespaceCompletion(std::string_view element, std::string_view root,
                                std::vector<NamespaceBinding> namespaces) {
    // Canonical XML lists namespace declarations by prefix, so ds must come before xades whatever
    // order the caller used. The sort works on the by-value copy, and repeated prefixes are kept,
    // not merged.
    std::stable_sort(namespaces.begin(), namespaces.end(),
                     [](const NamespaceBinding& a, const NamespaceBinding& b) { return a.prefix < b.prefix; });
    std::string declarations;
    for (const auto& n : namespaces) {
        declarations += " xmlns:";
        declarations += n.prefix;
        declarations += "=\"";
        // The URI is written as it stands, so it must hold no character that needs escaping in an
        // attribute.
        declarations += n.uri;
        declarations += '"';
    }
    std::string open = "<";
    open += root;
    // The character after the name is part of the search, so that root ds:Object does not match a
    // longer name such as ds:ObjectIdentifier.
    std::size_t at = element.find(open + " ");
    if (at == std::string_view::npos) at = element.find(open + ">");
    std::string out(element);
    // Inserting right behind the name puts the declarations ahead of the attributes, as canonical
    // order demands.
    if (at != std::string_view::npos) out.insert(at + open.size(), declarations);
    return out;
}

Bytes canonicalForm(std::string_view element, std::string_view root, const std::vector<NamespaceBinding>& namespaces) {
    return bytesOf(namespaceCompletion(element, root, namespaces));
}

std::string canonicalFormForVerification(std::string_view element, std::string_view root,
                                         const std::vector<NamespaceBinding>& namespaces) {
    return expandEmptyElements(namespaceCompletion(element, root, namespaces));
}

std::string expandEmptyElements(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // End tags, processing instructions, comments and character data are copied one character
        // at a time; only a start tag is examined as a whole.
        const bool startTag =
            c == '<' && i + 1 < text.size() && text[i + 1] != '/' && text[i + 1] != '?' && text[i + 1] != '!';
        if (!startTag) {
            out.push_back(c);
            ++i;
            continue;
        }
        const std::size_t nameEnd = text.find_first_of(" >/", i + 1);
        if (nameEnd == std::string_view::npos) return out;  // unfinished tag
        bool quoted = false;
        std::size_t close = nameEnd;
        for (; close < text.size(); ++close) {
            // A closing bracket inside a double-quoted value does not end the tag. Single quotes
            // are not tracked.
            if (text[close] == '"') quoted = !quoted;
            if (text[close] == '>' && !quoted) break;
        }
        if (close == text.size()) return out;
        const std::string_view tag = text.substr(i, close + 1 - i);
        if (tag.size() >= 2 && tag.ends_with("/>")) {
            out.append(tag.substr(0, tag.size() - 2));
            out.append("></");
            // The end tag repeats only the name, without attributes: an empty ds:Transform with an
            // Algorithm attribute keeps it in the start tag and is closed by a bare ds:Transform.
            out.append(text.substr(i + 1, nameEnd - i - 1));
            out.push_back('>');
        } else {
            out.append(tag);
        }
        i = close + 1;
    }
    return out;
}

}  // namespace velmora::XMLCanonicalization
