// The failures of file protection: FileProtectionError for format, password, size and destination
// questions (fixed user messages), FileSystemError for what the file system refused.
#pragma once

#include "core/Error.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace velmora {

class FileProtectionError : public Error {
public:
    enum class Kind { invalidFormat, cannotDecrypt, passwordRequired, tooLarge, outputExists };

    static FileProtectionError invalidFormat() { return FileProtectionError(Kind::invalidFormat); }
    static FileProtectionError cannotDecrypt() { return FileProtectionError(Kind::cannotDecrypt); }
    static FileProtectionError passwordRequired() { return FileProtectionError(Kind::passwordRequired); }
    static FileProtectionError tooLarge() { return FileProtectionError(Kind::tooLarge); }
    static FileProtectionError outputExists() { return FileProtectionError(Kind::outputExists); }

    explicit FileProtectionError(Kind kind);

    Kind kind() const noexcept { return kind_; }
    const std::string& errorDescription() const noexcept { return message(); }
    bool operator==(const FileProtectionError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

class FileSystemError : public Error {
public:
    enum class Kind { writeFailed, noWritePermission, lockingFailed, unsupported };

    // `reason` is the system's own text for the failure (strerror), shown after the fixed text.
    static FileSystemError writeFailed(const std::string& reason);
    // The reason of the errno value.
    static FileSystemError writeFailedErrno(int error);
    static FileSystemError noWritePermission();
    static FileSystemError lockingFailed();
    static FileSystemError unsupported();

    Kind kind() const noexcept { return kind_; }
    // 512, 513, 255, 3328.
    int code() const noexcept;
    bool operator==(const FileSystemError& other) const noexcept { return kind_ == other.kind_; }

private:
    FileSystemError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
    Kind kind_;
};

}  // namespace velmora

template <>
struct std::hash<velmora::FileProtectionError> {
    std::size_t operator()(const velmora::FileProtectionError& e) const noexcept {
        return static_cast<std::size_t>(e.kind());
    }
};
