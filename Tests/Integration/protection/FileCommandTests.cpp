// The orlenda program's file-protection commands as a process: the option refusals as one table,
// password prompts on a pseudo-terminal, outputs that appear only when complete, and removal.
#include "Support/TestSupport.hpp"
#include "VelmoraKit/protection/ProtectionTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::ProcessOptions;
using test::ProcessResult;

// 64 hexadecimal digits are the full 32 bytes of a SHA-256, so this passes the form check and a
// refusal must have another cause.
const std::string kFingerprint(64, 'a');
const std::string kDecryptWarning =
    "Check the decrypted content before using it. The Velmora-compatible format does not authenticate content or "
    "reliably detect a wrong password.\n";

ProcessResult orlenda(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
    std::vector<std::string> argv = {ORLENDA_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    options.env["KAVRO_PIN"] = std::nullopt;
    return test::run(argv, options);
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Each test works in its own temporary folder with one input file and two self-signed
// certificates: r allows key encipherment, s only signing. The DER copies go to the program; the
// PEM files and keys let openssl open what the program wrote. GoogleTest makes a new object for
// each test, so no file carries over.
class FileCommands : public ::testing::Test {
protected:
    void SetUp() override {
        test::writeText(dir / "in.txt", "the content\n");
        test::runChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("r.key"), "-out",
                          path("r.pem"), "-subj", "/CN=recipient", "-days", "9", "-addext",
                          "keyUsage=critical,keyEncipherment"});
        test::runChecked({"openssl", "x509", "-in", path("r.pem"), "-outform", "DER", "-out", path("r.der")});
        test::runChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("s.key"), "-out",
                          path("s.pem"), "-subj", "/CN=signer", "-days", "9", "-addext",
                          "keyUsage=critical,digitalSignature"});
        test::runChecked({"openssl", "x509", "-in", path("s.pem"), "-outform", "DER", "-out", path("s.der")});
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // The folder is the working directory, which is why the tables can use bare names such as
    // in.txt. Standard input is a string and not a terminal, so a password can come only with
    // --password-stdin.
    ProcessResult run(const std::vector<std::string>& arguments, const std::string& input = "") const {
        ProcessOptions o;
        o.cwd = dir.path();
        o.input = input;
        return orlenda(arguments, o);
    }
    test::TempDir dir;
};

TEST_F(FileCommands, RefusesOptionUseAsDocumentedWithoutTouchingAFile) {
    const std::string invalid = "error: Unsupported or damaged encrypted file.\n";
    const std::string exists = "error: The destination already exists. Choose another name.\n";
    const std::string unknown = "error: --card-public-key requires --certificate or --card, or encryption-certs.\n";
    const std::string usage =
        "error: Use encrypt|decrypt <input> <new-output> [--password-stdin | --card <SHA256>]; encryption also accepts "
        "--certificate <DER>.\n";
    const std::string removeUsage =
        "error: Use remove-file <path> --confirm-removal. Overwrite/removal cannot erase snapshots, SSD remnants, "
        "backups or other copies.\n";
    const std::string nonInteractive =
        "error: Use --password-stdin for non-interactive input. Passwords are never accepted as arguments.\n";
    test::writeText(dir / "taken", "keep");
    // The target does not exist, so a check that follows the link would find the name free; the
    // name is taken all the same.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // Some rows also fix the order of the checks. The input "missing" with the output "taken" gets
    // the message on the destination, so that is looked at before the input. In the last row the
    // message on options wins over the usage of remove-file. The fingerprint of 63 letters and a g
    // has the right length of 64 but one character that is not hexadecimal, which a length check
    // alone would pass. s.der is refused because it lacks key encipherment and --card-public-key
    // is not given.
    const Case cases[] = {
        {{"encrypt", "in.txt", "out", "--out", "c"}, invalid},
        {{"encrypt", "in.txt", "out", "--card"}, invalid},
        {{"encrypt", "in.txt", "out", "--certificate"}, invalid},
        {{"encrypt", "in.txt", "out", "--card", "abc"}, "error: Expected a full certificate SHA-256 fingerprint.\n"},
        {{"encrypt", "in.txt", "out", "--card", std::string(63, 'a') + "g"},
         "error: Expected a full certificate SHA-256 fingerprint.\n"},
        {{"encrypt", "in.txt", "out", "--frobnicate"}, unknown},
        {{"encrypt", "in.txt", "out", "--card-public-key"}, unknown},
        {{"decrypt", "in.txt", "out", "--card-public-key", "--card-public-key", "--card", kFingerprint}, invalid},
        {{"decrypt", "in.txt", "out", "--certificate", "r.der"}, usage},
        {{"encrypt", "in.txt", "--password-stdin"}, usage},
        {{"encrypt", "in.txt", "out", "extra", "--password-stdin"}, usage},
        {{"encrypt", "in.txt", "out", "--confirm-removal", "--password-stdin"}, usage},
        {{"encrypt", "in.txt", "out", "--certificate", "r.der", "--card", kFingerprint}, usage},
        {{"encrypt", "in.txt", "out", "--certificate", "r.der", "--password-stdin"}, usage},
        {{"decrypt", "in.txt", "out", "--card", kFingerprint, "--password-stdin"}, usage},
        {{"encrypt", "in.txt", "out"}, nonInteractive},
        {{"decrypt", "in.txt", "out"}, nonInteractive},
        {{"encrypt", "missing", "taken", "--password-stdin"}, exists},
        {{"encrypt", "in.txt", "dangling", "--password-stdin"}, exists},
        {{"encrypt", "missing", "out", "--password-stdin"}, invalid},
        {{"encrypt", "in.txt", "no-folder/out", "--password-stdin"},
         "error: The file could not be written: No such file or directory\n"},
        {{"encrypt", "in.txt", "out", "--certificate", "s.der"}, invalid},
        {{"encryption-certs", "--card", kFingerprint}, invalid},
        {{"encryption-certs", "--out", "x.cer"}, invalid},
        {{"encryption-certs", "extra"}, invalid},
        {{"encryption-certs", "--certificate", "r.der"}, invalid},
        {{"encryption-certs", "--password-stdin"}, invalid},
        {{"encryption-certs", "--confirm-removal"}, invalid},
        {{"remove-file", "in.txt"}, removeUsage},
        {{"remove-file", "in.txt", "taken", "--confirm-removal"}, removeUsage},
        {{"remove-file", "in.txt", "--confirm-removal", "--password-stdin"}, removeUsage},
        {{"remove-file", "in.txt", "--confirm-removal", "--card-public-key", "--certificate", "r.der"}, removeUsage},
        {{"remove-file", "in.txt", "--confirm-removal", "--unknown"}, unknown},
    };
    // Read once "taken" and "dangling" exist, so the comparison at the end sees only what the runs
    // add or remove, temporary files included.
    const std::set<std::string> before = namesIn(dir.path());
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.arguments) line += a + " ";
        const ProcessResult r = run(c.arguments, "password\n");
        EXPECT_EQ(r.exitCode, 1) << line;
        EXPECT_EQ(r.err, c.err) << line;
        EXPECT_EQ(r.out, "") << line;
    }
    EXPECT_EQ(namesIn(dir.path()), before);
    EXPECT_EQ(test::readText(dir / "taken"), "keep");
    EXPECT_EQ(test::readText(dir / "in.txt"), "the content\n");
}

TEST_F(FileCommands, PasswordFilesBothWaysThroughStandardInput) {
    ProcessResult r = run({"encrypt", "in.txt", "sealed", "--password-stdin"}, "p\xC3\xA4ss\r\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Saved: " + path("sealed") + "\n");
    EXPECT_EQ(r.err, "");
    struct stat st {};
    ASSERT_EQ(::stat(path("sealed").c_str(), &st), 0);
    // 07777 keeps the set-id and sticky bits in the comparison, so the mode must be exactly owner
    // read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // 96 bytes stand before the ciphertext. The content has 12 bytes and AES-CBC padding fills it
    // to one block of 16, so 96 + 16 = 112.
    EXPECT_EQ(fs::file_size(dir / "sealed"), 112u);

    // The CR LF is not part of the password: a plain LF line opens it.
    r = run({"decrypt", "sealed", "opened", "--password-stdin"}, "p\xC3\xA4ss\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Saved: " + path("opened") + "\n");
    EXPECT_EQ(r.err, kDecryptWarning);
    EXPECT_EQ(test::readText(dir / "opened"), "the content\n");

    r = run({"decrypt", "sealed", "wrong", "--password-stdin"}, "pass\n");
    if (r.exitCode != 0) {  // about one wrong password in 256 passes the padding check with garbage
        EXPECT_EQ(r.err, "error: Unable to decrypt. Check the password and the file.\n");
        EXPECT_FALSE(fs::exists(dir / "wrong"));
    }
    r = run({"encrypt", "in.txt", "empty", "--password-stdin"}, "");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: Enter a password of 1\u20132,047 UTF-16 characters.\n");
}

// A password line longer than any password the format takes is refused; it used to be cut to the
// empty password, which opened a file sealed under the empty password (made here with openssl).
TEST_F(FileCommands, APasswordLineTooLongForAnyPasswordIsRefused) {
    const std::string salt(32, '3'), iv(32, '4');
    // Derives the 32-byte AES key outside the program. An empty hexpass is the empty password, and
    // id 1 asks the PKCS#12 derivation for key material rather than an IV or a MAC key. Digest,
    // iteration count and id must agree with the program's, or the first decrypt below fails.
    test::runChecked({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "hexpass:", "-kdfopt",
                      "hexsalt:" + salt, "-kdfopt", "iter:65537", "-kdfopt", "id:1", "-binary", "-out", path("key"),
                      "PKCS12KDF"});
    test::runChecked({"openssl", "enc", "-aes-256-cbc", "-K", test::hex(test::readFile(dir / "key")), "-iv", iv, "-in",
                      path("in.txt"), "-out", path("ciphertext")});
    // The file is salt, IV, 64 further bytes and then the ciphertext: 16 + 16 + 64 = 96 bytes in
    // front.
    std::vector<std::uint8_t> sealed = test::unhex(
        salt + iv +
        "3c31b9cf56c4c47f7c95c6ca9d1669c2cbb127220dcd804c42fcf68714a8c38806267e72542d47532598e52090219677cf38bb5d906da1"
        "e7a2a2b351b871a82f");
    const std::vector<std::uint8_t> ciphertext = test::readFile(dir / "ciphertext");
    sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
    test::writeFile(dir / "sealed-empty", sealed);
    // Shows first that the file does open with an empty password. Without this, the refusal below
    // could come from a damaged file and prove nothing.
    ProcessResult r = run({"decrypt", "sealed-empty", "opened", "--password-stdin"}, "\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;  // the empty password opens it
    EXPECT_EQ(test::readText(dir / "opened"), "the content\n");

    // 2,047 UTF-16 units take at most 2,047 x 3 = 6,141 bytes in UTF-8, so 9,000 bytes cannot be a
    // valid password in any script.
    const std::string tooLong(9000, 'x');
    // For decrypt the refusal can come only from the length, as the empty password was accepted
    // above; encrypt gives the same message for an empty and an overlong line.
    for (const char* command : {"decrypt", "encrypt"}) {
        SCOPED_TRACE(command);
        const std::string input = std::string(command) == "decrypt" ? "sealed-empty" : "in.txt";
        const std::string output = std::string("never-") + command;
        r = run({command, input, output, "--password-stdin"}, tooLong + "\n");
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "error: Enter a password of 1\u20132,047 UTF-16 characters.\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(dir / output));
    }
}

TEST_F(FileCommands, CertificateEncryptionOpensWithOpenSSL) {
    ProcessResult r = run({"encrypt", "in.txt", "for-r", "--certificate", "r.der"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Saved: " + path("for-r") + "\n");
    // openssl acts as an independent reader: it finds its entry by the recipient certificate and
    // unwraps with the matching key. -binary keeps it from changing line ends, so the bytes can be
    // compared.
    test::runChecked({"openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in", path("for-r"), "-recip",
                      path("r.pem"), "-inkey", path("r.key"), "-out", path("back")});
    EXPECT_EQ(test::readText(dir / "back"), "the content\n");
    // A signing certificate only with the explicit compatibility option.
    r = run({"encrypt", "in.txt", "for-s", "--certificate", "s.der", "--card-public-key"});
    // The same certificate without --card-public-key is a row in the table of refusals; with it,
    // the missing key encipherment usage is passed over.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    test::runChecked({"openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in", path("for-s"), "-recip",
                      path("s.pem"), "-inkey", path("s.key"), "-out", path("back-s")});
    EXPECT_EQ(test::readText(dir / "back-s"), "the content\n");
}

// Runs the program on a pseudo-terminal, typing the answers at the prompts.
nlohmann::json onTerminal(const fs::path& cwd, const std::vector<std::string>& answers,
                          const std::vector<std::string>& arguments) {
    // Command line for the script: the answers, then --, then the program and its arguments. An
    // answer is written as prompt=text, so "File password: =one" types one when "File password: "
    // appears.
    std::vector<std::string> argv = {"/usr/bin/python3", test::fixture("protection/pty_run.py").string()};
    argv.insert(argv.end(), answers.begin(), answers.end());
    argv.push_back("--");
    argv.push_back(ORLENDA_PATH);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessOptions o;
    o.cwd = cwd;
    // The script prints JSON; "status" in it is the program's exit code and "transcript" what the
    // terminal showed. A refusal by the program is therefore read from the JSON and not from the
    // script's own exit code.
    return nlohmann::json::parse(test::runChecked(argv, o).out);
}

TEST_F(FileCommands, PromptsOnTheTerminalWithoutEcho) {
    const std::string password = "correct horse";
    nlohmann::json r = onTerminal(dir.path(), {"File password: =" + password, "Confirm file password: =" + password},
                                  {"encrypt", "in.txt", "typed"});
    EXPECT_EQ(r["status"], 0) << r;
    const std::string transcript = r["transcript"];
    EXPECT_EQ(transcript.find(password), std::string::npos) << "the password was echoed: " << transcript;
    EXPECT_NE(transcript.find("File password: "), std::string::npos);
    EXPECT_NE(transcript.find("Confirm file password: "), std::string::npos);
    EXPECT_NE(transcript.find("Saved: " + path("typed")), std::string::npos);

    r = onTerminal(dir.path(), {"File password: =" + password}, {"decrypt", "typed", "untyped"});
    EXPECT_EQ(r["status"], 0) << r;
    EXPECT_EQ(std::string(r["transcript"]).find("Confirm"), std::string::npos) << "decrypt asks once";
    EXPECT_EQ(test::readText(dir / "untyped"), "the content\n");

    r = onTerminal(dir.path(), {"File password: =one", "Confirm file password: =two"}, {"encrypt", "in.txt", "never"});
    EXPECT_EQ(r["status"], 1) << r;
    EXPECT_NE(std::string(r["transcript"]).find("error: Passwords do not match."), std::string::npos) << r;
    EXPECT_FALSE(fs::exists(dir / "never"));
}

// A typed password goes from the terminal into wiping buffers only: no released heap block of the
// program holds it (the C library's password prompt left it in its stream buffer).
TEST_F(FileCommands, ATypedPasswordIsNotLeftInReleasedMemory) {
    const std::string password = "typed-marker-5E1F";
    // The probe is set through env on the pseudo-terminal side, so it is loaded into the program
    // and not into Python, which holds the password in its own arguments. Adjacent string literals
    // are joined, so FREED_SECRETS_PROBE must be a literal.
    const std::vector<std::string> probed = {"/usr/bin/env", "LD_PRELOAD=" FREED_SECRETS_PROBE,
                                             "VELMORA_FREED_SECRETS=" + password, ORLENDA_PATH};
    const auto command = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), probed.begin(), probed.end());
        return arguments;
    };
    std::vector<std::string> argv = {"/usr/bin/python3", test::fixture("protection/pty_run.py").string(),
                                     "File password: =" + password, "Confirm file password: =" + password, "--"};
    for (const std::string& a : command({"encrypt", "in.txt", "sealed"})) argv.push_back(a);
    ProcessOptions o;
    o.cwd = dir.path();
    nlohmann::json r = nlohmann::json::parse(test::runChecked(argv, o).out);
    EXPECT_EQ(r["status"], 0) << r;
    // The probe's finding is looked for in the transcript, so this check means something only
    // together with status 0, which shows that the password was really read and used.
    EXPECT_EQ(std::string(r["transcript"]).find("freed secret"), std::string::npos) << r;

    argv = {"/usr/bin/python3", test::fixture("protection/pty_run.py").string(), "File password: =" + password, "--"};
    for (const std::string& a : command({"decrypt", "sealed", "opened"})) argv.push_back(a);
    r = nlohmann::json::parse(test::runChecked(argv, o).out);
    EXPECT_EQ(r["status"], 0) << r;
    EXPECT_EQ(std::string(r["transcript"]).find("freed secret"), std::string::npos) << r;
    EXPECT_EQ(test::readText(dir / "opened"), "the content\n");
}

TEST_F(FileCommands, ReportsTheAbsolutePathOfARelativeOutput) {
    fs::create_directory(dir / "sub");
    const ProcessResult r = run({"encrypt", "in.txt", "sub/../sub/x", "--password-stdin"}, "pw\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The relative name is joined to the working directory as typed: sub/../sub/x is not shortened
    // to sub/x.
    EXPECT_EQ(r.out, "Saved: " + (dir.path() / "sub/../sub/x").string() + "\n");
}

// The program killed once its temporary file appears: the output name never shows a partial file.
TEST_F(FileCommands, AKilledEncryptLeavesNothingUnderTheOutputName) {
    // 60 MiB keeps the program busy long enough for the kill to arrive before it finishes.
    const std::vector<std::uint8_t> big(60 * 1024 * 1024, 0x5A);
    test::writeFile(dir / "big.bin", big);
    fs::create_directory(dir / "out");
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is in place before the program starts; otherwise the first name could be missed
    // and the read below might block for good.
    ASSERT_GE(::inotify_add_watch(watch, (dir / "out").c_str(), IN_CREATE), 0);

    const std::string output = (dir / "out" / "big.enc").string();
    test::RunningProcess child = test::start({ORLENDA_PATH, "encrypt", path("big.bin"), output, "--password-stdin"});
    ASSERT_EQ(::write(child.input, "pw\n", 3), 3);

    // The bytes are read as inotify_event below, so the buffer needs its alignment. One event is
    // 16 bytes plus a name of up to 256 with its NUL, so 4096 holds at least one, which read
    // requires.
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);  // blocks until the first name appears
    ::kill(child.pid, SIGKILL);
    ::close(watch);
    const int status = child.finish();
    // Checked only after the kill and finish, because a fatal assertion returns at once and would
    // skip both.
    ASSERT_GT(n, 0);
    const auto* first = reinterpret_cast<const inotify_event*>(events);
    EXPECT_NE(std::string(first->name), "big.enc") << "the first name made is a temporary one";
    // A kill shows as 128 + 9 = 137. Another code means the output may have been completed, and
    // the checks on it would say nothing about an interruption.
    EXPECT_EQ(status, 128 + SIGKILL) << "the program finished before it was killed";
    EXPECT_FALSE(fs::exists(output));
    // SIGKILL leaves no chance to clean up, so a temporary file may stay, but its name has to
    // start with a dot.
    for (const std::string& name : namesIn(dir / "out"))
        EXPECT_EQ(name[0], '.') << name << " would look like an output";
}

TEST_F(FileCommands, RemovesOnlyWhatItMayOverwrite) {
    const test::ShmDir shm;
    if (!shm.ok()) GTEST_SKIP() << "no /dev/shm";
    test::writeText(shm / "secret", "to be removed");
    test::writeText(shm / "target", "stays");
    fs::create_symlink(shm / "target", shm / "link");
    ProcessResult r = run({"remove-file", (shm / "secret").string(), "--confirm-removal"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Removed. Other copies and physical remnants may remain.\n");
    EXPECT_FALSE(fs::exists(shm / "secret"));

    struct Case {
        std::string path;
        std::string err;
    };
    // The link is refused at opening although its target is an ordinary file. /proc/self/comm can
    // be opened, since a process may write its own, and fails only at the later check of the kind
    // of file. A missing path gets the same message as the link.
    const Case cases[] = {
        {(shm / "link").string(), "error: The file cannot be opened for writing\n"},
        {"/proc/self/comm", "error: Only a single-link regular file on a local disk can be overwritten\n"},
        {(shm / "missing").string(), "error: The file cannot be opened for writing\n"},
    };
    for (const Case& c : cases) {
        r = run({"remove-file", c.path, "--confirm-removal"});
        EXPECT_EQ(r.exitCode, 1) << c.path;
        EXPECT_EQ(r.err, c.err) << c.path;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(test::readText(shm / "target"), "stays");
    EXPECT_TRUE(fs::is_symlink(shm / "link"));
}

}  // namespace
}  // namespace velmora
