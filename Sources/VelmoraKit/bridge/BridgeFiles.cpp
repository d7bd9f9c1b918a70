/*
 * Resolves page-named paths beneath one folder and reads or creates files there, and keeps private
 * temporary files for the signing jobs. The Folder operations that touch the file system go
 * through locate, which walks the path directory by directory and returns an open parent with one
 * last name; the caller then works on that name relative to the descriptor. Outputs pass through
 * PendingFile, which writes and syncs the bytes first and links them to the wanted name
 * afterwards. Failures are thrown as Error with the path in the text, except in Folder::size,
 * which turns them into an empty result.
 */
#include "bridge/BridgeFiles.hpp"

#include "core/CompilerQuirks.hpp"
#include "signing/DetachedDocumentAccess.hpp"

#include <cpcsc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velmora::BridgeFiles {

namespace {

// Sole owner of a file descriptor, with -1 for none. A move leaves -1 behind, so a descriptor is
// closed by one owner; closing it twice could hit an unrelated file that has since got the same
// number.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset(other.fd_);
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const noexcept { return fd_; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

[[noreturn]] void outside(std::string_view path) { throw Error(outsideMessage + std::string(path)); }
[[noreturn]] void notRegular(std::string_view path) { throw Error(notRegularMessage + std::string(path)); }
[[noreturn]] void failed(const std::string& what, std::string_view path, int error) {
    throw Error(what + " " + std::string(path) + ": " + std::strerror(error));
}

// Repeats a call that a signal interrupted. On failure errno is left as openat set it, and callers
// read it straight afterwards.
int openAt(int dir, const std::string& name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, name.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The components that lead somewhere: no empty ones, no ".".
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = slash + 1;
    }
    return parts;
}

std::vector<std::string> components(const std::filesystem::path& path) {
    const std::string text = path.string();
    return components(std::string_view(text));
}

// Compares whole components, not characters, so "/srv/box2/a" does not count as lying beneath
// "/srv/box".
bool startsWith(const std::vector<std::string>& parts, const std::vector<std::string>& prefix) {
    return parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

// The folder that holds the path's last component, opened beneath the bridge folder, and that name.
struct Location {
    Descriptor parent;
    std::string name;
};

// Refuses a path with a NUL byte because c_str() would end there, and the name opened would differ
// from the one checked.
Location locate(const std::optional<std::filesystem::path>& folder, std::string_view path) {
    if (!folder || path.empty() || path.find('\0') != std::string_view::npos) outside(path);
    std::vector<std::string> parts = components(path);
    // Any ".." is refused, even in "a/../b", which would stay inside the folder.
    for (const auto& part : parts)
        if (part == "..") outside(path);
    if (path.front() == '/') {
        // An absolute path may use the folder's configured spelling or its resolved one. If
        // "/srv/box" is a link to "/data/box", then "/srv/box/a/b.xml" and "/data/box/a/b.xml"
        // both leave "a" and "b". A folder that cannot be resolved simply adds no second base.
        std::vector<std::vector<std::string>> bases = {components(folder->lexically_normal())};
        std::error_code error;
        const std::filesystem::path resolved = std::filesystem::canonical(*folder, error);
        if (!error) bases.push_back(components(resolved));
        // The longest matching base wins, so as much of the path as possible is taken off before
        // the walk.
        const std::vector<std::string>* base = nullptr;
        for (const auto& candidate : bases)
            if (startsWith(parts, candidate) && (!base || candidate.size() > base->size())) base = &candidate;
        if (!base) outside(path);
        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(base->size()));
    }
    // The folder itself is no file.
    if (parts.empty()) notRegular(path);

    // Opened without O_NOFOLLOW, so the configured folder may itself be a link; links are refused
    // from the first component beneath it.
    Descriptor current(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) failed("Cannot open the bridge folder for", path, errno);
    // Stops before the last component, which is left to the caller. Each directory is opened
    // relative to the one before, so renaming a parent meanwhile does not redirect the walk.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // This look gives a link its own refusal message. O_NOFOLLOW in the open below is still
        // needed, as a link could take the directory's place between the two calls.
        struct stat info {};
        if (::fstatat(current.get(), parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
            outside(path);
        Descriptor next(openAt(current.get(), parts[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            if (errno == ELOOP) outside(path);
            failed("Cannot open the folder of", path, errno);
        }
        current = std::move(next);
    }
    return {std::move(current), parts.back()};
}

// The bytes under a name of their own in the folder, not yet visible under the wanted one.
class PendingFile {
public:
    PendingFile(int folder, ByteView bytes, std::string_view path) : folder_(folder) {
        // O_TMPFILE creates a file with no name, which vanishes on closing unless it is linked.
        // Where that fails, createNamed makes a hidden file with a random name instead.
        fd_.reset(openAt(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (fd_.get() < 0) createNamed(path);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed("Cannot write", path, errno);
            done += static_cast<std::size_t>(n);
        }
        // Synced before link can run, so the wanted name does not appear ahead of the content it
        // stands for.
        if (::fsync(fd_.get()) != 0) failed("Cannot write", path, errno);
    }
    // After a successful link the wanted name still refers to the same file, so removing the
    // temporary name loses nothing.
    ~PendingFile() {
        if (!temporaryName_.empty()) ::unlinkat(folder_, temporaryName_.c_str(), 0);
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Gives the file the name; false when the name exists (nothing is replaced).
    bool link(const std::string& name, std::string_view path) {
        int result;
        if (temporaryName_.empty()) {
            // An unnamed file is reached through its entry in /proc, which is a link; hence
            // AT_SYMLINK_FOLLOW.
            const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
            result = ::linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW);
        } else {
            result = ::linkat(folder_, temporaryName_.c_str(), folder_, name.c_str(), 0);
        }
        if (result == 0) {
            ::fsync(folder_);
            return true;
        }
        if (errno == EEXIST) return false;
        failed("Cannot create", path, errno);
    }

private:
    void createNamed(std::string_view path) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::uint8_t random[8];
            if (c_random_bytes(random, sizeof random) != 0) throw Error("no random source");
            VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
            std::string name = ".vma-" + hexString(random) + ".part";
            VELMORA_GCC12_BOGUS_RESTRICT_END
            fd_.reset(openAt(folder_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd_.get() >= 0) {
                temporaryName_ = std::move(name);
                return;
            }
            // A taken name leads to another random one, up to 100 attempts; any other error ends
            // the search at once. fd_ held -1 before the reset, so nothing was closed and errno is
            // still that of openat.
            if (errno != EEXIST) failed("Cannot create a file beside", path, errno);
        }
        failed("Cannot create a file beside", path, EEXIST);
    }

    int folder_;
    Descriptor fd_;
    std::string temporaryName_;  // empty for an unnamed file
};

std::string withLastComponent(std::string_view path, const std::string& name) {
    const std::size_t slash = path.rfind('/');
    return (slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1))) + name;
}

}  // namespace

Folder::Folder(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

// Checks the type twice: by name, to refuse links and special files before opening, and again on
// the open descriptor, because the name may have come to mean another file in between.
Bytes Folder::read(std::string_view path) const {
    const Location at = locate(folder_, path);
    struct stat info {};
    if (::fstatat(at.parent.get(), at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        failed("Cannot read", path, errno);
    if (S_ISLNK(info.st_mode)) outside(path);
    if (!S_ISREG(info.st_mode)) notRegular(path);
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the first check.
    const Descriptor file(openAt(at.parent.get(), at.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ELOOP) outside(path);
        failed("Cannot read", path, errno);
    }
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) notRegular(path);
    try {
        return DetachedDocumentAccess::readOpenFile(file.get());
    } catch (const std::exception&) {
        failed("Cannot read", path, EIO);
    }
}

// Works on the text alone and does not check that the path lies beneath the folder, so the path
// must have passed read first, as it has in runFileJob.
std::filesystem::path Folder::openPath(std::string_view path) const {
    if (!folder_) outside(path);
    if (!path.empty() && path.front() == '/') return std::filesystem::path(path);
    return (*folder_ / std::filesystem::path(path)).lexically_normal();
}

std::optional<long long> Folder::size(std::string_view path) const noexcept {
    try {
        const Location at = locate(folder_, path);
        struct stat info {};
        if (::fstatat(at.parent.get(), at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            return std::nullopt;
        return static_cast<long long>(info.st_size);
    } catch (...) {
        return std::nullopt;
    }
}

// The parent is resolved even when exclusive is false, so an unreachable folder is refused in both
// cases. This is an early answer only: the name can still be taken later, and link decides then.
void Folder::checkOutput(std::string_view path, bool exclusive) const {
    const Location at = locate(folder_, path);
    struct stat info {};
    if (exclusive && ::fstatat(at.parent.get(), at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        throw Error(existsMessage + std::string(path));
}

std::string Folder::createNew(std::string_view path, ByteView bytes) const {
    const Location at = locate(folder_, path);
    PendingFile file(at.parent.get(), bytes, path);
    if (!file.link(at.name, path)) throw Error(existsMessage + std::string(path));
    return std::string(path);
}

// The bytes are written once and just the name changes between attempts. For "a.xades" the loop
// tries "a.xades", "a 2.xades" and so on up to "a 9999.xades", then gives up with an Error.
std::string Folder::createNextFree(std::string_view path, std::string_view extension, ByteView bytes) const {
    const Location at = locate(folder_, path);
    PendingFile file(at.parent.get(), bytes, path);
    for (int n = 1; n < 10000; ++n) {
        const std::string name = n == 1 ? at.name : numberedName(at.name, extension, n);
        if (file.link(name, path)) return withLastComponent(path, name);
    }
    throw Error("Cannot find a free name for " + std::string(path));
}

// "out/a.xades" with 2 gives "out/a 2.xades". The last component must be longer than the
// extension, so a bare ".xades" has no stem and becomes ".xades 2".
std::string numberedName(std::string_view path, std::string_view extension, int n) {
    const std::size_t slash = path.rfind('/');
    const std::string_view last = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    // Appended piece by piece: g++ 12 at -O3 warns of a false overlap in "literal" + string.
    const bool hasExtension = last.size() > extension.size() && last.ends_with(extension);
    std::string name(hasExtension ? path.substr(0, path.size() - extension.size()) : path);
    name += ' ';
    name += std::to_string(n);
    if (hasExtension) name += extension;
    return name;
}

TemporaryFile::TemporaryFile(const std::string& name) : path_(std::filesystem::temp_directory_path() / name) {
    // With O_EXCL an existing file makes the constructor throw; the destructor then does not run,
    // so a file this object did not create is not removed.
    do {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) failed("Cannot create the temporary file", path_.string(), errno);
}

TemporaryFile::~TemporaryFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
}

void TemporaryFile::write(ByteView bytes) {
    // Emptied first, so shorter content leaves no tail of the old. Explicit offsets make the
    // result independent of the descriptor's position, and a short write continues at done.
    if (::ftruncate(fd_, 0) != 0) failed("Cannot write", path_.string(), errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed("Cannot write", path_.string(), errno);
        done += static_cast<std::size_t>(n);
    }
}

Bytes TemporaryFile::read() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) failed("Cannot read", path_.string(), errno);
    // Sized from fstat; if the file turns out shorter, the zero-byte read ends the loop and the
    // buffer is cut to what arrived.
    Bytes bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed("Cannot read", path_.string(), errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

std::string randomUUID() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters of UUID text and the closing NUL.
    char text[37] = {};
    uuid_unparse_upper(uuid, text);
    return text;
}

}  // namespace velmora::BridgeFiles
