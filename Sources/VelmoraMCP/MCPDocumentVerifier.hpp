// The one seam between the agent server and the offline validator, so the verdict and limit rules
// can be driven by chosen reports.
#pragma once

#include "core/Bytes.hpp"
#include "signing/Validator.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::mcp {

class MCPDocumentVerifier {
public:
    virtual ~MCPDocumentVerifier() = default;
    // One report per signature; empty when there is none. Never throw.
    virtual std::vector<Validator::Report> validatePDF(ByteView pdf) const noexcept = 0;
    virtual std::vector<Validator::Report> validateXAdES(
        ByteView xml, const std::map<std::string, Bytes>& referencedFiles) const noexcept = 0;

    // The library's offline validator.
    static std::shared_ptr<const MCPDocumentVerifier> offline();
};

}  // namespace velmora::mcp
