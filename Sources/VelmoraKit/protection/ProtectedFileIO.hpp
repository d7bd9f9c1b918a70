// The file primitives of file protection: reading an input without following links and with a size
// cap, creating an output exclusively (private mode, complete and durable before it appears), and
// overwriting a file with random bytes before removing it.
#pragma once

#include "core/Bytes.hpp"

#include <cstddef>
#include <filesystem>

namespace velmora {

struct ProtectedFileIO {
    // The largest file read returns: the largest password-file plaintext plus 8 KiB.
    static constexpr std::size_t readLimit = 67'116'928;
    static constexpr std::size_t chunkSize = 65'536;

    // A new file holding exactly the bytes, mode 0600. It is written under a temporary name in the
    // same folder, synced, then linked to its name, so the name never shows a partial file, and the
    // folder is synced. An existing name (also a dangling link) gives outputExists; any other failure
    // is FileSystemError::writeFailed naming the system's reason. A failed save leaves nothing it made.
    static void saveNew(ByteView bytes, const std::filesystem::path& path);
    // Overwrites the content once with random bytes, syncs, checks the name still is that file, removes it.
    static void overwriteAndRemove(const std::filesystem::path& path);
    // The content of a regular file of at most readLimit bytes; the last component is never followed.
    static Bytes read(const std::filesystem::path& path);
    // True for a certificate-encrypted file, false for the two password formats.
    static bool usesRecipientCertificate(const std::filesystem::path& path);
};

}  // namespace velmora
