/*
 * Reaches files by walking a path one component at a time with openat, each step starting from the
 * directory just opened. Reading, writing and removing all begin by resolving the relative path to
 * an open parent directory and a final name, then work with calls relative to that parent. A
 * directory renamed or replaced meanwhile therefore cannot divert them. The root descriptor is set
 * once by the constructor and not changed afterwards.
 */
#include "VelmoraMCP/TrustedRoot.hpp"

#include "VelmoraMCP/Descriptor.hpp"
#include "VelmoraMCP/MCPFailure.hpp"
#include "VelmoraMCP/UUID.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace velmora::mcp {

namespace {

using Kind = MCPFailure::Kind;

// A signal can interrupt an open before it succeeds; only that case is tried again.
int openAt(int directory, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(directory, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// O_NOFOLLOW guards just the last component of a name, which is why directories are opened singly
// and never as a longer path.
constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// With keepEmpty false "/srv//docs/" gives "srv" and "docs". With true "a//b" gives "a", "" and
// "b", so that resolve can refuse the empty piece.
std::vector<std::string> split(std::string_view text, bool keepEmpty) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        const std::string_view piece = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
        if (keepEmpty || !piece.empty()) pieces.emplace_back(piece);
        if (slash == std::string_view::npos) return pieces;
        start = slash + 1;
    }
}

// The permission bits must be equal, not merely sufficient: for 0700, both 0750 and 0500 are
// refused. Bits above 0777 are not looked at.
bool ownedPrivately(const struct stat& status, mode_t mode) {
    return status.st_uid == ::getuid() && (status.st_mode & 0777) == mode;
}

}  // namespace

// The final name is a single component that nothing has looked up yet; each caller decides what it
// may be.
struct TrustedRoot::Resolved {
    Descriptor parent;
    std::string name;
};

TrustedRoot::TrustedRoot(std::string_view path, bool privateDirectory) {
    // A NUL would end the name early in the system call, so the path opened would differ from the
    // one given.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        throw MCPFailure(Kind::pathDenied);
    Descriptor current(openAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) throw MCPFailure(Kind::pathDenied);
    for (const std::string& piece : split(path, false)) {
        if (piece == "." || piece == "..") throw MCPFailure(Kind::pathDenied);
        current = Descriptor(openAt(current.get(), piece.c_str(), directoryFlags));
        if (!current.valid()) throw MCPFailure(Kind::pathDenied);
    }
    // Asked of the open descriptor, not the path, so the answer is about the very directory that
    // is kept.
    struct stat status {};
    if (::fstat(current.get(), &status) != 0) throw MCPFailure(Kind::pathDenied);
    if (privateDirectory && !ownedPrivately(status, 0700)) throw MCPFailure(Kind::pathDenied);
    // Handed over last: a constructor that throws runs no destructor, so until here the local
    // Descriptor is the owner.
    descriptor_ = current.release();
}

TrustedRoot::~TrustedRoot() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

TrustedRoot::Resolved TrustedRoot::resolve(std::string_view relativePath) const {
    if (relativePath.size() > maximumRelativePathBytes) throw MCPFailure(Kind::pathDenied);
    // The explicit length of 3 is needed because the last of the characters is a NUL, where a
    // plain literal would end.
    if (relativePath.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
        throw MCPFailure(Kind::pathDenied);
    std::vector<std::string> pieces = split(relativePath, true);
    // An empty path splits into one empty piece and fails here, so pieces.back() below always
    // exists.
    for (const std::string& piece : pieces)
        if (piece.empty() || piece == "." || piece == "..") throw MCPFailure(Kind::pathDenied);
    // A duplicate, so the result owns its parent even when the path is a bare file name, and
    // closing it leaves the root open.
    Descriptor current(::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) throw MCPFailure(Kind::pathDenied);
    // Stops before the last piece: for "a/b/c.pdf" it opens "a" and "b" and returns "c.pdf" as the
    // name.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        current = Descriptor(openAt(current.get(), pieces[i].c_str(), directoryFlags));
        if (!current.valid()) throw MCPFailure(Kind::pathDenied);
    }
    return {std::move(current), std::move(pieces.back())};
}

Bytes TrustedRoot::read(std::string_view relativePath, std::int64_t limit, bool privateFile) const {
    const Resolved target = resolve(relativePath);
    // Looked at before opening: opening a device or a FIFO can act on it, whatever is read afterwards.
    struct stat before {};
    if (::fstatat(target.parent.get(), target.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(before.st_mode))
        throw MCPFailure(Kind::pathDenied);
    // If a FIFO took the file's place since the look above, O_NONBLOCK keeps the open from waiting
    // for a writer.
    Descriptor file(openAt(target.parent.get(), target.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) throw MCPFailure(Kind::pathDenied);
    struct stat status {};
    // The same device and inode show that the opened file is the one looked at before.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_dev != before.st_dev ||
        status.st_ino != before.st_ino)
        throw MCPFailure(Kind::pathDenied);
    if (privateFile && !ownedPrivately(status, 0600)) throw MCPFailure(Kind::pathDenied);
    // Refuses an oversized file before any memory is reserved for it.
    if (limit < 0 || status.st_size > limit) throw MCPFailure(Kind::limitExceeded);

    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    constexpr std::size_t chunk = 65536;
    std::vector<std::uint8_t> buffer(chunk);
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw MCPFailure(Kind::pathDenied);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
        // The file may grow after its size was taken, so the limit is applied to the bytes
        // actually read as well.
        if (static_cast<std::int64_t>(bytes.size()) > limit) throw MCPFailure(Kind::limitExceeded);
    }
    return bytes;
}

void TrustedRoot::writeExclusive(std::string_view relativePath, ByteView data, bool withdrawUnflushed) const {
    const Resolved target = resolve(relativePath);
    // The temporary file lies beside its target because a hard link cannot cross file systems.
    std::string temporary(1, '.');
    temporary += freshUUID();
    Descriptor file(
        openAt(target.parent.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) throw MCPFailure(Kind::brokerUnavailable);

    // The name is ours from here on: it goes on every path out, so no temporary file stays behind.
    const auto fail = [&]() -> void {
        file.reset();
        ::unlinkat(target.parent.get(), temporary.c_str(), 0);
        throw MCPFailure(Kind::brokerUnavailable);
    };
    // The creation mode is cut by the umask; a strict umask must not make our own file unreadable.
    if (::fchmod(file.get(), 0600) != 0) fail();
    std::size_t written = 0;
    while (written < data.size()) {
        // A write may take only part of the data: after 60 of 100 bytes the next one starts at
        // offset 60.
        const ssize_t n = ::write(file.get(), data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail();
        written += static_cast<std::size_t>(n);
    }
    // The content is flushed before it gets its final name, so that name does not appear with data
    // still unwritten after a crash.
    if (::fsync(file.get()) != 0) fail();
    // A link fails when the target exists, where a rename would replace it; the marker and the
    // requests depend on that.
    if (::linkat(target.parent.get(), temporary.c_str(), target.parent.get(), target.name.c_str(), 0) != 0) fail();
    // The result is kept, not acted on yet, so the temporary name is removed on this path too.
    const bool synced = ::fsync(target.parent.get()) == 0;
    file.reset();
    ::unlinkat(target.parent.get(), temporary.c_str(), 0);
    if (!synced) {
        if (withdrawUnflushed) ::unlinkat(target.parent.get(), target.name.c_str(), 0);
        throw MCPFailure(Kind::brokerUnavailable);
    }
}

void TrustedRoot::remove(std::string_view relativePath) const {
    const Resolved target = resolve(relativePath);
    if (::unlinkat(target.parent.get(), target.name.c_str(), 0) != 0) throw MCPFailure(Kind::pathDenied);
    // Flushed so that the removal survives a crash. When this fails the caller gets an error
    // although the name is already gone.
    if (::fsync(target.parent.get()) != 0) throw MCPFailure(Kind::pathDenied);
}

}  // namespace velmora::mcp
