// The orlenda file-protection commands with the card, through real pcscd and the software card's
// encryption side: the exported certificate against openssl, openssl's files opened by the card,
// the card's files opened by openssl with the card key, the PIN rules, a swapped card, and the
// software card's directory sets.
#include "CardBench.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace velmora::cardbench;
using test::ProcessOptions;
using test::ProcessResult;

// Runs the orlenda program against the bench's card and compares its output, files and exit status
// with openssl's view of the same data. The fixture prepares a plain text file and the fingerprint
// of the card's encryption certificate; the tests then seal on one side and open on the other, so
// neither implementation is checked only against itself. Whether a PIN reached the card is read
// from the card's command log, which grows over a test, so it is cleared before a later step is
// judged by it. encryptionSide changes the card's certificate, key or directory set between runs,
// or while the program waits.
const std::string kDecryptWarning =
    "Check the decrypted content before using it. The Velmora-compatible format does not authenticate content or "
    "reliably detect a wrong password.\n";
// Expected for a card swapped during a command and also for a well-formed fingerprint that the
// card does not hold.
const std::string kCardChanged = "error: The card in the reader changed; check the holder and sign again\n";

// Puts --quiet before the command and hands the PIN over in KAVRO_PIN. The entry is written on
// every call, as an empty optional when the test gives no PIN.
ProcessResult orlenda(const std::vector<std::string>& arguments, const std::optional<std::string>& pin = std::nullopt,
                      const std::string& input = "") {
    std::vector<std::string> argv = {ORLENDA_PATH, "--quiet"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessOptions o;
    o.env["KAVRO_PIN"] = pin;
    o.input = input;
    return test::run(argv, o);
}

// Hashes the whole DER file. The result must match the program's listing exactly, letter case
// included.
std::string fingerprintOf(const fs::path& der) { return hexString(sha256(test::readFile(der))); }

// openssl's own SHA-256 fingerprint of a DER certificate, as hex without colons.
std::string opensslFingerprint(const fs::path& der) {
    const std::string out = test::runChecked({"openssl", "x509", "-inform", "DER", "-in", der.string(), "-noout",
                                              "-fingerprint", "-sha256"})
                                .out;
    std::string hex;
    // openssl prints a label, '=' and then pairs such as AB:CD, which become ABCD. The label has
    // to be cut off first, because some of its letters are hex digits too.
    for (char c : out.substr(out.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
    return hex;
}

std::string lowered(std::string s) {
    // std::tolower is undefined for negative values, so the char goes through unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class FileProtectionCard : public CardSigningTest {
protected:
    void SetUp() override {
        // The base set-up comes first: it prepares the card bench and the time-stamp authority.
        CardSigningTest::SetUp();
        fingerprint = fingerprintOf(pki("holder-enc.der"));
        test::writeText(dir / "plain.txt", "for the card holder's eyes only\n");
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // The card as another holder's, or with another directory set (until the bench resets it).
    void encryptionSide(const nlohmann::json& change) const {
        nlohmann::json request = {{"cmd", "handler"}, {"name", "secure"}, {"op", "encryption"}};
        // Merges the caller's keys, such as cert, key or directory, into the fixed part of the
        // request; a key present in both takes the caller's value.
        request.update(change);
        card0.request(request);
    }
    bool sentVERIFY() const {
        for (const std::string& c : card0.plainCommands())
            if (c.rfind("00200003", 0) == 0) return true;
        return false;
    }
    void opensslEncrypt(const std::string& recipient, const std::string& out,
                        const std::vector<std::string>& options = {}) const {
        // -binary keeps the text byte for byte; without it openssl turns line ends into CR LF, and
        // the decrypted file would differ from the original text. Extra options such as -stream go
        // at the end.
        std::vector<std::string> argv = {"openssl",  "cms",    "-encrypt", "-binary",         "-aes128",
                                         "-outform", "DER",    "-in",      path("plain.txt"), "-out",
                                         path(out),  "-recip", recipient};
        argv.insert(argv.end(), options.begin(), options.end());
        test::runChecked(argv);
    }

    test::TempDir dir;
    std::string fingerprint;
};

TEST_F(FileProtectionCard, ListsAndExportsTheEncryptionCertificateOpenSSLRecognises) {
    ProcessResult r = orlenda({"encryption-certs"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, fingerprint + "  Encryption key\n");
    EXPECT_FALSE(sentVERIFY()) << "listing needs no PIN";

    // The fingerprint is given in lower case although the listing prints upper case, so the lookup
    // must ignore case.
    r = orlenda({"encryption-certs", "--card", lowered(fingerprint), "--out", path("enc.cer")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Exported public encryption certificate.\n");
    EXPECT_EQ(opensslFingerprint(dir / "enc.cer"), fingerprint);
    EXPECT_EQ(test::readFile(dir / "enc.cer"), test::readFile(pki("holder-enc.der")));
    struct stat st {};
    ASSERT_EQ(::stat(path("enc.cer").c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly owner
    // read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The destination is refused even though the export would write the same bytes again.
    r = orlenda({"encryption-certs", "--card", fingerprint, "--out", path("enc.cer")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: The destination already exists. Choose another name.\n");
    // 64 hex digits are the length of a SHA-256 value, so this one fails in the lookup and not on
    // its form.
    r = orlenda({"encryption-certs", "--card", std::string(64, 'a'), "--out", path("other.cer")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "error: Selected public certificate not found. List encryption-certs with the same compatibility "
              "option.\n");
    r = orlenda({"encryption-certs", "--card-public-key", "--card", fingerprint, "--out", path("compat.cer")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Exported public certificate for card public-key compatibility.\n");
}

TEST_F(FileProtectionCard, OpensOpenSSLFilesWithTheCardKey) {
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "DER");
        const std::string sealed = streamed ? "sealed-stream.p7m" : "sealed.p7m";
        const std::string opened = streamed ? "opened-stream.txt" : "opened.txt";
        // -stream makes openssl write indefinite lengths instead of DER's definite ones, so the
        // program has to read both encodings.
        opensslEncrypt(pki("holder-enc.pem").string(), sealed,
                       streamed ? std::vector<std::string>{"-stream"} : std::vector<std::string>{});
        const ProcessResult r = orlenda({"decrypt", path(sealed), path(opened), "--card", fingerprint}, kPIN);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "Saved: " + path(opened) + "\n");
        // The warning goes to standard error on success too, and --quiet does not suppress it.
        EXPECT_EQ(r.err, kDecryptWarning);
        EXPECT_EQ(test::readText(dir / opened), "for the card holder's eyes only\n");
    }
}

TEST_F(FileProtectionCard, CardEncryptionOpensWithOpenSSLAndTheCardKey) {
    const ProcessResult r = orlenda({"encrypt", path("plain.txt"), path("for-card.p7m"), "--card", fingerprint});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Saved: " + path("for-card.p7m") + "\n");
    EXPECT_FALSE(sentVERIFY()) << "encrypting for the card needs no PIN";
    // The bench also holds the card's encryption key as a file, which lets openssl open the result
    // without the card.
    test::runChecked({"openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in", path("for-card.p7m"), "-recip",
                      pki("holder-enc.pem").string(), "-inkey", pki("holder-enc.key.pem").string(), "-out",
                      path("back.txt")});
    EXPECT_EQ(test::readText(dir / "back.txt"), "for the card holder's eyes only\n");

    // A well-formed fingerprint the card does not hold.
    const ProcessResult missing =
        orlenda({"encrypt", path("plain.txt"), path("none.p7m"), "--card", std::string(64, 'b')});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, kCardChanged);
    EXPECT_FALSE(fs::exists(dir / "none.p7m"));
}

TEST_F(FileProtectionCard, PINRefusalsLeaveTheInputAsItWas) {
    opensslEncrypt(pki("holder-enc.pem").string(), "sealed.p7m");
    const Bytes sealed = test::readFile(dir / "sealed.p7m");

    // Six digits are a well-formed PIN, so this one reaches the card and costs a try: 3 become 2.
    ProcessResult r = orlenda({"decrypt", path("sealed.p7m"), path("out.txt"), "--card", fingerprint}, "000000");
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(r.err, "error: Signing failed: Wrong PIN, 2 attempts remaining\n");
    EXPECT_TRUE(sentVERIFY());
    EXPECT_FALSE(fs::exists(dir / "out.txt"));
    EXPECT_EQ(test::readFile(dir / "sealed.p7m"), sealed);

    // The first decrypt left its VERIFY in the log; without clearing it the check below would find
    // that one.
    card0.clearLog();
    r = orlenda({"decrypt", path("sealed.p7m"), path("out.txt"), "--card", fingerprint}, "12a456");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: Unable to decrypt. Check the password and the file.\n");
    EXPECT_FALSE(sentVERIFY()) << "a PIN with a letter never reaches the card";
    // Still 2 from the wrong PIN above; a third attempt taken here would show as 1.
    EXPECT_EQ(card0.secureStatus()["pin"]["remaining"], 2) << "no try spent";
    EXPECT_FALSE(fs::exists(dir / "out.txt"));
    EXPECT_EQ(test::readFile(dir / "sealed.p7m"), sealed);
}

// The program waits for the PIN on standard input between its two card sessions; the card is
// swapped for another holder's while it waits.
TEST_F(FileProtectionCard, ACardSwappedBetweenTheTwoStepsIsNoticed) {
    opensslEncrypt(pki("holder-enc.pem").string(), "sealed.p7m");
    test::RunningProcess child = test::start({ORLENDA_PATH, "--quiet", "--pin-stdin", "decrypt", path("sealed.p7m"),
                                              path("out.txt"), "--card", fingerprint});
    // Blocked in read(0, ...): the identity lookup is done and its card session closed.
    const auto waitingForPIN = [&] {
        // For a blocked process this file starts with the system call number and its first
        // argument in hex. On x86-64 read is number 0, so waiting on standard input reads as "0
        // 0x0". A running process shows a word instead, and an unreadable file leaves both strings
        // empty, so neither matches.
        std::ifstream syscall("/proc/" + std::to_string(child.pid) + "/syscall");
        std::string number, fd;
        syscall >> number >> fd;
        return number == "0" && fd == "0x0";
    };
    // Kept for later instead of asserted here: an ASSERT would leave the test before the child has
    // got its input and been finished.
    const bool waiting = bench::waitUntil(waitingForPIN);
    encryptionSide({{"cert", pki("holder2-enc.der").string()}, {"key", pki("holder2-enc.key.pem").string()}});
    // Cleared after the swap and before the PIN is written, so the log holds only what the second
    // card session sends.
    card0.clearLog();
    const std::string pin = kPIN + "\n";
    EXPECT_EQ(::write(child.input, pin.data(), pin.size()), static_cast<ssize_t>(pin.size()));
    std::string err;
    const int status = child.finish(&err);
    ASSERT_TRUE(waiting) << "the program never waited for its PIN";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, kCardChanged);
    EXPECT_FALSE(sentVERIFY()) << "the other holder's card never sees the PIN";
    EXPECT_FALSE(fs::exists(dir / "out.txt"));
}

TEST_F(FileProtectionCard, TheDirectorySetsGiveTheIdentitiesTheyList) {
    // The manifest names the directory sets and, for each, the identities the program should list.
    const nlohmann::json manifest =
        nlohmann::json::parse(test::readText(fs::path(VELMORA_TEST_PKCS15_DIR) / "sets.json"));
    for (const auto& [set, expected] : manifest["sets"].items()) {
        SCOPED_TRACE(set);
        encryptionSide({{"directory", set}});
        const ProcessResult r = orlenda({"encryption-certs"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string lines;
        // The lines are built in the manifest's order and compared as one string, so a missing,
        // extra or reordered identity fails.
        for (const auto& identity : expected["identities"])
            lines += std::string(identity["fingerprint"]) + "  " + std::string(identity["label"]) + "\n";
        EXPECT_EQ(r.out, lines);
        // A set without usable identities is not an error: the status stays 0, standard output is
        // empty and the notice goes to standard error.
        EXPECT_EQ(r.err, lines.empty() ? "No supported card encryption keys found.\n" : "");
    }

    // A certificate without keyEncipherment: listed only for the card's public key.
    encryptionSide({{"directory", "good"},
                    {"cert", pki("holder-enc-nokeyenc.der").string()},
                    {"key", pki("holder-enc-nokeyenc.key.pem").string()}});
    ProcessResult r = orlenda({"encryption-certs"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No supported card encryption keys found.\n");
    r = orlenda({"encryption-certs", "--card-public-key"});
    // Computed afresh, because the fixture's fingerprint belongs to the certificate that was just
    // replaced.
    EXPECT_EQ(r.out, fingerprintOf(pki("holder-enc-nokeyenc.der")) + "  Encryption key\n");
}

}  // namespace
}  // namespace velmora
