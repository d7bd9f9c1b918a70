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
#include "core/Bytes.hpp"
#include "core/DER.hpp"
#include "core/VmLog.hpp"
#include "signing/PAdESSigner.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    Bytes bytes(fs::file_size(path));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void writeFile(const fs::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Runs a program and waits; returns the wall time in seconds. Its output goes to /dev/null unless
// captured into `out`.
double runTimed(const std::vector<std::string>& argv, std::string* out = nullptr) {
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out != nullptr) {
        if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    if (out != nullptr) {
        close(pipeFds[1]);
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) out->append(buffer, static_cast<std::size_t>(n));
        close(pipeFds[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    return seconds;
}

// The bench's own throw-away PKI: a signer certificate and a time-stamping unit, made by openssl.
struct Material {
    fs::path dir;
    Bytes certificate;
    Bytes timeStampAttribute;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

// The child processes share the parent's folder (named in this variable) instead of making their own.
constexpr const char* materialVariable = "VELMORA_BENCH_PADES_DIR";

Material& material() {
    static Material m = [] {
        Material made;
        const char* shared = std::getenv(materialVariable);
        made.dir = shared != nullptr ? fs::path(shared)
                                     : fs::temp_directory_path() / ("velmora-bench-pades-" + std::to_string(getpid()));
        fs::create_directories(made.dir);
        const std::string d = made.dir.string();
        if (shared == nullptr) {
            runTimed({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Bench Signer", "-days",
                      "2", "-keyout", d + "/signer.key", "-outform", "DER", "-out", d + "/signer.der"});
            runTimed({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Bench TSA", "-days",
                      "2", "-addext", "extendedKeyUsage=critical,timeStamping", "-keyout", d + "/tsa.key", "-out",
                      d + "/tsa.pem"});
            std::ofstream(made.dir / "tsa.cnf") << "[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\nserial = " << d
                                                << "/serial\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                                                   "digests = sha256\nordering = no\ness_cert_id_alg = sha256\n";
            std::ofstream(made.dir / "serial") << "01\n";
            std::ofstream(made.dir / "imprint.bin") << "made before the signature";
            runTimed({"openssl", "ts", "-query", "-data", d + "/imprint.bin", "-sha256", "-cert", "-no_nonce", "-out",
                      d + "/query.tsq"});
            runTimed({"openssl", "ts", "-reply", "-config", d + "/tsa.cnf", "-queryfile", d + "/query.tsq", "-inkey",
                      d + "/tsa.key", "-signer", d + "/tsa.pem", "-token_out", "-out", d + "/token.der"});
            // The same key for poppler's signer, in a private NSS database.
            runTimed({"openssl", "x509", "-inform", "DER", "-in", d + "/signer.der", "-out", d + "/signer.pem"});
            runTimed({"openssl", "pkcs12", "-export", "-inkey", d + "/signer.key", "-in", d + "/signer.pem", "-name",
                      "bench", "-passout", "pass:bench", "-out", d + "/signer.p12"});
            fs::create_directories(made.dir / "nss");
            runTimed({"certutil", "-N", "-d", "sql:" + d + "/nss", "--empty-password"});
            runTimed({"pk12util", "-i", d + "/signer.p12", "-d", "sql:" + d + "/nss", "-W", "bench"});
            ::setenv(materialVariable, d.c_str(), 1);
        }
        made.certificate = readFile(made.dir / "signer.der");
        // SEQUENCE { id-aa-timeStampToken, SET { token } }
        const Bytes oid = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E};
        Bytes content = oid;
        append(content, DER::encodeTLV(0x31, readFile(made.dir / "token.der")));
        made.timeStampAttribute = DER::encodeTLV(0x30, content);
        FILE* keyFile = std::fopen((made.dir / "signer.key").c_str(), "r");
        made.key.reset(PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr));
        std::fclose(keyFile);
        if (!made.key) throw std::runtime_error("cannot read the bench key");
        return made;
    }();
    return m;
}

// RSA PKCS#1 v1.5 over the DigestInfo as given, as the card does.
Bytes softwareSign(ByteView digestInfo) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(material().key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, digestInfo.data(), digestInfo.size()) <= 0)
        throw std::runtime_error("sign init");
    Bytes signature(length);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digestInfo.data(), digestInfo.size()) <= 0)
        throw std::runtime_error("sign");
    signature.resize(length);
    return signature;
}

Bytes signDocument(ByteView pdf) {
    return PAdESSigner().signPDF(pdf, material().certificate, material().timeStampAttribute, std::nullopt,
                                 softwareSign);
}

// A classic one-page PDF built object by object, then written with its table and trailer.
struct ClassicPDF {
    std::string text = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets = {0};

    ClassicPDF() {
        object("<</Type/Catalog/Pages 2 0 R>>");
        object("<</Type/Pages/Kids[3 0 R]/Count 1>>");
        object("<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>");
    }
    void object(const std::string& body) {
        offsets.push_back(text.size());
        text += std::to_string(offsets.size() - 1) + " 0 obj\n" + body + "\nendobj\n";
    }
    void write(const fs::path& path) {
        const std::size_t xref = text.size();
        text += "xref\n0 " + std::to_string(offsets.size()) + "\n0000000000 65535 f \n";
        for (std::size_t i = 1; i < offsets.size(); ++i) {
            char entry[32];
            std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offsets[i]);
            text += entry;
        }
        text += "trailer\n<</Size " + std::to_string(offsets.size()) + " /Root 1 0 R>>\nstartxref\n" +
                std::to_string(xref) + "\n%%EOF\n";
        writeFile(path, bytesOf(text));
    }
};

// A classic PDF of about `size` bytes: one page and uncompressed 64 KiB streams of random bytes,
// the way scanned or image-heavy documents are laid out.
fs::path makeDocument(std::size_t size) {
    const fs::path path = material().dir / ("doc-" + std::to_string(size) + ".pdf");
    if (fs::exists(path)) return path;
    std::mt19937_64 random(size);
    ClassicPDF pdf;
    constexpr std::size_t largestChunk = 64 * 1024;
    const std::size_t tableRoom = 512 + 40 * (size / largestChunk + 8);  // object headers and the table
    std::string data;
    while (pdf.text.size() + tableRoom < size) {
        const std::size_t chunk = std::min(largestChunk, size - tableRoom - pdf.text.size()) & ~std::size_t{7};
        data.resize(chunk);
        for (std::size_t i = 0; i < chunk; i += 8) {
            const std::uint64_t r = random();
            std::memcpy(data.data() + i, &r, 8);
        }
        pdf.object("<</Length " + std::to_string(chunk) + ">>\nstream\n" + data + "\nendstream");
        if (chunk < largestChunk) break;
    }
    pdf.write(path);
    return path;
}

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

// Peak resident size of this process image in KiB. VmHWM belongs to the address space made by exec;
// ru_maxrss would also carry the high-water mark of the parent the child was spawned from.
long peakKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return -1;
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
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(material().dir, ignored);
    return 0;
}
