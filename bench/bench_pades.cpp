// Invisible PAdES signing of 1 MB, 20 MB and 100 MB documents and of one with a million small
// objects, with a software key and a time-stamp token made beforehand (openssl ts), side by side
// with the floor for the same file (the document hashed once and written once: `openssl dgst
// -sha256` plus `cp`), with a peer signer (poppler's `pdfsig -add-signature`, the same key in an NSS
// database) and with the peak memory of a child process that reads, signs and writes the file.
//
//   bench_pades [--benchmark_...]          run the benchmarks (needs openssl, cp, pdfsig, certutil, pk12util)
//
// Counters: file_MB; dgst_ms and cp_ms (best of five runs of each tool) and floor_ms (their sum);
// x_floor (signPDF time over the floor; targets: below 2 for 100 MB, below 3 for a million objects);
// pdfsig_ms (best of three); child_ms (read + sign + write in a fresh process); peak_MB (its VmHWM)
// and x_file ((peak - baseline of an idle child) / file size, target below 2.2).
#include "BenchSupport.hpp"
#include "core/VmLog.hpp"

#include <benchmark/benchmark.h>

#include <iostream>

using namespace velmora;
using namespace velmora::benchsupport;

namespace {

// A classic PDF of one page and `count` small dictionaries, each its own object: the layout that
// makes the cross-reference data, not the bytes, the work.
fs::path makeManyObjects(std::size_t count) {
    const fs::path path = material().dir / ("objects-" + std::to_string(count) + ".pdf");
    if (fs::exists(path)) return path;
    ClassicPDF pdf;
    while (pdf.offsets.size() <= count) pdf.object("<</N " + std::to_string(pdf.offsets.size()) + ">>");
    pdf.write(path);
    return path;
}

double bestOf(int runs, const std::vector<std::string>& argv) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) best = std::min(best, runTimed(argv));
    return best;
}

struct ChildReport {
    double seconds = 0;
    double peakMB = 0;
};

ChildReport child(const std::string& mode, const fs::path& file) {
    std::string out;
    ChildReport report;
    report.seconds = runTimed({fs::read_symlink("/proc/self/exe").string(), mode, file.string()}, &out);
    report.peakMB = std::atof(out.c_str()) / 1024.0;
    return report;
}

void BM_SignPDF(benchmark::State& state, const fs::path& file) {
    const Bytes pdf = readFile(file);
    const std::string d = material().dir.string();

    const double dgst = bestOf(5, {"openssl", "dgst", "-sha256", file.string()});
    const double copy = bestOf(5, {"cp", file.string(), d + "/copy.pdf"});
    const double pdfsig = bestOf(3, {"pdfsig", "-nssdir", "sql:" + d + "/nss", "-add-signature", "-nick", "bench",
                                     file.string(), d + "/pdfsig.pdf"});
    fs::remove(d + "/copy.pdf");
    fs::remove(d + "/pdfsig.pdf");
    const ChildReport idle = child("--child-idle", file);
    const ChildReport signing = child("--child-sign", file);

    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        Bytes out = signDocument(pdf);
        total += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(out.data());
    }
    const double perSign = total / static_cast<double>(state.iterations());
    const double fileMB = static_cast<double>(pdf.size()) / (1024.0 * 1024.0);
    state.counters["file_MB"] = fileMB;
    state.counters["dgst_ms"] = dgst * 1000;
    state.counters["cp_ms"] = copy * 1000;
    state.counters["floor_ms"] = (dgst + copy) * 1000;
    state.counters["x_floor"] = perSign / (dgst + copy);
    state.counters["pdfsig_ms"] = pdfsig * 1000;
    state.counters["child_ms"] = signing.seconds * 1000;
    state.counters["peak_MB"] = signing.peakMB;
    state.counters["x_file"] = (signing.peakMB - idle.peakMB) / fileMB;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pdf.size()));
}

}  // namespace

int main(int argc, char** argv) {
    VmLog::setSink({});
    // Child modes: report the peak resident size (KiB) on standard output.
    if (argc == 3 && (std::string(argv[1]) == "--child-sign" || std::string(argv[1]) == "--child-idle")) {
        if (std::string(argv[1]) == "--child-sign") {
            const fs::path file = argv[2];
            const Bytes pdf = readFile(file);
            const Bytes out = signDocument(pdf);
            writeFile(file.string() + ".signed", out);
        } else {
            (void)material();
        }
        std::printf("%ld\n", peakKilobytes());
        return 0;
    }

    for (std::size_t mb : {1, 20, 100}) {
        benchmark::RegisterBenchmark(("BM_SignPDF/" + std::to_string(mb) + "MB").c_str(), BM_SignPDF,
                                     makeDocument(mb << 20))
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
    }
    benchmark::RegisterBenchmark("BM_SignPDF/1M-objects", BM_SignPDF, makeManyObjects(1'000'000))
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
    return runRegisteredBenchmarks(argc, argv);
}
