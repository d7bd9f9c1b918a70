/*
 * Puts the static Validator functions behind the MCPDocumentVerifier interface: both overrides
 * forward their arguments and return the reports unchanged. The object has no state, so one
 * instance serves all callers of offline().
 */
#include "VelmoraMCP/MCPDocumentVerifier.hpp"

namespace velmora::mcp {

namespace {

// The library's offline validator.
class OfflineVerifier final : public MCPDocumentVerifier {
public:
    std::vector<Validator::Report> validatePDF(ByteView pdf) const noexcept override {
        return Validator::validatePDF(pdf);
    }
    std::vector<Validator::Report> validateXAdES(
        ByteView xml, const std::map<std::string, Bytes>& referencedFiles) const noexcept override {
        return Validator::validateXAdES(xml, referencedFiles);
    }
};

}  // namespace

std::shared_ptr<const MCPDocumentVerifier> MCPDocumentVerifier::offline() {
    // Created once, on the first call, even when several threads arrive together.
    static const auto verifier = std::make_shared<const OfflineVerifier>();
    return verifier;
}

}  // namespace velmora::mcp
