// Canonical forms of the elements the XAdES signer and verifier digest or sign. The signer writes
// its documents in a compact canonical shape (no white space between tags, attributes in canonical
// order, every text escaped as Canonical XML escapes it), so two text transformations suffice:
// namespace completion (the declarations the element inherits are written into its start tag) and,
// for documents written by others, expansion of empty-element tags. For that shape the result is
// Canonical XML 1.0 of the element as a document subset.
#pragma once

#include "core/Bytes.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velmora::XMLCanonicalization {

struct NamespaceBinding {
    std::string prefix;
    std::string uri;
    bool operator==(const NamespaceBinding&) const = default;
};

inline constexpr std::string_view dsNamespace = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view xadesNamespace = "http://uri.etsi.org/01903/v1.3.2#";
NamespaceBinding ds();
NamespaceBinding xades();

// The declarations of the bindings (sorted by prefix) inserted right after "<" + root in the first
// start tag of the root element; the text unchanged when there is none.
std::string namespaceCompletion(std::string_view element, std::string_view root,
                                std::vector<NamespaceBinding> namespaces);
// namespaceCompletion as UTF-8 bytes, for the signer.
Bytes canonicalForm(std::string_view element, std::string_view root, const std::vector<NamespaceBinding>& namespaces);
// namespaceCompletion followed by expandEmptyElements, for the verifier.
std::string canonicalFormForVerification(std::string_view element, std::string_view root,
                                         const std::vector<NamespaceBinding>& namespaces);
// Every empty-element tag written as a start tag and an end tag; a tag left unfinished at the end
// of the text is dropped.
std::string expandEmptyElements(std::string_view text);

}  // namespace velmora::XMLCanonicalization
