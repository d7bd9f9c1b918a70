// orlenda-mcp: the agent-protocol server on standard input and output.
#include "Options.hpp"
#include "StdioLoop.hpp"

#include "VelmoraMCP/MCPStdioAdapter.hpp"
#include "core/SocketIO.hpp"
#include "core/VmLog.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

namespace {

[[noreturn]] void configurationError() {
    static constexpr std::string_view text = "error: invalid or inaccessible trusted MCP configuration.\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    ::_exit(1);
}

// A reply that cannot be written must fail as a write, not kill us before the broker is told.
// The watchdog's signal keeps its default action and reaches every thread, whatever we inherited.
void signals() {
    velmora::ignoreSIGPIPEOnce();
    ::signal(SIGALRM, SIG_DFL);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    signals();
    velmora::VmLog::setSink({});
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    orlenda_mcp::Configuration configuration;
    try {
        configuration = orlenda_mcp::readOptions(std::move(arguments));
    } catch (...) {
        configurationError();
    }

    auto server = std::make_shared<velmora::mcp::MCPServer>(
        std::move(configuration.roots), std::move(configuration.broker), std::move(configuration.unattended));
    auto adapter = std::make_shared<velmora::mcp::MCPStdioAdapter>(server);
    orlenda_mcp::StdioLoop loop({
        .handle = [adapter](velmora::ByteView line) { return adapter->handle(line); },
        .disconnect = [adapter] { adapter->disconnect(); },
        .watchdog = {},
    });
    // No destructor runs after the last write: the queue's thread is still joinable.
    ::_exit(loop.run());
}
