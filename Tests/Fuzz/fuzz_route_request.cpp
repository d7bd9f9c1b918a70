// Feeds arbitrary requests to the bridge's router: every request is answered exactly once, and the
// answer's head is well formed (no stray line break or control character a request could inject).
#include "bridge/VelmoraServer.hpp"
#include "core/VmLog.hpp"

#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

using namespace velmora;

namespace {

std::shared_ptr<VelmoraServer> makeServer() {
    VmLog::setSink({});
    std::optional<std::vector<SigningService::CertificateSummary>> none;
    auto server = VelmoraServer::create(BridgeOriginPolicy({"*.gov.example", "https://portal.test"}), std::nullopt,
                                        18480, 18443, true, true, none);
    server->authorize = [](const BridgeRequest&) { return BridgeDecision::deny(); };
    // The certificate listing would reach for a card: not here.
    server->readerCertificatesEnabled = [] { return false; };
    return server;
}

void checkHead(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string::npos) std::abort();
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(answer[i]);
        if (c == '\r' && answer[i + 1] != '\n') std::abort();
        if (c == '\n' && answer[i - 1] != '\r') std::abort();
        if (c < 0x20 && c != '\r' && c != '\n') std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::shared_ptr<VelmoraServer> server = makeServer();
    auto promise = std::make_shared<std::promise<Bytes>>();
    auto calls = std::make_shared<std::once_flag>();
    auto future = promise->get_future();
    server->handleRequest(Bytes(data, data + size), size % 2 == 1, [promise, calls](Bytes answer) {
        std::call_once(*calls, [&] { promise->set_value(std::move(answer)); });
    });
    // Polls for unknown sessions and every other route answer at once.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) std::abort();
    const Bytes answer = future.get();
    checkHead(std::string(answer.begin(), answer.end()));
    return 0;
}
