// Reading files named by a signature beneath a folder, on the real file system: names refused
// before anything is opened, links never followed, FIFOs refused without blocking, every
// descriptor closed.
#include "signing/DetachedDocumentAccess.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Kind = DetachedDocumentAccess::AccessError::Kind;
using test::TempDir;

// The iterator's own descriptor on /proc/self/fd is counted too, in every call alike, so two
// results can be compared although each is higher than the number of files otherwise open.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Turns a read into a value the tests can compare: the kind of the AccessError, or nullopt when
// the read succeeded. An exception of another type is not caught and fails the test.
std::optional<Kind> failure(std::string_view name, const fs::path& base) {
    try {
        DetachedDocumentAccess::read(name, base);
        return std::nullopt;
    } catch (const DetachedDocumentAccess::AccessError& e) {
        return e.kind();
    }
}

class DetachedDocumentAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "a" / "b");
        test::writeText(dir / "a" / "b" / "c.xml", "<c/>");
        test::writeText(dir / "doc.xml", "document");
        test::writeText(dir / "outside.txt", "outside");
        // Counted last, once the setup has written its files. A test that opens descriptors itself
        // has to close them before it ends, or TearDown reports them.
        descriptorsBefore = openDescriptors();
    }
    // This runs after refused reads as well as successful ones, so a descriptor kept on an error
    // path shows up here as a higher count.
    void TearDown() override { EXPECT_EQ(openDescriptors(), descriptorsBefore) << "a descriptor was left open"; }

    TempDir dir;
    std::size_t descriptorsBefore = 0;
};

TEST_F(DetachedDocumentAccessTest, PlainRelativeNamesAreRead) {
    EXPECT_EQ(test::readFile(dir / "a" / "b" / "c.xml"), DetachedDocumentAccess::read("a/b/c.xml", dir.path()));
    EXPECT_EQ(bytesOf("document"), DetachedDocumentAccess::read("doc.xml", dir.path()));
    // The folder's own path may hold "." and "..", and links (it is the user's, not the signature's).
    fs::create_directory_symlink(dir / "a", dir / "link-to-a");
    // The base goes into a, back out through "..", and through the link into a again, so b/c.xml
    // beneath it is a/b/c.xml.
    EXPECT_EQ(bytesOf("<c/>"), DetachedDocumentAccess::read("b/c.xml", dir / "a" / ".." / "link-to-a"));
}

TEST_F(DetachedDocumentAccessTest, UnsafeNamesAreRefusedBeforeOpening) {
    // Names such as c:d match nothing in the folder. If they were looked up they would come back
    // as unavailable, like the missing entries below, so unsafeReference shows that the name
    // itself was judged.
    for (std::string name : {"a/../b", "./a", "/etc/passwd", "a//b", "a/", "", "a\\b", "c:d", "..", ".", "a/./b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failure(name, dir.path()), Kind::unsafeReference);
    }
    // The explicit length keeps the embedded NUL: 7 characters, the NUL and 4 more make 12.
    // Without it the string would end at "doc.xml", which exists and can be read.
    EXPECT_EQ(failure(std::string("doc.xml\0.pdf", 12), dir.path()), Kind::unsafeReference);
    // Even when the base is missing: the name is judged first.
    EXPECT_EQ(failure("../x", dir / "missing"), Kind::unsafeReference);
}

TEST_F(DetachedDocumentAccessTest, LinksAnywhereInTheNameAreUnavailable) {
    // All three links lead to something inside the folder, so they are refused for being links and
    // not for where they point.
    fs::create_symlink(dir / "outside.txt", dir / "a" / "last.txt");
    fs::create_directory_symlink(dir / "a" / "b", dir / "a" / "middle");
    fs::create_symlink("b/c.xml", dir / "a" / "relative.xml");
    EXPECT_EQ(failure("a/last.txt", dir.path()), Kind::unavailable);
    EXPECT_EQ(failure("a/middle/c.xml", dir.path()), Kind::unavailable);
    EXPECT_EQ(failure("a/relative.xml", dir.path()), Kind::unavailable);
    // A regular file where a folder is expected, and a missing entry.
    EXPECT_EQ(failure("doc.xml/c.xml", dir.path()), Kind::unavailable);
    EXPECT_EQ(failure("a/missing.xml", dir.path()), Kind::unavailable);
    // An acceptable name under a missing base is unavailable, while "../x" under the same base was
    // refused for its name.
    EXPECT_EQ(failure("doc.xml", dir / "missing"), Kind::unavailable);
}

TEST_F(DetachedDocumentAccessTest, OnlyRegularFilesAreRead) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Nobody writes to the FIFO: a blocking open would hang the test here.
    EXPECT_EQ(failure("fifo", dir.path()), Kind::unsafeReference);
    // A folder exists and can be opened, so it is reported as an unsafe reference, unlike a
    // missing entry.
    EXPECT_EQ(failure("a", dir.path()), Kind::unsafeReference);
    EXPECT_EQ(failure("a/b", dir.path()), Kind::unsafeReference);
}

TEST_F(DetachedDocumentAccessTest, SizesAroundTheReadChunk) {
    // Empty, one byte, one below, at and one above 65536, and 196615 bytes, which is three full
    // chunks and a tail of 7.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                             std::size_t{3 * 65536 + 7}}) {
        SCOPED_TRACE(size);
        Bytes content(size);
        // With i * 7 alone the pattern repeats every 256 bytes and all 65536-byte chunks would be
        // equal. The i / 251 term makes byte 65536 a 5 where byte 0 is 0, so a repeated or swapped
        // chunk is noticed.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        test::writeFile(dir / "sized.bin", content);
        EXPECT_EQ(DetachedDocumentAccess::read("sized.bin", dir.path()), content);
    }
}

TEST_F(DetachedDocumentAccessTest, ReadOpenFileKeepsTheDescriptor) {
    const int fd = ::open((dir / "doc.xml").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(DetachedDocumentAccess::readOpenFile(fd), bytesOf("document"));
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0) << "the descriptor must stay open";
    ::close(fd);
    const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    // Opening the folder succeeds, so the refusal comes from readOpenFile itself; the descriptor
    // still belongs to the test afterwards.
    EXPECT_THROW(DetachedDocumentAccess::readOpenFile(directory), DetachedDocumentAccess::AccessError);
    ::close(directory);
    EXPECT_THROW(DetachedDocumentAccess::readOpenFile(-1), DetachedDocumentAccess::AccessError);
}

TEST_F(DetachedDocumentAccessTest, CompanionsPreferTheLastSelectedFile) {
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two");
    test::writeText(dir / "one" / "doc.xml", "first selected");
    test::writeText(dir / "two" / "doc.xml", "second selected");
    test::writeText(dir / "sibling.xml", "next to the document");
    fs::create_symlink(dir / "outside.txt", dir / "linked.xml");
    // Two selected files are called doc.xml and the later one wins over both the first and the
    // doc.xml beside the signature. sibling.xml was not selected and comes from the signature's
    // folder. The last three names are left out of the result without an exception, and
    // signature.xml itself need not exist.
    const auto found =
        DetachedDocumentAccess::companions({"doc.xml", "sibling.xml", "sub/doc.xml", "missing.xml", "linked.xml"},
                                           dir / "signature.xml", {dir / "one" / "doc.xml", dir / "two" / "doc.xml"});
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at("doc.xml"), bytesOf("second selected"));
    EXPECT_EQ(found.at("sibling.xml"), bytesOf("next to the document"));
}

TEST(DocumentImportPolicy, NewFilesKeepOrderAndDropDuplicates) {
    // b.pdf is already present, the second a.pdf repeats the first, and the name ending in a slash
    // is a folder, which leaves one file.
    EXPECT_EQ(DocumentImportPolicy::newFiles(
                  {"file:///d/a.pdf", "file:///d/b.pdf", "file:///d/a.pdf", "file:///d/folder/"}, {"file:///d/b.pdf"}),
              (std::vector<std::string>{"file:///d/a.pdf"}));
    // Files are compared after normalising: the first two both mean /d/c.pdf, and %20 on localhost
    // equals the plain space. The spelling seen first is returned unchanged, and the https address
    // is dropped.
    EXPECT_EQ(DocumentImportPolicy::newFiles({"FILE:///d/./x/../c.pdf", "file:///d/c.pdf", "https://example.test/d.pdf",
                                              "file://localhost/d/e%20f.pdf", "file:///d/e f.pdf"},
                                             {}),
              (std::vector<std::string>{"FILE:///d/./x/../c.pdf", "file://localhost/d/e%20f.pdf"}));
}

}  // namespace
}  // namespace velmora
