// What the benchmarks share: files, timed child processes, a throw-away PKI with a software signer
// and a time-stamp token made beforehand (openssl), classic PDFs of a chosen size, and the peak
// resident size of a process.
#pragma once

#include "core/Bytes.hpp"
#include "core/DER.hpp"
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
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace velmora::benchsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    Bytes bytes(fs::file_size(path));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

inline void writeFile(const fs::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Runs a program and waits; returns the wall time in seconds. Its output goes to /dev/null unless
// captured into `out`.
inline double runTimed(const std::vector<std::string>& argv, std::string* out = nullptr) {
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
inline constexpr const char* materialVariable = "VELMORA_BENCH_PADES_DIR";

inline Material& material() {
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
inline Bytes softwareSign(ByteView digestInfo) {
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

inline Bytes signDocument(ByteView pdf) {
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
inline fs::path makeDocument(std::size_t size) {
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

// Peak resident size of this process image in KiB. VmHWM belongs to the address space made by exec;
// ru_maxrss would also carry the high-water mark of the parent the child was spawned from.
inline long peakKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Runs the benchmarks registered so far, then removes the bench's folder.
inline int runRegisteredBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(material().dir, ignored);
    return 0;
}

inline long peakKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return -1;
}

}  // namespace velmora::benchsupport
