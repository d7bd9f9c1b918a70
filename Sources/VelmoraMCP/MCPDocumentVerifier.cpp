#include "VelmoraMCP/MCPDocumentVerifier.hpp"

namespace velmora::mcp {

namespace {

// The library does not verify documents yet: every document reads as holding no recognised signature.
class OfflineVerifier final : public MCPDocumentVerifier {
public:
    std::vector<Validator::Report> validatePDF(ByteView) const noexcept override { return {}; }
    std::vector<Validator::Report> validateXAdES(ByteView,
                                                 const std::map<std::string, Bytes>&) const noexcept override {
        return {};
    }
};

}  // namespace

std::shared_ptr<const MCPDocumentVerifier> MCPDocumentVerifier::offline() {
    static const auto verifier = std::make_shared<const OfflineVerifier>();
    return verifier;
}

}  // namespace velmora::mcp
