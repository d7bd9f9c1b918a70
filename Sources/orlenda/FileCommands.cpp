/*
 * Encrypts and decrypts files with a password, a certificate or a card, lists or exports the
 * card's encryption certificates, and overwrites and removes files. runFileProtection chooses by
 * the command word, parseOptions strips the options so that only operands remain, and one of three
 * handlers does the work. Handlers refuse by throwing, and the one catch in runFileProtection
 * turns that into a message and a status. Card work runs inside SigningService::withCard, and
 * output is saved only once the complete result is in memory.
 */
#include "FileCommands.hpp"

#include "CLI.hpp"

#include "core/CardError.hpp"
#include "core/SecureBytes.hpp"
#include "protection/CertificateFileProtection.hpp"
#include "protection/CosmoXCardEncryption.hpp"
#include "protection/FileProtectionError.hpp"
#include "protection/PasswordFileProtection.hpp"
#include "protection/ProtectedFileIO.hpp"
#include "signing/SigningService.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace orlenda {

using namespace velmora;

namespace {

// A password line from standard input: long enough for the longest password the format takes
// (2,047 UTF-16 units, up to three UTF-8 bytes each).
constexpr std::size_t maxPasswordLine = 8192;

// Serves two refusals: --card-public-key with nothing to apply it to, and any leftover word that
// starts with two hyphens. Changing the text changes both.
const char* const kUnknownOption = "--card-public-key requires --certificate or --card, or encryption-certs.";
const char* const kBadFingerprint = "Expected a full certificate SHA-256 fingerprint.";
const char* const kNonInteractive =
    "Use --password-stdin for non-interactive input. Passwords are never accepted as arguments.";
const char* const kEncryptUsage =
    "Use encrypt|decrypt <input> <new-output> [--password-stdin | --card <SHA256>]; encryption also accepts "
    "--certificate <DER>.";
const char* const kRemoveUsage =
    "Use remove-file <path> --confirm-removal. Overwrite/removal cannot erase snapshots, SSD remnants, backups or "
    "other copies.";
const char* const kNotFound =
    "Selected public certificate not found. List encryption-certs with the same compatibility option.";
const char* const kDecryptWarning =
    "Check the decrypted content before using it. The Velmora-compatible format does not authenticate content or "
    "reliably detect a wrong password.\n";

// The options after the command word, and what remains of the arguments (the operands).
struct Options {
    std::string command;
    std::vector<std::string> operands;
    // Empty means that the option was not given, which the handlers rely on to tell their modes
    // apart.
    std::optional<std::string> out, certificate, card;
    bool cardPublicKey = false, passwordStdin = false, confirmRemoval = false;
    CertificateRecipientPolicy policy = CertificateRecipientPolicy::encryptionCertificate;
};

// Takes the option and its value out of the list: from {"a", "--card", "X", "b"} it returns X and
// leaves {"a", "b"}. An absent option gives nothing, while an option without a following word
// throws. Only the first occurrence is taken; a repeat stays behind and is refused by the leftover
// check in parseOptions.
std::optional<std::string> takeOption(std::vector<std::string>& rest, const std::string& name) {
    const auto it = std::find(rest.begin(), rest.end(), name);
    if (it == rest.end()) return std::nullopt;
    if (it + 1 == rest.end()) throw FileProtectionError::invalidFormat();
    // Copied before the erase, which invalidates the iterator.
    std::string value = *(it + 1);
    rest.erase(it, it + 2);
    return value;
}

// Returns how many copies were removed, so the caller can tell a repeated flag from a single one.
std::size_t removeAll(std::vector<std::string>& rest, const std::string& word) {
    const auto before = rest.size();
    std::erase(rest, word);
    return before - rest.size();
}

std::string lowered(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // plain char can hold.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Needs at least two words in the command line, which runFileProtection checks. Options with
// values are taken before the flags, so a word that follows --card or --certificate is consumed as
// its value even if it looks like a flag.
Options parseOptions(const std::vector<std::string>& commandLine) {
    Options o;
    o.command = commandLine[1];
    std::vector<std::string> rest(commandLine.begin() + 2, commandLine.end());
    o.out = takeOption(rest, "--out");
    // The other commands name their output, if they have one, as an operand.
    if (o.out && o.command != "encryption-certs") throw FileProtectionError::invalidFormat();
    o.certificate = takeOption(rest, "--certificate");
    o.card = takeOption(rest, "--card");
    // A SHA-256 fingerprint is 32 bytes, hence 64 hex digits in either case. A shortened
    // fingerprint or one with separators is refused rather than matched loosely.
    if (o.card && (o.card->size() != 64 || !std::all_of(o.card->begin(), o.card->end(), [](char c) {
                       return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                   })))
        throw CLIProtectionError(kBadFingerprint);
    const std::size_t publicKey = removeAll(rest, "--card-public-key");
    // A repeat of this flag is an error, whereas repeats of the two flags below simply count as
    // set.
    if (publicKey > 1) throw FileProtectionError::invalidFormat();
    o.cardPublicKey = publicKey == 1;
    o.passwordStdin = removeAll(rest, "--password-stdin") > 0;
    o.confirmRemoval = removeAll(rest, "--confirm-removal") > 0;
    // By now the known options are gone, so a word starting with two hyphens is unknown or a
    // repeat. A single leading hyphen passes as an operand.
    for (const std::string& word : rest)
        if (word.rfind("--", 0) == 0) throw CLIProtectionError(kUnknownOption);
    if (o.cardPublicKey && o.command != "encryption-certs" && !o.certificate && !o.card)
        throw CLIProtectionError(kUnknownOption);
    o.policy =
        o.cardPublicKey ? CertificateRecipientPolicy::cardPublicKey : CertificateRecipientPolicy::encryptionCertificate;
    o.operands = std::move(rest);
    return o;
}

// One line of standard input, or a prompt without echo on the terminal; never the command line. The
// terminal is read directly into a wiping buffer (the C library's prompt keeps it in a stream buffer).
SecureString promptPassword(const char* prompt, bool fromStdin) {
    // Set by the reader when the line exceeds maxPasswordLine, and checked once below for both
    // sources.
    bool tooLong = false;
    std::optional<SecureString> password;
    if (fromStdin) {
        password = readSecretLine(STDIN_FILENO, maxPasswordLine, &tooLong);
    } else {
        // Without a terminal there is nobody to prompt, so a script must ask for standard input
        // explicitly with --password-stdin.
        if (::isatty(STDIN_FILENO) != 1) throw CLIProtectionError(kNonInteractive);
        password = promptWithoutEcho(prompt, maxPasswordLine, &tooLong);
        if (!password) throw CLIProtectionError(kNonInteractive);
    }
    // Longer than any password the format takes: refused, never cut to another password.
    if (tooLong) throw FileProtectionError::passwordRequired();
    return std::move(*password);
}

std::vector<CardEncryptionIdentity> cardIdentities(const std::optional<std::string>& reader,
                                                   CertificateRecipientPolicy policy) {
    return SigningService::shared().withCard(reader, {},
                                             [&](CosmoXCard& card) { return encryptionIdentities(card, policy); });
}

// The card identity with the fingerprint; cardChanged when the card holds none.
CardEncryptionIdentity cardIdentity(const std::optional<std::string>& reader, CertificateRecipientPolicy policy,
                                    const std::string& fingerprint) {
    // The match is returned by value, so it stays usable after the card session has ended. Both
    // fingerprints are lowered, which lets the user type either case.
    return SigningService::shared().withCard(reader, {}, [&](CosmoXCard& card) {
        for (CardEncryptionIdentity& identity : encryptionIdentities(card, policy))
            if (lowered(identity.fingerprint()) == lowered(fingerprint)) return identity;
        throw CardError::cardChanged();
    });
}

// Lists the certificates without --card, or exports one with it. Comparing the two has_value
// results refuses --card without --out and --out without --card, so below this check o.card also
// guarantees o.out.
int encryptionCerts(const Options& o, const std::optional<std::string>& reader) {
    if (!o.operands.empty() || o.certificate || o.card.has_value() != o.out.has_value() || o.passwordStdin ||
        o.confirmRemoval)
        throw FileProtectionError::invalidFormat();
    const std::vector<CardEncryptionIdentity> identities = cardIdentities(reader, o.policy);
    if (!o.card) {
        // A card without keys is not a failure: the note goes to standard error, standard output
        // stays empty and the status is 0.
        if (identities.empty()) {
            std::fputs("No supported card encryption keys found.\n", stderr);
            return 0;
        }
        for (const CardEncryptionIdentity& identity : identities) print(identity.fingerprint() + "  " + identity.label);
        return 0;
    }
    const auto found = std::find_if(identities.begin(), identities.end(), [&](const CardEncryptionIdentity& i) {
        return lowered(i.fingerprint()) == lowered(*o.card);
    });
    // Thrown before saveNew, so an unknown fingerprint creates no file.
    if (found == identities.end()) throw CLIProtectionError(kNotFound);
    ProtectedFileIO::saveNew(found->certificate, *o.out);
    print(o.cardPublicKey ? "Exported public certificate for card public-key compatibility."
                          : "Exported public encryption certificate.");
    return 0;
}

int removeFile(const Options& o) {
    // Exactly one path and the confirmation flag are required, and options of the other commands
    // are refused instead of ignored. A stray --out was already refused in parseOptions.
    if (o.operands.size() != 1 || !o.confirmRemoval || o.certificate || o.card || o.passwordStdin || o.cardPublicKey)
        throw CLIProtectionError(kRemoveUsage);
    ProtectedFileIO::overwriteAndRemove(o.operands[0]);
    print("Removed. Other copies and physical remnants may remain.");
    return 0;
}

int encryptOrDecrypt(const Options& o, const std::optional<std::string>& reader) {
    const bool encrypting = o.command == "encrypt";
    // At most one key source may be named, and none means a password. Decryption refuses
    // --certificate, since a certificate carries only the public key.
    if (o.operands.size() != 2 || o.confirmRemoval || (o.certificate && o.card) ||
        (o.passwordStdin && (o.certificate || o.card)) || (!encrypting && o.certificate))
        throw CLIProtectionError(kEncryptUsage);
    const std::filesystem::path input = o.operands[0], output = o.operands[1];
    // Checked before the input is read and before any prompt, so a taken name costs no PIN or
    // password entry.
    struct stat existing {};
    // A dangling link counts as existing: the name is taken.
    if (::lstat(output.c_str(), &existing) == 0) throw FileProtectionError::outputExists();
    const Bytes bytes = ProtectedFileIO::read(input);

    Bytes result;
    if (o.certificate) {
        result = CertificateFileProtection::encrypt(bytes, ProtectedFileIO::read(*o.certificate), o.policy);
    } else if (o.card) {
        // The identity is looked up in a card session of its own, so a card without that key is
        // reported before the PIN is asked for.
        const CardEncryptionIdentity identity = cardIdentity(reader, o.policy, *o.card);
        if (encrypting) {
            // Encryption needs only the certificate taken from the card, hence no PIN on this
            // path.
            result = CertificateFileProtection::encrypt(bytes, identity.certificate, identity.recipientPolicy);
        } else {
            const SecureString pin = readPIN();
            // Decryption opens a second session after the PIN has been typed, so neither session
            // spans the wait for the user.
            result = SigningService::shared().withCard(
                reader, {}, [&](CosmoXCard& card) { return decryptFile(card, bytes, identity, pin.view()); });
        }
    } else {
        const SecureString password = promptPassword("File password: ", o.passwordStdin);
        if (encrypting) {
            // A typing mistake while encrypting would lock the file under an unknown password, so
            // the terminal asks twice. Standard input supplies one line and is not confirmed.
            if (!o.passwordStdin && !(promptPassword("Confirm file password: ", false) == password))
                throw CLIProtectionError("Passwords do not match.");
            result = PasswordFileProtection::encrypt(bytes, password.view(), PasswordEncryptionAlgorithm::aes256);
        } else {
            result = PasswordFileProtection::decrypt(bytes, password.view());
        }
    }
    ProtectedFileIO::saveNew(result, output);
    print("Saved: " + std::filesystem::absolute(output).string());
    // Goes to standard error after the save, keeping it apart from the "Saved" line on standard
    // output.
    if (!encrypting) std::fputs(kDecryptWarning, stderr);
    return 0;
}

}  // namespace

std::optional<int> runFileProtection(const std::vector<std::string>& commandLine,
                                     const std::optional<std::string>& readerName) {
    if (commandLine.size() < 2) return std::nullopt;
    const std::string& command = commandLine[1];
    if (command != "encrypt" && command != "decrypt" && command != "encryption-certs" && command != "remove-file")
        return std::nullopt;
    try {
        // Parsing happens inside the try, so refused options are reported in the same way as
        // failures of the command itself.
        const Options o = parseOptions(commandLine);
        if (command == "encryption-certs") return encryptionCerts(o, readerName);
        if (command == "remove-file") return removeFile(o);
        return encryptOrDecrypt(o, readerName);
    } catch (...) {
        return reportFailure(std::current_exception());
    }
}

}  // namespace orlenda
