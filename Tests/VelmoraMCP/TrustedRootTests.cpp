// Trusted roots on a real file system: links in every position, files that are not regular, sizes at
// the limit, private modes and owners, exclusive writes and removal.
#include "MCPTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "VelmoraMCP/TrustedRoot.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

namespace velmora::mcp {
namespace {

namespace fs = std::filesystem;
using test::failureOf;
using velmora::test::TempDir;

// The chmod after writing makes the mode exact, since the umask may have cut it at creation.
void makeFile(const fs::path& path, std::size_t size, mode_t mode = 0644) {
    velmora::test::writeText(path, std::string(size, 'x'));
    ::chmod(path.c_str(), mode);
}

TEST(MCPFailure, RawValuesInDeclarationOrderAndNothingElse) {
    // The position in this list is the numeric value of the kind, through the cast below. A kind
    // added in the middle or moved shifts the values after it and fails here.
    const std::vector<std::string> expected = {
        "INVALID_ARGUMENT",   "PATH_DENIED",   "LIMIT_EXCEEDED",         "UNSUPPORTED",
        "BROKER_UNAVAILABLE", "UNKNOWN_JOB",   "CREDENTIAL_UNAVAILABLE", "SIGNING_DISABLED",
        "PIN_INCORRECT",      "PIN_BLOCKED",   "CARD_CHANGED",           "NO_CARD",
        "OUTCOME_UNKNOWN",    "NETWORK_FAILED"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const MCPFailure failure(static_cast<MCPFailure::Kind>(i));
        EXPECT_EQ(failure.rawValue(), expected[i]);
        EXPECT_EQ(MCPFailure::fromRawValue(expected[i]), failure);
        // All kinds share one text, so what() tells nothing about the cause; only rawValue does.
        EXPECT_STREQ(failure.what(), "The operation could not be completed.");
    }
    // Matching is exact: other case or a trailing space gives no kind, and unknown names are not
    // mapped to a default.
    for (const char* other : {"", "path_denied", "PATH_DENIED ", "BUSY", "SIGNING_FAILED"})
        EXPECT_FALSE(MCPFailure::fromRawValue(other)) << other;
}

TEST(TrustedRoot, OpensRealDirectoriesOnly) {
    TempDir dir;
    fs::create_directories(dir / "real/inner");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const std::string base = dir.path().string();
    // Doubled and trailing slashes are accepted in the path of a root, though "." and ".." are
    // not, and read refuses such slashes in relative paths.
    EXPECT_EQ(failureOf([&] { TrustedRoot(base + "/real//inner/", false); }), "(none)");
    EXPECT_EQ(failureOf([&] { TrustedRoot("/", false); }), "(none)");
    // Some of these lead to a real directory if resolved the ordinary way, such as link/inner or
    // real/../real, and are still refused. The length 6 keeps the zero byte inside the last
    // string; without it the string would end at "/re".
    for (const std::string& refused :
         {std::string("real"), std::string(""), base + "/link", base + "/link/inner", base + "/real/./inner",
          base + "/real/../real", base + "/missing", base + "/real/inner/file", base + std::string("/re\0al", 6)}) {
        EXPECT_EQ(failureOf([&] { TrustedRoot(refused, false); }), "PATH_DENIED") << refused;
    }
    // In the loop above this path did not exist. Now it names a regular file, and the answer is
    // the same.
    makeFile(dir / "real/inner/file", 1);
    EXPECT_EQ(failureOf([&] { TrustedRoot(base + "/real/inner/file", false); }), "PATH_DENIED");
}

TEST(TrustedRoot, PrivateDirectoryNeedsOwnerAndExactMode) {
    TempDir dir;
    const fs::path spool = dir / "spool";
    fs::create_directory(spool);
    struct Case {
        mode_t mode;
        bool opens;
    };
    // The private flag asks for exactly 0700. Even 0711, which lets others pass through but not
    // list, is too open. Without the flag each of these modes opens.
    for (const Case& c : {Case{0700, true}, Case{0755, false}, Case{0750, false}, Case{0711, false}}) {
        ::chmod(spool.c_str(), c.mode);
        EXPECT_EQ(failureOf([&] { TrustedRoot(spool.string(), true); }), c.opens ? "(none)" : "PATH_DENIED")
            << std::oct << c.mode;
        EXPECT_EQ(failureOf([&] { TrustedRoot(spool.string(), false); }), "(none)");
    }
    // Skipping returns from the test here, so the mode checks above still count for an ordinary
    // user.
    if (::getuid() != 0) GTEST_SKIP() << "changing the owner needs root";
    ::chmod(spool.c_str(), 0700);
    ASSERT_EQ(::chown(spool.c_str(), 65534, 65534), 0);
    // The mode is 0700 again, so only the foreign owner can cause the refusal.
    EXPECT_EQ(failureOf([&] { TrustedRoot(spool.string(), true); }), "PATH_DENIED");
}

TEST(TrustedRoot, RelativePathRules) {
    TempDir dir;
    fs::create_directories(dir / "a");
    makeFile(dir / "a/b.pdf", 3);
    const TrustedRoot root(dir.path().string(), false);
    EXPECT_EQ(root.read("a/b.pdf", 100, false), bytesOf("xxx"));
    // The system itself would resolve "a//b.pdf", "./a/b.pdf" or "a/../a/b.pdf" to the file just
    // read. They are refused for their spelling, before it matters what they name.
    for (const char* refused :
         {"", "/a", "a/", "a//b.pdf", "./a/b.pdf", "a/./b.pdf", "a/../a/b.pdf", "..", "a:b", "a\\b", "a/b.pdf/"}) {
        EXPECT_EQ(failureOf([&] { root.read(refused, 100, false); }), "PATH_DENIED") << refused;
    }
    // "a/b.pdf" has 7 bytes, so the length 8 takes in a zero byte. Cut at that byte, as a C string
    // would be, the path would name the existing file.
    EXPECT_EQ(failureOf([&] { root.read(std::string("a/b.pdf\0", 8), 100, false); }), "PATH_DENIED");

    // 1,024 bytes resolve; 1,025 do not, whatever they name.
    std::string path;
    fs::path deep = dir.path();
    // Pieces of 200 bytes stay below the usual limit of 255 for one name. Five of them with their
    // slashes give 1005 bytes; a sixth would pass 1024, so the loop stops and the file name gets
    // the remaining 19.
    while (path.size() + 201 < 1024) {
        const std::string piece(200, 'd');
        path += piece + "/";
        deep /= piece;
    }
    const std::string name(1024 - path.size(), 'f');
    fs::create_directories(deep);
    makeFile(deep / name, 1);
    ASSERT_EQ((path + name).size(), 1024u);
    EXPECT_EQ(root.read(path + name, 10, false).size(), 1u);
    EXPECT_EQ(failureOf([&] { root.read(path + name + "g", 10, false); }), "PATH_DENIED");
}

TEST(TrustedRoot, LinksInEveryPositionAreRefused) {
    TempDir dir;
    fs::create_directories(dir / "real/sub");
    makeFile(dir / "real/sub/doc.pdf", 4);
    fs::create_directory_symlink(dir / "real", dir / "dirlink");
    // A relative target is resolved from the link's own folder, so this leads to real/sub.
    fs::create_directory_symlink("sub", dir / "real/sublink");
    fs::create_symlink(dir / "real/sub/doc.pdf", dir / "real/sub/filelink.pdf");
    fs::create_hard_link(dir / "real/sub/doc.pdf", dir / "real/hard.pdf");
    const TrustedRoot root(dir.path().string(), false);
    EXPECT_EQ(root.read("real/sub/doc.pdf", 10, false).size(), 4u);
    // All three end at the document read above, inside the root. A link is refused as first part,
    // in the middle and as the file itself, even when it does not lead out.
    for (const char* refused : {"dirlink/sub/doc.pdf", "real/sublink/doc.pdf", "real/sub/filelink.pdf"})
        EXPECT_EQ(failureOf([&] { root.read(refused, 10, false); }), "PATH_DENIED") << refused;
    // Hard links are ordinary names of the file: the operator's README says so.
    EXPECT_EQ(root.read("real/hard.pdf", 10, false).size(), 4u);
    // A root bound to its directory stays bound when the path is replaced afterwards.
    fs::rename(dir / "real", dir / "moved");
    const TrustedRoot moved((dir / "moved").string(), false);
    fs::create_directories(dir / "real");
    EXPECT_EQ(moved.read("sub/doc.pdf", 10, false).size(), 4u);
}

TEST(TrustedRoot, OnlyRegularFilesAreRead) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    const TrustedRoot root(dir.path().string(), false);
    // A FIFO without a writer would block an ordinary open: the read must return at once.
    for (const char* refused : {"folder", "fifo", "missing"})
        EXPECT_EQ(failureOf([&] { root.read(refused, 10, false); }), "PATH_DENIED") << refused;
    // With "/" as root, an existing device can be tried without the right to create one.
    const TrustedRoot system("/", false);
    EXPECT_EQ(failureOf([&] { system.read("dev/null", 10, false); }), "PATH_DENIED");
    // Making a device node needs root, so this part runs only then and the rest of the test does
    // not depend on it.
    if (::getuid() == 0) {
        ASSERT_EQ(::mknod((dir / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        EXPECT_EQ(failureOf([&] { root.read("device", 10, false); }), "PATH_DENIED");
    }
}

TEST(TrustedRoot, SizeLimitAndPrivateFiles) {
    TempDir dir;
    makeFile(dir / "ten", 10, 0600);
    makeFile(dir / "empty", 0, 0600);
    makeFile(dir / "open", 4, 0644);
    const TrustedRoot root(dir.path().string(), false);
    // The limit is inclusive: 10 bytes pass with a limit of 10 and fail with 9. A limit of 0 still
    // admits an empty file, while a negative one admits nothing, not even that.
    EXPECT_EQ(root.read("ten", 10, true).size(), 10u);
    EXPECT_EQ(failureOf([&] { root.read("ten", 9, false); }), "LIMIT_EXCEEDED");
    EXPECT_EQ(root.read("empty", 0, true).size(), 0u);
    EXPECT_EQ(failureOf([&] { root.read("ten", 0, false); }), "LIMIT_EXCEEDED");
    EXPECT_EQ(failureOf([&] { root.read("empty", -1, false); }), "LIMIT_EXCEEDED");
    // The size fits, so the mode 0644 alone causes the refusal, as the next read without the
    // private flag shows.
    EXPECT_EQ(failureOf([&] { root.read("open", 10, true); }), "PATH_DENIED");
    EXPECT_EQ(root.read("open", 10, false).size(), 4u);
    // A private file needs exactly 0600. Stricter is no better: 0400 is refused like 0640, so a
    // file whose mode was cut by a umask would not be read back.
    for (mode_t mode : {0640, 0400, 0700, 0601}) {
        ::chmod((dir / "ten").c_str(), mode);
        EXPECT_EQ(failureOf([&] { root.read("ten", 10, true); }), "PATH_DENIED") << std::oct << mode;
    }
    if (::getuid() != 0) GTEST_SKIP() << "changing the owner needs root";
    ::chmod((dir / "ten").c_str(), 0600);
    // The mode is set back to 0600 first, so that the owner is the only thing wrong.
    ASSERT_EQ(::chown((dir / "ten").c_str(), 65534, 65534), 0);
    EXPECT_EQ(failureOf([&] { root.read("ten", 10, true); }), "PATH_DENIED");
    // Without the private flag the owner does not matter, and this part runs as root, which may
    // read the file despite its mode.
    EXPECT_EQ(root.read("ten", 10, false).size(), 10u);
}

// Sorted, since the order of a directory iterator is not fixed.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

TEST(TrustedRoot, WritesExclusivelyWithPrivateMode) {
    TempDir dir;
    fs::create_directory(dir / "requests");
    const TrustedRoot root(dir.path().string(), false);
    // A strict umask cuts the creation mode; the file must still be ours to read back.
    const mode_t old = ::umask(0777);
    // The result is kept and checked only after the umask is restored. A failing ASSERT returns
    // from the test at once, and the umask of 0777 would then apply to the tests that follow in
    // this process.
    const std::string written = failureOf([&] { root.writeExclusive("requests/job.json", bytesOf("{\"a\":1}")); });
    ::umask(old);
    ASSERT_EQ(written, "(none)");
    struct stat status {};
    ASSERT_EQ(::stat((dir / "requests/job.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // A second name for the same file, such as a temporary one left behind, would make this 2.
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(root.read("requests/job.json", 100, true), bytesOf("{\"a\":1}"));

    // A name already taken is reported differently from a bad path, and the first content stays.
    // The listing below also shows that the failed attempt leaves no extra file.
    EXPECT_EQ(failureOf([&] { root.writeExclusive("requests/job.json", bytesOf("other")); }), "BROKER_UNAVAILABLE");
    EXPECT_EQ(velmora::test::readText(dir / "requests/job.json"), "{\"a\":1}");
    EXPECT_EQ(names(dir / "requests"), std::vector<std::string>{"job.json"});
    // Writing follows the same path rules as reading, and a missing parent folder is not created.
    EXPECT_EQ(failureOf([&] { root.writeExclusive("requests/../x", bytesOf("x")); }), "PATH_DENIED");
    EXPECT_EQ(failureOf([&] { root.writeExclusive("missing/x", bytesOf("x")); }), "PATH_DENIED");
}

TEST(TrustedRoot, RemovesFilesOnly) {
    TempDir dir;
    makeFile(dir / "gone", 1);
    fs::create_directory(dir / "folder");
    const TrustedRoot root(dir.path().string(), false);
    EXPECT_EQ(failureOf([&] { root.remove("gone"); }), "(none)");
    EXPECT_FALSE(fs::exists(dir / "gone"));
    // Removing a file that is already gone is a failure, not a silent success, so a caller that
    // may remove twice has to expect it.
    EXPECT_EQ(failureOf([&] { root.remove("gone"); }), "PATH_DENIED");
    // The folder is empty, so it is refused for being a folder and not for having contents.
    EXPECT_EQ(failureOf([&] { root.remove("folder"); }), "PATH_DENIED");
    EXPECT_TRUE(fs::exists(dir / "folder"));
}

}  // namespace
}  // namespace velmora::mcp
