// The one-call entry point of file protection: a front end names an input file, an operation and a
// password (or PIN) and gets the path of a new output file, alone in a fresh private folder below the
// service's output folder (or nothing, for removal).
#pragma once

#include "core/Bytes.hpp"
#include "core/SecureBytes.hpp"
#include "protection/CardEncryptionDirectory.hpp"
#include "protection/PasswordFileProtection.hpp"

#include <filesystem>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace velmora {

class SigningService;

struct FileProtectionOperation {
    struct EncryptPassword {
        PasswordEncryptionAlgorithm algorithm = PasswordEncryptionAlgorithm::aes256;
        bool operator==(const EncryptPassword&) const = default;
    };
    struct EncryptCertificate {  // policy encryptionCertificate
        Bytes certificate;
        bool operator==(const EncryptCertificate&) const = default;
    };
    struct EncryptCardPublicKey {  // policy cardPublicKey
        Bytes certificate;
        bool operator==(const EncryptCardPublicKey&) const = default;
    };
    struct DecryptCertificate {  // the password argument is the card PIN
        std::string reader;
        CardEncryptionIdentity identity;
        bool operator==(const DecryptCertificate&) const = default;
    };
    struct Decrypt {  // either password format
        bool operator==(const Decrypt&) const = default;
    };
    struct Remove {  // overwrite and delete the input
        bool operator==(const Remove&) const = default;
    };

    std::variant<EncryptPassword, EncryptCertificate, EncryptCardPublicKey, DecryptCertificate, Decrypt, Remove> value;

    // encryptPassword with aes256.
    static FileProtectionOperation encrypt() { return {EncryptPassword{PasswordEncryptionAlgorithm::aes256}}; }

    // The output's file name for an input file name; nothing for removal.
    std::optional<std::string> outputName(std::string_view fileName) const;
    bool operator==(const FileProtectionOperation&) const = default;
};

// Input file -> output bytes (nothing for removal). Synchronous.
class PasswordFileProcessing {
public:
    virtual ~PasswordFileProcessing() = default;
    virtual std::optional<Bytes> process(const std::filesystem::path& input, const FileProtectionOperation& operation,
                                         std::string_view password, std::stop_token job = {}) const = 0;
};

// Input file -> the new output file (nothing for removal), produced on a worker of its own.
class FileProtectionProcessing {
public:
    virtual ~FileProtectionProcessing() = default;
    virtual std::future<std::optional<std::filesystem::path>> process(const std::filesystem::path& input,
                                                                      const FileProtectionOperation& operation,
                                                                      const SecureString& password,
                                                                      std::stop_token caller = {}) const = 0;
};

class PasswordFileProcessor : public PasswordFileProcessing {
public:
    // The gateway whose card frame and lock card decryption uses; it must outlive the processor.
    explicit PasswordFileProcessor(SigningService& signingService) : signingService_(&signingService) {}

    // Fails with CancellationError, touching nothing, when the job is already cancelled. The input is
    // read completely before any card or lock is touched.
    std::optional<Bytes> process(const std::filesystem::path& input, const FileProtectionOperation& operation,
                                 std::string_view password, std::stop_token job = {}) const override;

    SigningService& signingService() const { return *signingService_; }

private:
    SigningService* signingService_;
};

class FileProtectionService : public FileProtectionProcessing {
public:
    FileProtectionService(std::filesystem::path outputDirectory, SigningService& signingService)
        : outputDirectory(std::move(outputDirectory)), processor(signingService) {}

    // Fails with CancellationError when the caller is already cancelled. Otherwise the work runs on a
    // detached worker to its end, whatever the caller does next; the output is
    // outputDirectory/<UUID>/<output name>, folders 0700 (missing parents too), file 0600. A failed
    // write removes the job folder.
    std::future<std::optional<std::filesystem::path>> process(const std::filesystem::path& input,
                                                              const FileProtectionOperation& operation,
                                                              const SecureString& password,
                                                              std::stop_token caller = {}) const override;

    const std::filesystem::path outputDirectory;
    const PasswordFileProcessor processor;
};

}  // namespace velmora
