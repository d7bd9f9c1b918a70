// The protected-file primitives on real file systems: exclusive saving that leaves nothing behind,
// reading without following links, and overwrite-and-remove on tmpfs (/dev/shm, whatever the root
// file system of the machine), with its refusals.
#include "protection/FileProtectionError.hpp"
#include "protection/ProtectedFileIO.hpp"

#include "Support/TestSupport.hpp"

#include "VelmoraKit/protection/ProtectionTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Kind = FileProtectionError::Kind;
using FSKind = FileSystemError::Kind;

using test::failureOf;

// The FileSystemError a body throws, with its message.
std::optional<std::pair<FSKind, std::string>> fileSystemFailureOf(const std::function<void()>& body) {
    // A different exception type passes through and fails the calling test, so an empty result
    // means the body finished without throwing. Kind and message come back together because the
    // callers compare both.
    try {
        body();
    } catch (const FileSystemError& e) {
        return std::pair{e.kind(), std::string(e.what())};
    }
    return std::nullopt;
}

// The iterator skips "." and ".." but yields other dot files, so a hidden temporary file left in
// the folder would show up in the comparisons. The set makes the result independent of directory
// order.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Uses lstat so that a link reports its own mode, not its target's. The mask drops the file-type
// bits but keeps setuid, setgid and sticky, so a stray special bit also breaks the comparison with
// 0600.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(ProtectedFileIOSave, CreatesPrivateCompleteFilesAndNeverReplacesOne) {
    test::TempDir dir;
    // The umask belongs to the whole process, so it is put back right after the save. With a umask
    // of 0 nothing is filtered out: a file created as 0666 would stay 0666 and fail the check,
    // while the usual 022 would still leave it readable by others.
    const mode_t umask = ::umask(0);  // the mode is 0600 whatever the process allows
    ProtectedFileIO::saveNew(bytesOf("content"), dir / "out");
    ::umask(umask);
    EXPECT_EQ(test::readText(dir / "out"), "content");
    EXPECT_EQ(modeOf(dir / "out"), 0600u);
    ProtectedFileIO::saveNew({}, dir / "empty");
    EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
    EXPECT_EQ(modeOf(dir / "empty"), 0600u);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"out", "empty"})) << "no temporary file stays";

    // An existing file and a dangling link both hold the name; neither is touched.
    test::writeText(dir / "taken", "original");
    // fs::exists follows links and reports false for this name, so an existence test made that way
    // would miss it. Creating the file through the link would make "nowhere", which is checked
    // below.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // "out" was made by saveNew itself earlier in this test, so a second save to the same name is
    // refused just like one over a foreign file.
    for (const char* name : {"taken", "dangling", "out"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf([&] { ProtectedFileIO::saveNew(bytesOf("new"), dir / name); }), Kind::outputExists);
    }
    EXPECT_EQ(test::readText(dir / "taken"), "original");
    EXPECT_EQ(test::readText(dir / "out"), "content");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"out", "empty", "taken", "dangling"}));
}

TEST(ProtectedFileIOSave, AMissingFolderIsAWriteFailureNamingTheReason) {
    test::TempDir dir;
    // The parent "no" does not exist, and saving is expected to report that rather than create it.
    // The system's error text is part of the expected message.
    const auto failure = fileSystemFailureOf([&] { ProtectedFileIO::saveNew(bytesOf("x"), dir / "no" / "out"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->first, FSKind::writeFailed);
    EXPECT_EQ(failure->second, "The file could not be written: No such file or directory");
    EXPECT_EQ(FileSystemError::writeFailed("r").code(), 512);
    EXPECT_EQ(FileSystemError::noWritePermission().code(), 513);
    EXPECT_EQ(FileSystemError::lockingFailed().code(), 255);
    EXPECT_EQ(FileSystemError::unsupported().code(), 3328);
}

TEST(ProtectedFileIOSave, AFailedWriteLeavesNothingItMade) {
    // A file-size limit makes the write fail part way, in a child so the limit stays there.
    test::TempDir dir;
    // The child leaves through _exit, which runs no destructors. Its copy of TempDir therefore
    // does not delete the folder, and the parent can still look for leftovers after waiting.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, crossing the limit gives the error EFBIG instead of killing the
        // child. Of the 100,000 bytes at most 4,096 fit, so the failure comes once data may
        // already be on disk and there is something to clean up.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The exit status tells the parent what happened: 0 is the expected error, 1 means nothing
        // was thrown, 2 a FileSystemError of another kind or text, 3 another exception.
        int status = 1;
        try {
            ProtectedFileIO::saveNew(Bytes(100'000, 1), dir / "big");
        } catch (const FileSystemError& e) {
            status = e.kind() == FSKind::writeFailed &&
                             std::string(e.what()) == "The file could not be written: File too large"
                         ? 0
                         : 2;
        } catch (...) {
            status = 3;
        }
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED comes first because the exit status has no meaning for a child ended by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(ProtectedFileIORead, ReadsRegularFilesOnlyAndUpToTheLimit) {
    test::TempDir dir;
    test::writeText(dir / "file", "abc");
    EXPECT_EQ(ProtectedFileIO::read(dir / "file"), bytesOf("abc"));
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // ftruncate sets the size without writing data, so files around the read limit are cheap to
    // make. They read back as zeros.
    const auto limitSized = [&](std::size_t size) {
        const fs::path p = dir / ("sized-" + std::to_string(size));
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
        return p;
    };
    // The limit is inclusive: a file of exactly readLimit bytes is returned whole, and the "one
    // byte over" case below fails.
    EXPECT_EQ(ProtectedFileIO::read(limitSized(ProtectedFileIO::readLimit)).size(), ProtectedFileIO::readLimit);
    struct Case {
        const char* name;
        fs::path path;
        Kind failure;
    };
    // A link is reported like a missing file, although its target is readable. The directory and
    // the FIFO share the kind used for oversized files. No process writes to the FIFO, so a
    // blocking open for reading would hang this test instead of failing it.
    const Case cases[] = {
        {"missing", dir / "missing", Kind::invalidFormat},
        {"symbolic link", dir / "link", Kind::invalidFormat},
        {"directory", dir / "folder", Kind::tooLarge},
        {"FIFO", dir / "fifo", Kind::tooLarge},
        {"one byte over", limitSized(ProtectedFileIO::readLimit + 1), Kind::tooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { (void)ProtectedFileIO::read(c.path); }), c.failure);
    }
}

class ProtectedFileIORemove : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so the tests below can use shm
    // without checking it. The member is constructed before SetUp, once for each test, and its
    // destructor removes the folder.
    void SetUp() override {
        if (!shm.ok()) GTEST_SKIP() << "no /dev/shm";
    }
    test::ShmDir shm;
};

TEST_F(ProtectedFileIORemove, OverwritesBeforeUnlinking) {
    const Bytes original(200'000, 0xA5);
    test::writeFile(shm / "secret", original);
    // A descriptor opened beforehand sees what the file held when its name went.
    const int before = ::open((shm / "secret").c_str(), O_RDONLY);
    // The open descriptor keeps the file's data reachable after its last name is gone, which is
    // what allows the check of the contents after removal.
    ASSERT_GE(before, 0);
    ProtectedFileIO::overwriteAndRemove(shm / "secret");
    EXPECT_FALSE(fs::exists(shm / "secret"));
    // One byte more than the original size, so a file that had grown would return 200,001 bytes
    // and fail the length check.
    Bytes seen(original.size() + 1);
    const ssize_t n = ::pread(before, seen.data(), seen.size(), 0);
    ::close(before);
    ASSERT_EQ(n, static_cast<ssize_t>(original.size())) << "neither truncated nor extended";
    seen.resize(static_cast<std::size_t>(n));
    EXPECT_NE(seen, original);
    // Random data holds a given byte value about once in 256, here 200,000 / 256, or about 781
    // times. The bound of 2,000 leaves ample room for chance but catches a file that was
    // overwritten only in part.
    EXPECT_LT(std::count(seen.begin(), seen.end(), 0xA5), 2000) << "random bytes, not the old content";

    test::writeFile(shm / "empty", {});
    ProtectedFileIO::overwriteAndRemove(shm / "empty");
    EXPECT_FALSE(fs::exists(shm / "empty"));
}

TEST_F(ProtectedFileIORemove, RefusesWhatItMustNotOverwrite) {
    test::writeText(shm / "target", "keep me");
    fs::create_symlink(shm / "target", shm / "link");
    test::writeText(shm / "linked", "keep me too");
    // Both names share one inode, so overwriting through "second" would destroy what "linked"
    // shows. The link count of 2 is the reason for the refusal.
    fs::create_hard_link(shm / "linked", shm / "second");
    fs::create_directory(shm / "folder");
    ASSERT_EQ(::mkfifo((shm / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path path;
        FSKind failure;
    };
    // The /proc entry is a regular file, so its type does not explain the refusal; the file system
    // it lives on does. The link, the missing name and the directory count as missing permission,
    // the others as unsupported.
    const Case cases[] = {
        {"symbolic link", shm / "link", FSKind::noWritePermission},
        {"second hard link", shm / "second", FSKind::unsupported},
        {"not a local file system", "/proc/self/comm", FSKind::unsupported},
        {"missing", shm / "missing", FSKind::noWritePermission},
        {"directory", shm / "folder", FSKind::noWritePermission},
        {"FIFO", shm / "fifo", FSKind::unsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = fileSystemFailureOf([&] { ProtectedFileIO::overwriteAndRemove(c.path); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->first, c.failure);
    }
    // A refusal must come before the first write, so contents are compared as well as names. The
    // link's target matters most, since writing through the link would change it.
    EXPECT_EQ(test::readText(shm / "target"), "keep me");
    EXPECT_TRUE(fs::is_symlink(shm / "link"));
    EXPECT_EQ(test::readText(shm / "linked"), "keep me too");
    EXPECT_EQ(test::readText(shm / "second"), "keep me too");
    EXPECT_EQ(fileSystemFailureOf([&] { ProtectedFileIO::overwriteAndRemove(shm / "second"); })->second,
              "Only a single-link regular file on a local disk can be overwritten");
}

// Opening a FIFO or a device for writing can act on its own (wake a reader, start a watchdog), so
// one is refused before it is opened.
TEST_F(ProtectedFileIORemove, RefusesAFIFOWithoutOpeningItForWriting) {
    ASSERT_EQ(::mkfifo((shm / "fifo").c_str(), 0600), 0);
    // O_NONBLOCK lets the read end open without a writer. With a reader present, an open for
    // writing would succeed at once, so such an open could not go unnoticed behind an error.
    const int reader = ::open((shm / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto failure = fileSystemFailureOf([&] { ProtectedFileIO::overwriteAndRemove(shm / "fifo"); });
    // On Linux the read end reports POLLHUP after a writer has come and gone, but not while there
    // has been none. A timeout of 0 reads that state without waiting.
    pollfd seen{reader, POLLIN, 0};
    ASSERT_GE(::poll(&seen, 1, 0), 0);
    ::close(reader);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->first, FSKind::unsupported);
    EXPECT_EQ(seen.revents & POLLHUP, 0) << "a writer opened and closed the FIFO";
    EXPECT_TRUE(fs::is_fifo(shm / "fifo"));
}

TEST_F(ProtectedFileIORemove, LeavesAFileAnotherProcessHoldsLocked) {
    test::writeText(shm / "held", "in use");
    // Two pipes fix the order: "ready" tells the parent the lock is held, and closing "release"
    // lets the child go.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // flock grants an exclusive lock on a read-only descriptor too. The lock lasts until the
        // child exits, as the descriptor is not closed before that.
        const int fd = ::open((shm / "held").c_str(), O_RDONLY);
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    // The child holds the lock until the parent closes its pipe end below, so the call has to fail
    // at once; waiting for the lock would hang the test.
    const auto failure = fileSystemFailureOf([&] { ProtectedFileIO::overwriteAndRemove(shm / "held"); });
    ::close(release[1]);
    ::close(ready[0]);
    ::waitpid(child, nullptr, 0);
    // Checked only after the child is released and reaped, so a failed assertion leaves no process
    // waiting. Its exit also dropped the lock, which the second removal below relies on.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->first, FSKind::lockingFailed);
    EXPECT_EQ(failure->second, "Another program is using the file");
    EXPECT_EQ(test::readText(shm / "held"), "in use");
    ProtectedFileIO::overwriteAndRemove(shm / "held");  // free again
    EXPECT_FALSE(fs::exists(shm / "held"));
}

}  // namespace
}  // namespace velmora
