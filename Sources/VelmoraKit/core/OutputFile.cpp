/*
 * Writes bytes to a randomly named file in the destination folder, syncs and closes it, and only
 * then gives it its final name: by rename when an old file may be replaced, by link when it may
 * not. Using the same folder keeps rename within one filesystem, which it requires. Failures after
 * the temporary file is complete unlink it before throwing. The folder is synced last, so that the
 * new name reaches the disk too.
 */
#include "core/OutputFile.hpp"

#include "core/CompilerQuirks.hpp"
#include "core/Error.hpp"

#include <cpcsc.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::OutputFile {

namespace {

[[noreturn]] void fail(const std::string& what, int error) { throw Error(what + ": " + std::strerror(error)); }

// A new hidden file in the folder, created exclusively with mode 0666 so that the umask applies.
int createTemporary(const std::filesystem::path& folder, std::string& path) {
    // Only a name collision is retried, with fresh random bytes; other errors end the loop at
    // once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint8_t random[8];
        if (c_random_bytes(random, sizeof random) != 0) throw Error("no random source");
        VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
        path = (folder / ("." + hexString(random) + ".part")).string();
        VELMORA_GCC12_BOGUS_RESTRICT_END
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) fail("cannot create a file in " + folder.string(), errno);
    }
    throw Error("cannot create a file in " + folder.string());
}

// The bytes on disk under a temporary name; removed again on any failure.
std::string writeTemporary(const std::filesystem::path& folder, ByteView bytes) {
    std::string path;
    const int fd = createTemporary(folder, path);
    std::size_t done = 0;
    int failure = 0;
    while (done < bytes.size()) {
        // A write may accept fewer bytes than asked, so the loop resumes at done; an interrupted
        // call is simply repeated.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Syncing before the final name exists means a crash cannot leave that name on contents that
    // never reached the disk.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    // Runs after a failed write as well, so the descriptor is not leaked, but the first error is
    // the one reported.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
        ::unlink(path.c_str());
        fail("cannot write in " + folder.string(), failure);
    }
    return path;
}

std::filesystem::path folderOf(const std::filesystem::path& path) {
    // A bare name such as "a.pdf" has no parent, and an empty path could not be opened as a
    // folder.
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Best effort: the file is already in place, so a failure here is not reported.
void syncFolder(const std::filesystem::path& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

void replace(const std::filesystem::path& path, ByteView bytes) {
    const std::filesystem::path folder = folderOf(path);
    const std::string temporary = writeTemporary(folder, bytes);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int e = errno;
        ::unlink(temporary.c_str());
        fail("cannot write " + path.string(), e);
    }
    syncFolder(folder);
}

std::filesystem::path createNew(const std::filesystem::path& folder, ByteView bytes,
                                const std::function<std::filesystem::path()>& nextName) {
    const std::string temporary = writeTemporary(folder, bytes);
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::filesystem::path candidate;
        try {
            candidate = nextName();
        } catch (...) {
            ::unlink(temporary.c_str());
            throw;
        }
        // link() never replaces an existing name.
        if (::link(temporary.c_str(), candidate.c_str()) == 0) {
            ::unlink(temporary.c_str());
            // The unlink removed only the temporary name; the contents live on under the
            // candidate.
            syncFolder(folder);
            return candidate;
        }
        if (errno != EEXIST) {
            const int e = errno;
            ::unlink(temporary.c_str());
            fail("cannot create " + candidate.string(), e);
        }
    }
    ::unlink(temporary.c_str());
    throw Error("cannot find a free name in " + folder.string());
}

}  // namespace velmora::OutputFile
