// Reading files that a signature names by relative names, which come from outside: beneath one
// directory, component by component, never following a symbolic link and never leaving it.
#pragma once

#include "core/Bytes.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

namespace DetachedDocumentAccess {

class AccessError : public std::exception {
public:
    enum class Kind {
        unsafeReference,  // empty, a forbidden character or component, or not a regular file
        unavailable,      // the directory or a component cannot be opened, or reading fails
    };
    explicit AccessError(Kind kind) noexcept : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;
    bool operator==(const AccessError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// The named file (a plain relative path such as a/b/c.xml) beneath the directory. Symbolic links in
// the directory's own path are resolved; none in the name is followed. A FIFO or device is refused
// without blocking. Every descriptor opened is closed on every path.
Bytes read(std::string_view name, const std::filesystem::path& directory);

// The whole content of an open regular file, read in 64 KiB chunks; the descriptor stays open.
Bytes readOpenFile(int fd);

// The whole of a file the user named by path. Opened without blocking, so a FIFO or device is
// refused instead of waiting for a writer. Throws `Error` "cannot read PATH: reason".
Bytes readNamedFile(const std::string& path);

// Bare file names read from the files the user selected (the last selected one of a name wins),
// else from the document's own folder; a name that cannot be read is left out. Never fails.
std::map<std::string, Bytes> companions(const std::set<std::string>& names, const std::filesystem::path& document,
                                        const std::vector<std::filesystem::path>& selected);

}  // namespace DetachedDocumentAccess

namespace DocumentImportPolicy {

// The file URLs among the candidates that name neither a directory nor a file already in `existing`
// or earlier in the candidates (compared by absolute path without "." and ".."); order kept, each
// returned as given.
std::vector<std::string> newFiles(const std::vector<std::string>& candidates, const std::vector<std::string>& existing);

}  // namespace DocumentImportPolicy

}  // namespace velmora
