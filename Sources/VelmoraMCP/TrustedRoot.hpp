// A directory opened once, component by component without following links, and afterwards reached
// only through its descriptor. Relative paths are resolved beneath it the same way, so no path can
// leave the root or pass through a link. Every failure is an MCPFailure.
#pragma once

#include "core/Bytes.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::mcp {

class TrustedRoot {
public:
    // `path` must be absolute. A private directory must belong to the real user with mode exactly 0700.
    TrustedRoot(std::string_view path, bool privateDirectory);
    ~TrustedRoot();
    TrustedRoot(const TrustedRoot&) = delete;
    TrustedRoot& operator=(const TrustedRoot&) = delete;

    int descriptor() const noexcept { return descriptor_; }

    // The regular file at the relative path, refused when larger than `limit` (a negative limit
    // refuses every file). A private file must belong to the real user with mode exactly 0600.
    Bytes read(std::string_view relativePath, std::int64_t limit, bool privateFile) const;
    // Creates the file with mode 0600 under a temporary name and links it into place, failing when the
    // name exists: other processes never see it partly written. A directory flush that fails after the
    // link leaves the file in place, unless `withdrawUnflushed` asks to remove it again first.
    void writeExclusive(std::string_view relativePath, ByteView data, bool withdrawUnflushed = false) const;
    void remove(std::string_view relativePath) const;

    static constexpr std::size_t maximumRelativePathBytes = 1024;

private:
    struct Resolved;
    Resolved resolve(std::string_view relativePath) const;

    int descriptor_ = -1;
};

}  // namespace velmora::mcp
