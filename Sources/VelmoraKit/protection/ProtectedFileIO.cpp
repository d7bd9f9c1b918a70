/*
 * Reads, creates and destroys files through raw descriptors, so that checks apply to the opened
 * file and not just to its name. saveNew fills a temporary file, syncs it, links it to the target
 * name and then syncs the folder, undoing its own names when a step fails. overwriteAndRemove
 * refuses unsuitable files, locks the file, overwrites it in place and compares name and
 * descriptor again before unlinking. read takes in a regular file chunk by chunk under a size cap.
 * A device and inode pair taken from the open file is what ties a name to that file in the first
 * two.
 */
#include "protection/ProtectedFileIO.hpp"

#include "protection/FileProtectionError.hpp"
#include "protection/PasswordFileProtection.hpp"
#include "protection/ProtectionASN1.hpp"

#include <cpcsc.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

namespace {

// Closes the descriptor when it leaves scope.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    // A copy would close the same descriptor twice, and by then the number may belong to another
    // file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Writes every byte; false with errno set on failure (a write of 0 bytes counts as EIO).
bool writeAll(int fd, const std::uint8_t* data, std::size_t length) {
    // write may accept only part of the data, so the loop advances by what was taken and retries
    // when a signal interrupts it.
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Removes the name only while it still is the file we made; false (errno set) when it is and stays.
bool unlinkIfSame(const std::string& path, const struct stat& made) {
    struct stat now {};
    // A name that is gone or now belongs to another file counts as success, since nothing of ours
    // is left under it.
    if (::lstat(path.c_str(), &now) != 0 || !sameFile(now, made)) return true;
    return ::unlink(path.c_str()) == 0;
}

std::filesystem::path folderOf(const std::filesystem::path& path) {
    // A bare name such as "out.p7m" has an empty parent, which could not be opened as a folder
    // later.
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

void ProtectedFileIO::saveNew(ByteView bytes, const std::filesystem::path& path) {
    const std::string target = path.string();
    struct stat existing {};
    // Spares the work when the name is taken. lstat looks at a link itself, so a dangling one
    // counts as existing.
    if (::lstat(target.c_str(), &existing) == 0) throw FileProtectionError::outputExists();

    const std::filesystem::path folder = folderOf(path);
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        std::uint8_t random[8];
        if (c_random_bytes(random, sizeof random) != 0) throw Error("no random source");
        std::string name = hexString(random);
        name.insert(0, 1, '.');
        name.append(".velmora-tmp");
        temporary = (folder / name).string();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name clash is retried, each time with a new random name; the 17th clash in a row
        // gives up.
        if (fd < 0 && (errno != EEXIST || attempt >= 16)) throw FileSystemError::writeFailedErrno(errno);
    }
    Descriptor file(fd);
    struct stat made {};
    if (::fstat(fd, &made) != 0) {
        // The cleanup call can overwrite errno, so the reason is kept first. Without fstat there
        // is no identity to compare, hence the plain unlink.
        const int e = errno;
        ::unlink(temporary.c_str());
        throw FileSystemError::writeFailedErrno(e);
    }
    const auto fail = [&](int error) {
        unlinkIfSame(temporary, made);
        throw FileSystemError::writeFailedErrno(error);
    };
    if (!writeAll(fd, bytes.data(), bytes.size())) fail(errno);
    // The content must reach storage before the final name exists, or a crash could leave that
    // name on an incomplete file.
    if (::fsync(fd) != 0) fail(errno);
    // link() never replaces a name, so a file that appeared meanwhile stays as it is.
    if (::link(temporary.c_str(), target.c_str()) != 0) {
        const int e = errno;
        unlinkIfSame(temporary, made);
        if (e == EEXIST) throw FileProtectionError::outputExists();
        throw FileSystemError::writeFailedErrno(e);
    }
    // Both names now refer to one inode, so the identity in made also fits the target when that
    // has to be withdrawn.
    if (!unlinkIfSame(temporary, made)) {
        const int e = errno;
        unlinkIfSame(target, made);
        throw FileSystemError::writeFailedErrno(e);
    }
    // The file's own fsync does not cover its directory entry; syncing the folder does. The error
    // is taken before close can change errno.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int syncError = dir < 0 ? errno : (::fsync(dir) == 0 ? 0 : errno);
    if (dir >= 0) ::close(dir);
    if (syncError != 0) {
        // Not durable: take back the name we gave, so the caller does not rely on it.
        unlinkIfSame(target, made);
        throw FileSystemError::writeFailedErrno(syncError);
    }
}

void ProtectedFileIO::overwriteAndRemove(const std::filesystem::path& path) {
    const std::string name = path.string();
    // A FIFO, socket or device is refused before it is opened: opening one for writing can act on its
    // own (wake a reader, start a watchdog, rewind a tape). Links and folders fail the open below.
    struct stat named {};
    if (::lstat(name.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode) &&
        !S_ISLNK(named.st_mode))
        throw FileSystemError::unsupported();
    // There is no O_TRUNC because the existing content is to be overwritten in place. O_NONBLOCK
    // keeps the open from hanging if a FIFO took the name after the check above.
    const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw FileSystemError::noWritePermission();
    Descriptor file(fd);
    if (c_file_local_volume(fd) != 1) throw FileSystemError::unsupported();
    struct stat seen {};
    // With a second hard link, the overwrite would destroy content still reachable under another
    // name.
    if (::fstat(fd, &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_nlink != 1 || seen.st_size < 0)
        throw FileSystemError::unsupported();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) throw FileSystemError::lockingFailed();
    // Declared after the Descriptor and so destroyed before it, which releases the lock while the
    // descriptor is still open.
    struct Unlock {
        int fd;
        ~Unlock() { ::flock(fd, LOCK_UN); }
    } unlock{fd};

    const std::size_t size = static_cast<std::size_t>(seen.st_size);
    Bytes chunk;
    for (std::size_t done = 0; done < size;) {
        // 150,000 bytes go out as 65,536, 65,536 and 18,928. An empty file skips the loop and is
        // just removed.
        const std::size_t n = std::min(size - done, chunkSize);
        chunk.resize(n);
        if (c_random_bytes(chunk.data(), n) != 0) throw FileSystemError::writeFailed("no random source");
        if (!writeAll(fd, chunk.data(), n)) throw FileSystemError::writeFailedErrno(errno);
        done += n;
    }
    // Has to come before the unlink: the system need not write out cached data of a file that is
    // already deleted.
    if (::fsync(fd) != 0) throw FileSystemError::writeFailedErrno(errno);
    struct stat now {};
    if (::lstat(name.c_str(), &now) != 0) throw FileSystemError::writeFailedErrno(errno);
    // Unlink works by name, so the name must still lead to the file that was overwritten, with no
    // new link and no change in size.
    if (!sameFile(now, seen) || now.st_nlink != 1 || now.st_size != seen.st_size)
        throw FileSystemError::writeFailed("the file was replaced while it was overwritten");
    if (::unlink(name.c_str()) != 0) throw FileSystemError::writeFailedErrno(errno);
}

Bytes ProtectedFileIO::read(const std::filesystem::path& path) {
    // O_NONBLOCK lets a FIFO open at once, so the type check below can refuse it instead of the
    // call waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw FileProtectionError::invalidFormat();
    Descriptor file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > readLimit)
        throw FileProtectionError::tooLarge();
    Bytes bytes;
    // The extra chunk gives the last read, which returns 0, its room without reallocating, as long
    // as the file does not grow.
    bytes.reserve(static_cast<std::size_t>(st.st_size) + chunkSize);
    std::size_t used = 0;
    while (true) {
        if (bytes.size() < used + chunkSize) bytes.resize(used + chunkSize);
        const ssize_t n = ::read(fd, bytes.data() + used, chunkSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileProtectionError::invalidFormat();
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        // The file may grow after fstat, so the cap is applied again to the bytes really read.
        if (used > readLimit) throw FileProtectionError::tooLarge();
    }
    // Drops the unused rest of the last chunk, which would otherwise follow the content as zeros.
    bytes.resize(used);
    return bytes;
}

}  // namespace velmora
