// Peak memory of orlenda-mcp while it stages an 8 MiB PDF for approval and while it verifies a
// signed 8 MiB PDF: a fresh server per run, its VmHWM read after a ping (idle) and after the call.
//
//   bench_mcp_memory [--benchmark_...]     (needs openssl for the bench's throw-away PKI)
//
// Counters: document_MB; idle_MB and peak_MB (the server's VmHWM before and after the call);
// x_document ((peak - idle) / document size, target below 6).
#include "BenchSupport.hpp"
#include "core/VmLog.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

using namespace velmora;
using namespace velmora::benchsupport;
using nlohmann::json;

namespace {

// Each measuring pass starts a new server, pings it for an idle reading, sends one tool call, and
// takes the growth of the process's peak resident size as the cost of that call. Layout prepares
// the documents and spool first, since the server gets both folders as start arguments. Server
// owns the process and its two pipe ends, and ends the process when a pass leaves scope. The
// counters carry the result; the benchmark's own time also covers starting and stopping the
// server.
constexpr std::size_t documentBytes = 8u << 20;

// The server on pipes: one request line in, one reply line out.
class Server {
public:
    explicit Server(const std::vector<std::string>& arguments) {
        int in[2], out[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child. If the child inherited in[1],
        // its standard input would never reach end of file. The dup2 copies on 0 and 1 stay open
        // across exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv = {ORLENDA_MCP_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("cannot start orlenda-mcp");
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    // Input is closed before the wait because end of file is the only stop signal sent; waiting
    // first could block both sides for good.
    ~Server() {
        ::close(input_);
        int status = 0;
        waitpid(pid_, &status, 0);
        ::close(output_);
    }
    // Sends one request and blocks for its reply. Ids count up from 1 per server, so the ping is 1
    // and the tool call 2, but the reply's id is not compared: callers must keep to one request at
    // a time.
    json call(const std::string& method, json params) {
        params["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                           {"io.modelcontextprotocol/clientCapabilities", json::object()}};
        const std::string line =
            json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write");
        std::string reply;
        char chunk[4096];
        // A read may return part of a line, so chunks are joined until the last byte is a newline.
        // End of file or a read error before that throws.
        while (reply.empty() || reply.back() != '\n') {
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("no reply");
            reply.append(chunk, static_cast<std::size_t>(n));
        }
        return json::parse(reply);
    }
    double peakMB() const { return static_cast<double>(peakKilobytes(pid_)) / 1024.0; }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    int id_ = 0;
};

void makePrivate(const fs::path& path) {
    // create_directories applies the umask and leaves an existing folder's mode alone, so the mode
    // is set separately.
    fs::create_directories(path);
    ::chmod(path.c_str(), 0700);
}

// A document folder with the unsigned and the signed 8 MiB PDF, and an approval spool.
struct Layout {
    // Declared before docs and spool, whose initializers use it.
    fs::path base = material().dir / "mcp";
    fs::path docs = base / "docs", spool = base / "spool";
    Layout() {
        fs::create_directories(docs);
        for (const fs::path& p : {spool, spool / "requests", spool / "responses", spool / "outputs"}) makePrivate(p);
        // signed.pdf is written last, so finding it means unsigned.pdf was made too and the second
        // benchmark can reuse both.
        if (!fs::exists(docs / "signed.pdf")) {
            fs::copy_file(makeDocument(documentBytes - 64 * 1024), docs / "unsigned.pdf");
            const Bytes signedPDF = signDocument(readFile(docs / "unsigned.pdf"));
            writeFile(docs / "signed.pdf", signedPDF);
        }
    }
};

void measure(benchmark::State& state, const std::string& tool, const std::string& document) {
    Layout layout;
    const std::size_t size = fs::file_size(layout.docs / document);
    double idle = 0, peak = 0, seconds = 0;
    for (auto _ : state) {
        // Requests staged by an earlier pass are cleared so that every server starts with an empty
        // queue.
        for (const auto& entry : fs::directory_iterator(layout.spool / "requests")) fs::remove(entry.path());
        Server server({"--root", "docs=" + layout.docs.string(), "--broker-directory", layout.spool.string()});
        server.call("ping", json::object());
        // VmHWM never falls during a process's life, so idle must be read before the call, and a
        // reused server would hide the growth of later passes.
        idle = server.peakMB();
        json arguments = {{"input", {{"rootId", "docs"}, {"relativePath", document}}}};
        if (tool == "prepare_signing") arguments["format"] = "PAdES-T";
        const auto start = Clock::now();
        const json reply = server.call("tools/call", {{"name", tool}, {"arguments", arguments}});
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (reply["result"]["isError"] != false) throw std::runtime_error("the call failed: " + reply.dump());
        peak = server.peakMB();
    }
    const double documentMB = static_cast<double>(size) / (1024.0 * 1024.0);
    state.counters["document_MB"] = documentMB;
    state.counters["idle_MB"] = idle;
    state.counters["peak_MB"] = peak;
    // Idle and peak come from the last pass, while call_ms averages all of them. With idle 12,
    // peak 44 and an 8 MB document this gives 4.
    state.counters["x_document"] = (peak - idle) / documentMB;
    state.counters["call_ms"] = seconds * 1000 / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    VmLog::setSink({});
    // With SIGPIPE ignored, writing to a server that has exited fails in call() and throws instead
    // of killing the benchmark.
    signal(SIGPIPE, SIG_IGN);
    benchmark::RegisterBenchmark("BM_MCP/stage_8MiB", measure, "prepare_signing", "unsigned.pdf")
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("BM_MCP/verify_signed_8MiB", measure, "verify_document", "signed.pdf")
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    return runRegisteredBenchmarks(argc, argv);
}
