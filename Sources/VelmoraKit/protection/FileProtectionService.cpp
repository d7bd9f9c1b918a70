/*
 * Runs one encryption, decryption or removal as a background job and delivers the output path
 * through a future. FileProtectionService::process starts the job, PasswordFileProcessor produces
 * the bytes, and the job then saves them in a new private folder under a name from outputName.
 * Removal yields neither bytes nor a name, so its future holds an empty value. Errors inside the
 * job are caught and passed on through the same future.
 */
#include "protection/FileProtectionService.hpp"

#include "core/Cancellation.hpp"
#include "core/Overloaded.hpp"
#include "core/Task.hpp"
#include "core/UUID.hpp"
#include "protection/CertificateFileProtection.hpp"
#include "protection/CosmoXCardEncryption.hpp"
#include "protection/ProtectedFileIO.hpp"
#include "signing/SigningService.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace velmora {

namespace {

// "decrypted-" + the name without one trailing suffix.
std::string decryptedName(std::string_view name, std::string_view suffix) {
    // Only one suffix is removed, so "a.txt.asymmetric.p7m" becomes "decrypted-a.txt". A name
    // without the suffix is kept whole behind the prefix.
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix)
        name.remove_suffix(suffix.size());
    return "decrypted-" + std::string(name);
}

[[noreturn]] void folderError(const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error("cannot create the output folder", path,
                                            std::error_code(error, std::system_category()));
}

// mkdir with mode 0700 whatever the umask.
bool makePrivateFolder(const std::filesystem::path& path) {
    // The umask can take bits away from mkdir's mode, so chmod sets it again. On false, errno
    // still holds mkdir's reason, which the callers read.
    if (::mkdir(path.c_str(), 0700) != 0) return false;
    if (::chmod(path.c_str(), 0700) != 0) folderError(path, errno);
    return true;
}

// The job folder, created new; missing parents are created with mode 0700 too.
void createJobFolder(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    const std::filesystem::path parent = folder.parent_path();
    // Builds the path one part at a time: for the parent /a/b, the prefix is /, then /a, then
    // /a/b. The root itself is never created.
    for (const std::filesystem::path& part : parent) {
        prefix /= part;
        if (prefix == prefix.root_path() || makePrivateFolder(prefix)) continue;
        // Saved first because the stat call below may overwrite errno.
        const int e = errno;
        struct stat st {};
        // A parent that already exists is accepted if it is a directory or a link to one; its mode
        // is left alone.
        if (e != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) folderError(prefix, e);
    }
    // Unlike the parents, the job folder must not exist yet, so an existing one is an error here.
    if (!makePrivateFolder(folder)) folderError(folder, errno);
}

}  // namespace

// Encryption appends the suffix of its format and decryption strips it. The visit must cover each
// operation type, so a new one does not compile until it has a name rule here.
std::optional<std::string> FileProtectionOperation::outputName(std::string_view fileName) const {
    return std::visit(Overloaded{
                          [&](const EncryptPassword&) -> std::optional<std::string> {
                              return std::string(fileName) + std::string(PasswordFileProtection::suffix);
                          },
                          [&](const EncryptCertificate&) -> std::optional<std::string> {
                              return std::string(fileName) + std::string(CertificateFileProtection::suffix);
                          },
                          [&](const EncryptCardPublicKey&) -> std::optional<std::string> {
                              return std::string(fileName) + std::string(CertificateFileProtection::suffix);
                          },
                          [&](const DecryptCertificate&) -> std::optional<std::string> {
                              return decryptedName(fileName, CertificateFileProtection::suffix);
                          },
                          [&](const Decrypt&) -> std::optional<std::string> {
                              return decryptedName(fileName, PasswordFileProtection::suffix);
                          },
                          [](const Remove&) -> std::optional<std::string> { return std::nullopt; },
                      },
                      value);
}

std::optional<Bytes> PasswordFileProcessor::process(const std::filesystem::path& input,
                                                    const FileProtectionOperation& operation, std::string_view password,
                                                    std::stop_token job) const {
    // Cancellation is checked once, before the file is touched. An operation that has begun is not
    // interrupted by this token here.
    if (job.stop_requested()) throw CancellationError();
    // Removal is handled before the read because it needs no content. The Remove branch in the
    // visit below is therefore not reached, but the visit needs it to cover every type.
    if (std::holds_alternative<FileProtectionOperation::Remove>(operation.value)) {
        ProtectedFileIO::overwriteAndRemove(input);
        return std::nullopt;
    }
    const Bytes bytes = ProtectedFileIO::read(input);
    return std::visit(Overloaded{
                          [&](const FileProtectionOperation::EncryptPassword& o) -> std::optional<Bytes> {
                              return PasswordFileProtection::encrypt(bytes, password, o.algorithm);
                          },
                          [&](const FileProtectionOperation::EncryptCertificate& o) -> std::optional<Bytes> {
                              return CertificateFileProtection::encrypt(
                                  bytes, o.certificate, CertificateRecipientPolicy::encryptionCertificate);
                          },
                          [&](const FileProtectionOperation::EncryptCardPublicKey& o) -> std::optional<Bytes> {
                              return CertificateFileProtection::encrypt(bytes, o.certificate,
                                                                        CertificateRecipientPolicy::cardPublicKey);
                          },
                          [&](const FileProtectionOperation::DecryptCertificate& o) -> std::optional<Bytes> {
                              // For this operation the password is the card's PIN. The decryption
                              // runs inside withCard, which supplies the card, and its result is
                              // handed back as the output bytes.
                              return signingService_->withCard(o.reader, {}, [&](CosmoXCard& card) {
                                  return decryptFile(card, bytes, o.identity, password);
                              });
                          },
                          [&](const FileProtectionOperation::Decrypt&) -> std::optional<Bytes> {
                              return PasswordFileProtection::decrypt(bytes, password);
                          },
                          [](const FileProtectionOperation::Remove&) -> std::optional<Bytes> { return std::nullopt; },
                      },
                      operation.value);
}

std::future<std::optional<std::filesystem::path>> FileProtectionService::process(
    const std::filesystem::path& input, const FileProtectionOperation& operation, const SecureString& password,
    std::stop_token caller) const {
    // A promise cannot be copied, so the job and this function share it through a pointer.
    auto promise = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    std::future<std::optional<std::filesystem::path>> result = promise->get_future();
    // A caller that has already cancelled gets the error through the future, like every later
    // failure, and no job is started.
    if (caller.stop_requested()) {
        promise->set_exception(std::make_exception_ptr(CancellationError()));
        return result;
    }
    // The worker owns copies of everything it uses, so it may outlive the caller's objects.
    Task job("velmora-file-job", [promise, processor = processor, outputDirectory = outputDirectory, input, operation,
                                  password](std::stop_token own) {
        try {
            // The job's own stop token is passed on, not the caller's, which was consulted only
            // before the start.
            const std::optional<Bytes> bytes = processor.process(input, operation, password.view(), own);
            if (!bytes) {
                promise->set_value(std::nullopt);
                return;
            }
            const std::optional<std::string> name = operation.outputName(input.filename().string());
            // The random folder name keeps jobs apart, so two inputs with the same file name do
            // not collide. It is created only after processing has succeeded, so a wrong password
            // leaves no empty folder behind.
            const std::filesystem::path folder = outputDirectory / randomUUID();
            createJobFolder(folder);
            const std::filesystem::path output = folder / name.value_or(std::string());
            try {
                ProtectedFileIO::saveNew(*bytes, output);
            } catch (...) {
                // A failure while cleaning up is ignored so that the caller sees the original save
                // error, which is rethrown to the outer handler.
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
                throw;
            }
            // Set last, so a path in the future means that the save has finished.
            promise->set_value(output);
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    job.detach();  // the caller waits on the future; cancelling the caller does not stop the job
    return result;
}

}  // namespace velmora
