// Feeds arbitrary bytes to the bridge's HTTP readers and the origin policy: they never read out of
// bounds, a declared length is never negative, and an admitted origin is printable ASCII.
#include "bridge/BridgeOriginPolicy.hpp"
#include "bridge/HTTPWire.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    const std::string text = httpText(bytes);
    if (const auto length = httpContentLength(text); length && *length < 0) std::abort();
    (void)httpRequestComplete(bytes);
    for (const char* name : {"origin", "host", "content-length", ""}) (void)httpHeaderValue(text, name);
    for (const auto& [key, value] : queryParameters(text))
        if (key.empty()) std::abort();
    (void)xmlElementText(bytes, "a");
    for (const auto& found : xmlElementTexts(bytes, "a"))
        if (found.find('<') != std::string::npos) std::abort();
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_discarded() && json.is_object()) (void)certificateFromJSON(json);

    static const BridgeOriginPolicy policy({"*.gov.example", "https://portal.test", "http://lo?cal.test"});
    if (policy.allows(std::string_view(text), std::nullopt))
        for (unsigned char c : text)
            if (c < 0x20 || c >= 0x7F) std::abort();
    (void)BridgeOriginPolicy::fromPropertiesText(text).allows(std::string_view("https://a.gov.example"), std::nullopt);
    return 0;
}
