/*
 * Turns each failure kind into its fixed message or number, so callers can tell failures apart by
 * kind instead of by text. FileSystemError is built through its named functions, which pair a kind
 * with its message.
 */
#include "protection/FileProtectionError.hpp"

#include <cstring>

namespace velmora {

namespace {

const char* messageOf(FileProtectionError::Kind kind) {
    switch (kind) {
        case FileProtectionError::Kind::invalidFormat: return "Unsupported or damaged encrypted file.";
        case FileProtectionError::Kind::cannotDecrypt: return "Unable to decrypt. Check the password and the file.";
        case FileProtectionError::Kind::passwordRequired: return "Enter a password of 1\u20132,047 UTF-16 characters.";
        case FileProtectionError::Kind::tooLarge: return "Choose a file smaller than 64 MB.";
        case FileProtectionError::Kind::outputExists: return "The destination already exists. Choose another name.";
    }
    // Reached only by a value outside the enumeration, as the switch handles every kind; it keeps
    // the return defined.
    return "";
}

}  // namespace

FileProtectionError::FileProtectionError(Kind kind) : Error(messageOf(kind)), kind_(kind) {}

FileSystemError FileSystemError::writeFailed(const std::string& reason) {
    return FileSystemError(Kind::writeFailed, "The file could not be written: " + reason);
}

// The errno value must be saved before another call can change it.
FileSystemError FileSystemError::writeFailedErrno(int error) { return writeFailed(std::strerror(error)); }

FileSystemError FileSystemError::noWritePermission() {
    return FileSystemError(Kind::noWritePermission, "The file cannot be opened for writing");
}

FileSystemError FileSystemError::lockingFailed() {
    return FileSystemError(Kind::lockingFailed, "Another program is using the file");
}

FileSystemError FileSystemError::unsupported() {
    return FileSystemError(Kind::unsupported, "Only a single-link regular file on a local disk can be overwritten");
}

// The number depends on the kind alone, so every write failure gives 512 whatever its reason.
int FileSystemError::code() const noexcept {
    switch (kind_) {
        case Kind::writeFailed: return 512;
        case Kind::noWritePermission: return 513;
        case Kind::lockingFailed: return 255;
        case Kind::unsupported: return 3328;
    }
    return 0;
}

}  // namespace velmora
