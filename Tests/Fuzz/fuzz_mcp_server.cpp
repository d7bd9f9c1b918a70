// Lines through the legacy adapter and the server: every line of the input is one frame, on one
// adapter, so the legacy handshake and what follows it are reached. Every reply is one JSON object
// that carries an "id" only when one was accepted; nothing crashes, nothing recurses too deep.
#include "VelmoraMCP/MCPStdioAdapter.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace velmora;
using namespace velmora::mcp;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// One document root with a PDF and an XML file, made once per process.
MCPServer::Roots roots() {
    static const MCPServer::Roots made = [] {
        char pattern[] = "/tmp/fuzz-mcp-XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        check(dir != nullptr);
        std::ofstream(std::string(dir) + "/a.pdf") << "%PDF-1.7\n%%EOF\n";
        std::ofstream(std::string(dir) + "/s.xml") << "<x/>";
        MCPServer::Roots r;
        r["docs"] = std::make_shared<const TrustedRoot>(dir, false);
        return r;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MCPStdioAdapter adapter(std::make_shared<MCPServer>(roots(), nullptr, nullptr));
    std::size_t start = 0;
    while (start <= size) {
        std::size_t end = start;
        while (end < size && data[end] != '\n') ++end;
        const ByteView line(data + start, end - start);
        const auto reply = adapter.handle(line);
        if (reply) {
            const auto parsed = parseBounded(*reply);
            check(parsed && parsed->is_object());
            check((*parsed)["jsonrpc"] == "2.0");
            check(parsed->contains("result") != parsed->contains("error"));
            if (parsed->contains("id")) check(acceptableRequestIdentifier((*parsed)["id"]));
        }
        start = end + 1;
    }
    return 0;
}
