/*
 * Reads documents that a signature refers to by name, and filters lists of file URLs for import.
 * On the reading side, read opens a relative name below a directory, readNamedFile opens a path as
 * given, and companions collects several names; all three end in readOpenFile, which accepts
 * regular files only. On the import side, newFiles reduces URLs to normalized paths and keeps
 * those not seen before. That part compares text and does not touch the file system.
 */
#include "signing/DetachedDocumentAccess.hpp"

#include "core/Error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace velmora {

namespace DetachedDocumentAccess {

namespace {

using Kind = AccessError::Kind;

// Closes the descriptor it holds when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Two copies would close the same descriptor number twice, the second time perhaps after it
    // had been reused.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    void reset(int fd) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Empty pieces are kept: "a//b" gives "a", "", "b", and "/a" gives "", "a". This is how read
// notices absolute names and doubled or trailing slashes.
std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

int openAt(int dir, std::string_view component, int flags) {
    // A string_view into the name has no terminating zero of its own, so the component is copied
    // for openat.
    const std::string c(component);
    int fd;
    do {
        fd = ::openat(dir, c.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

const char* AccessError::what() const noexcept {
    return kind_ == Kind::unsafeReference ? "The document reference is not a safe relative name"
                                          : "The referenced document is not available";
}

Bytes read(std::string_view name, const std::filesystem::path& directory) {
    if (name.empty()) throw AccessError(Kind::unsafeReference);
    // The explicit length 3 makes the zero byte part of the set. A zero byte inside the name would
    // otherwise cut it short at c_str().
    if (name.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos)
        throw AccessError(Kind::unsafeReference);
    const auto parts = components(name);
    for (std::string_view part : parts)
        if (part.empty() || part == "." || part == "..") throw AccessError(Kind::unsafeReference);

    std::error_code error;
    // Symbolic links in the directory's own path are resolved here, before the O_NOFOLLOW opens;
    // links within the name are refused by the walk below.
    const std::filesystem::path base = std::filesystem::canonical(std::filesystem::absolute(directory, error), error);
    if (error) throw AccessError(Kind::unavailable);
    int fd;
    do {
        fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    Descriptor current(fd);
    if (current.get() < 0) throw AccessError(Kind::unavailable);

    // O_NOFOLLOW covers only the last component of a path, so every component is opened by itself,
    // relative to the descriptor before it. For "a/b.txt" that is the directory "a", then "b.txt"
    // inside it.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        // With O_NONBLOCK, opening a FIFO that has no writer returns at once; readOpenFile then
        // refuses it.
        const int flags = last ? O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK
                               : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
        const int next = openAt(current.get(), parts[i], flags);
        if (next < 0) throw AccessError(Kind::unavailable);
        current.reset(next);
    }
    return readOpenFile(current.get());
}

Bytes readOpenFile(int fd) {
    struct stat st {};
    // Testing the open descriptor, not a path, ensures that the file checked is the file read. The
    // descriptor stays the caller's to close.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw AccessError(Kind::unsafeReference);
    Bytes bytes;
    constexpr std::size_t chunk = 65536;
    while (true) {
        const std::size_t used = bytes.size();
        bytes.resize(used + chunk);
        const ssize_t n = ::read(fd, bytes.data() + used, chunk);
        // The buffer was enlarged before the read, so it is cut back to the bytes really received
        // before a retry or a throw.
        if (n < 0) {
            bytes.resize(used);
            if (errno == EINTR) continue;
            throw AccessError(Kind::unavailable);
        }
        bytes.resize(used + static_cast<std::size_t>(n));
        // Only a read of 0 bytes ends the loop, as a short read need not mean the end. With full
        // reads, 70,000 bytes arrive as 65,536, 4,464 and 0.
        if (n == 0) break;
    }
    return bytes;
}

Bytes readNamedFile(const std::string& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) throw Error("cannot read " + path + ": " + std::strerror(errno));
    try {
        return readOpenFile(file.get());
    } catch (const AccessError& e) {
        // Saved first, because building the message may allocate and change errno.
        const int failure = errno;  // of the failed read
        throw Error("cannot read " + path + ": " +
                    (e.kind() == Kind::unsafeReference ? std::string("not a regular file") : std::strerror(failure)));
    }
}

std::map<std::string, Bytes> companions(const std::set<std::string>& names, const std::filesystem::path& document,
                                        const std::vector<std::filesystem::path>& selected) {
    std::map<std::string, Bytes> found;
    for (const std::string& name : names) {
        found.erase(name);
        // Only plain file names are looked up; "a/b" differs from its last component "b" and is
        // skipped.
        if (name.empty() || std::filesystem::path(name).filename() != name) continue;
        std::optional<std::filesystem::path> chosen;
        // When several selected paths share the name, the last one wins.
        for (const auto& path : selected)
            if (path.filename() == name) chosen = path;
        try {
            if (chosen) {
                int fd;
                do {
                    fd = ::open(chosen->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
                } while (fd < 0 && errno == EINTR);
                Descriptor file(fd);
                // A selected file that cannot be opened leaves the name out of the result; the
                // document's directory is not tried instead.
                if (file.get() < 0) continue;
                // The right side of the assignment is evaluated first, so a throw here leaves no
                // empty entry in the map.
                found[name] = readOpenFile(file.get());
            } else {
                found[name] = read(name, document.parent_path().empty() ? "." : document.parent_path());
            }
        } catch (const AccessError&) {}
    }
    return found;
}

}  // namespace DetachedDocumentAccess

namespace DocumentImportPolicy {

namespace {

struct FileURL {
    std::string path;  // percent-decoded
};

// file:///path or file://localhost/path, scheme in any letter case; nothing for other URLs.
std::optional<FileURL> fileURL(std::string_view url) {
    constexpr std::string_view scheme = "file:";
    if (url.size() < scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return std::nullopt;
    }
    std::string_view rest = url.substr(scheme.size());
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::nullopt;
        rest.remove_prefix(slash);
    }
    // The form file:/path, without a host part, is accepted here as well; a relative path is not.
    if (!rest.starts_with("/")) return std::nullopt;
    // Cut before decoding, so an escaped %3F or %23 stays part of the path.
    const std::size_t end = rest.find_first_of("?#");
    rest = rest.substr(0, end);
    FileURL out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // An incomplete or non-hex escape is kept as written: "/a%20b" becomes "/a b", but "/100%"
        // is unchanged.
        if (rest[i] == '%' && i + 2 < rest.size() && hexDigitValue(rest[i + 1]) >= 0 &&
            hexDigitValue(rest[i + 2]) >= 0) {
            out.path.push_back(static_cast<char>(hexDigitValue(rest[i + 1]) * 16 + hexDigitValue(rest[i + 2])));
            i += 2;
        } else {
            out.path.push_back(rest[i]);
        }
    }
    return out;
}

// Purely textual: "/a/./b/../c" becomes "/a/c", while two links to one file remain different
// paths.
std::string standardForm(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

}  // namespace

std::vector<std::string> newFiles(const std::vector<std::string>& candidates,
                                  const std::vector<std::string>& existing) {
    std::set<std::string> seen;
    for (const std::string& url : existing)
        if (auto file = fileURL(url)) seen.insert(standardForm(file->path));
    std::vector<std::string> kept;
    for (const std::string& url : candidates) {
        const auto file = fileURL(url);
        if (!file || file->path.ends_with('/')) continue;
        if (seen.insert(standardForm(file->path)).second) kept.push_back(url);
    }
    return kept;
}

}  // namespace DocumentImportPolicy

}  // namespace velmora
