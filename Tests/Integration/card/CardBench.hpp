// What the card signing tests share: the pcscd bench with the software card's secure half, the
// bench's TSA, and the checks of the PAdES bench on signed documents.
#pragma once

#include "Bench.hpp"
#include "Integration/pades/PadesBench.hpp"
#include "Support/TestSupport.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::cardbench {

inline const std::string kPIN = VELMORA_TEST_CARD_PIN;

inline std::filesystem::path pki(const std::string& file) { return std::filesystem::path(VELMORA_TEST_PKI_DIR) / file; }

inline std::string tsaURL() {
    std::string url = test::readText(pades::stateDir() / "tsa.url");
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    return url;
}

// Time-stamp requests the bench's TSA has received so far.
inline std::size_t tsaRequests() {
    const auto folder = pades::stateDir() / "tsa.requests";
    std::size_t n = 0;
    if (std::filesystem::exists(folder))
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().extension() == ".req") ++n;
    return n;
}

class CardSigningTest : public bench::PcscTest {
protected:
    void SetUp() override {
        bench::PcscTest::SetUp();
        pades::useFixtureTSA();
    }
    int plainCount(const std::string& prefix) const {
        int n = 0;
        for (const auto& c : card0.plainCommands())
            if (c.rfind(prefix, 0) == 0) ++n;
        return n;
    }
};

}  // namespace velmora::cardbench
