// The files a page names and the files the bridge writes for it. A page's paths are confined to one
// folder of the host's choice: opened beneath its descriptor component by component, never through
// a symbolic link and never by "..". Outputs are created exclusively with mode 0600 and linked into
// place, so nothing is ever replaced and no half-written file appears. The jobs' temporary files are
// private and removed on every path.
#pragma once

#include "core/Bytes.hpp"
#include "core/Error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::BridgeFiles {

// The refusals, each followed by the path as the page wrote it.
inline constexpr const char* outsideMessage = "The path is outside the bridge folder: ";
inline constexpr const char* notRegularMessage = "Not a regular file: ";
inline constexpr const char* existsMessage = "The output file already exists: ";

// A folder that page-named paths must lie beneath. Relative paths are taken beneath it; absolute
// ones must begin with it (as configured or with its links resolved). Without a folder every path
// is refused.
class Folder {
public:
    explicit Folder(std::optional<std::filesystem::path> folder);

    // The whole content of the regular file the path names, opened without blocking (a FIFO or a
    // device is refused, never read).
    Bytes read(std::string_view path) const;
    // The path by which another reader opens what `read` read: beneath the folder when relative,
    // as written when absolute (which `read` found beneath the folder).
    std::filesystem::path openPath(std::string_view path) const;
    // The file's size from the file system, or nothing when it cannot be had beneath the folder.
    std::optional<long long> size(std::string_view path) const noexcept;

    // Refuses now what writing to the path would refuse later: a folder that cannot be reached
    // beneath this one, and (exclusive) a name that exists.
    void checkOutput(std::string_view path, bool exclusive) const;
    // Writes the bytes under the path, which must not exist. Returns the path.
    std::string createNew(std::string_view path, ByteView bytes) const;
    // Writes the bytes under the path or, while that exists, the next free name: the path's stem,
    // " 2", " 3", ... and then `extension` (which the path's last component must end with).
    std::string createNextFree(std::string_view path, std::string_view extension, ByteView bytes) const;

private:
    std::optional<std::filesystem::path> folder_;
};

// "stem N.ext" for a path whose last component ends in `extension`, else the path followed by " N".
std::string numberedName(std::string_view path, std::string_view extension, int n);

// A private file in the system's temporary folder (TMPDIR honoured), created exclusively with mode
// 0600 under the given name and removed when the object goes, whatever happened meanwhile.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& name);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // Replaces the content with the bytes.
    void write(ByteView bytes);
    // The whole content, read through the descriptor this object created.
    Bytes read() const;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// A fresh random UUID in canonical upper-case text.
std::string randomUUID();

}  // namespace velmora::BridgeFiles
