// Ordinary outputs (signed documents, saved certificates): written to a temporary file beside the
// target and put in place only when complete, so a failure never leaves a half-written file.
#pragma once

#include "core/Bytes.hpp"

#include <filesystem>
#include <functional>

namespace velmora::OutputFile {

// Creates or replaces the file with the bytes (the process's default permissions).
void replace(const std::filesystem::path& path, ByteView bytes);

// Writes the bytes under the first name `nextName` returns that does not exist yet, without ever
// replacing a file; `nextName` is asked again when its name appeared meanwhile. Returns the name used.
std::filesystem::path createNew(const std::filesystem::path& folder, ByteView bytes,
                                const std::function<std::filesystem::path()>& nextName);

}  // namespace velmora::OutputFile
