// The loopback trust-service peers as the tests see them: base URLs, answer modes and request logs
// in the state folder of the CTest fixtures, and the test PKI they serve.
#pragma once

#include "Support/TestSupport.hpp"
#include "core/Bytes.hpp"
#include "signing/TrustServices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::trust {

inline std::filesystem::path stateDir() { return VELMORA_TRUST_STATE_DIR; }
inline std::filesystem::path pki(const std::string& file) { return std::filesystem::path(VELMORA_TEST_PKI_DIR) / file; }

inline std::string trimmedText(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// "http://127.0.0.1:PORT/" of a running peer.
inline std::string baseURL(const std::string& peer) {
    return trimmedText(test::readText(stateDir() / (peer + ".url")));
}

inline std::vector<std::string> trustctl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/python3", test::fixture("trust/trustctl.py").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

inline void setMode(const std::string& peer, const std::string& mode, const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments = {"mode", "--state", stateDir().string(), peer, mode};
    arguments.insert(arguments.end(), options.begin(), options.end());
    test::runChecked(trustctl(arguments));
}

// Numbered entries of a peer's request log.
inline std::vector<std::filesystem::path> logged(const std::string& peer, const std::string& extension) {
    std::vector<std::filesystem::path> files;
    const auto folder = stateDir() / (peer + ".requests");
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == extension) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Sets TrustServices::timeout for one test.
class ScopedTimeout {
public:
    explicit ScopedTimeout(double seconds) : old_(TrustServices::timeout.load()) { TrustServices::timeout = seconds; }
    ~ScopedTimeout() { TrustServices::timeout = old_; }
    ScopedTimeout(const ScopedTimeout&) = delete;
    ScopedTimeout& operator=(const ScopedTimeout&) = delete;

private:
    double old_;
};

}  // namespace velmora::trust
