#include "VelmoraMCP/MCPDocumentVerifier.hpp"

namespace velmora::mcp {

namespace {

// The library's validator. It does not verify XAdES yet: an XML document reads as holding no
// recognised signature.
class OfflineVerifier final : public MCPDocumentVerifier {
public:
    std::vector<Validator::Report> validatePDF(ByteView pdf) const noexcept override {
        return Validator::validatePDF(pdf);
    }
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
