// What the file-protection tests share: the case of the FileProtectionError a body throws, and a
// fresh folder on tmpfs (removal runs only on local file systems, whatever CI's root file system is).
#pragma once

#include "protection/FileProtectionError.hpp"

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora::test {

inline std::optional<FileProtectionError::Kind> failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const FileProtectionError& e) {
        return e.kind();
    }
    return std::nullopt;
}

class ShmDir {
public:
    ShmDir() {
        char name[] = "/dev/shm/velmora-test-XXXXXX";
        if (::mkdtemp(name) != nullptr) path_ = name;
    }
    ~ShmDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ShmDir(const ShmDir&) = delete;
    ShmDir& operator=(const ShmDir&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace velmora::test
