// Offline XAdES verification of documents with many signed files, enveloped and detached, signed with
// a throw-away software key: the time per reference must stay flat as the count grows (a page or an
// agent chooses the document, so no find may start again at the top for each reference).
//
//   bench_xades [--benchmark_...]          run the benchmarks (the shared bench PKI: openssl, certutil)
//
// Counters: references; doc_MB (the document's size); per_ref (verification time per reference in
// seconds; target: within 2x between 1,000 and 40,000 references).
#include "BenchSupport.hpp"
#include "core/Bytes.hpp"
#include "core/VmLog.hpp"
#include "signing/DigestAlgorithm.hpp"
#include "signing/Validator.hpp"
#include "signing/XAdESSigner.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velmora;
using benchsupport::material;
using benchsupport::softwareSign;
namespace fs = std::filesystem;

namespace {

struct Signed {
    Bytes xml;
    std::map<std::string, Bytes> files;
};

// A BES document over `count` small files, made once per shape.
const Signed& document(XAdESSigner::SigType type, std::size_t count) {
    static std::map<std::pair<int, std::size_t>, Signed> made;
    const auto key = std::make_pair(static_cast<int>(type), count);
    if (const auto found = made.find(key); found != made.end()) return found->second;
    const fs::path folder = material().dir / ("files-" + std::to_string(count));
    fs::create_directories(folder);
    std::vector<fs::path> paths;
    Signed s;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "file-" + std::to_string(i) + ".txt";
        const std::string content = "signed file number " + std::to_string(i) + " of the bench\n";
        std::ofstream(folder / name, std::ios::binary) << content;
        paths.push_back(folder / name);
        s.files[name] = bytesOf(content);
    }
    s.xml = XAdESSigner().sign(
        paths, XAdESSigner::Format::bes, type, DigestAlgorithm::sha256, material().certificate, {},
        [](ByteView signedInfo) { return softwareSign(digestInfo(DigestAlgorithm::sha256, signedInfo)); },
        [](ByteView) -> Bytes { throw std::logic_error("BES asks no time-stamp"); },
        [](const std::optional<Bytes>&, ByteView) -> std::optional<Bytes> { return std::nullopt; });
    if (type == XAdESSigner::SigType::enveloping) s.files.clear();
    return made.emplace(key, std::move(s)).first->second;
}

void verifyMany(benchmark::State& state, XAdESSigner::SigType type) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const Signed& s = document(type, count);
    for (auto _ : state) {
        const auto reports = Validator::validateXAdES(s.xml, s.files);
        if (reports.size() != 1 || !reports[0].contentIntact || !reports[0].signatureValid) {
            state.SkipWithError("the bench document does not verify");
            return;
        }
        benchmark::DoNotOptimize(reports);
    }
    state.counters["references"] = static_cast<double>(count);
    state.counters["doc_MB"] = static_cast<double>(s.xml.size()) / 1e6;
    state.counters["per_ref"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_VerifyEnveloped(benchmark::State& state) { verifyMany(state, XAdESSigner::SigType::enveloping); }
void BM_VerifyDetached(benchmark::State& state) { verifyMany(state, XAdESSigner::SigType::detached); }

}  // namespace

BENCHMARK(BM_VerifyEnveloped)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyDetached)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    VmLog::setSink({});
    return benchsupport::runRegisteredBenchmarks(argc, argv);
}
