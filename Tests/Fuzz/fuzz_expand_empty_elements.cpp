// Arbitrary text through the verifier's canonical-form steps: no crash, namespace completion only
// inserts, and text without "/" loses at most an unfinished tag at its end.
#include "signing/XMLCanonicalization.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace velmora;
namespace c14n = velmora::XMLCanonicalization;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string expanded = c14n::expandEmptyElements(text);
    if (text.find('/') == std::string_view::npos && !text.starts_with(expanded)) std::abort();
    static const std::size_t declarations =
        c14n::namespaceCompletion("<ds:Object>", "ds:Object", {c14n::ds(), c14n::xades()}).size() - 11;
    const std::string completed = c14n::namespaceCompletion(text, "ds:Object", {c14n::ds(), c14n::xades()});
    if (completed.size() != text.size() && completed.size() != text.size() + declarations) std::abort();
    (void)c14n::canonicalFormForVerification(text, "xades:SignedProperties", {c14n::xades(), c14n::ds()});
    return 0;
}
