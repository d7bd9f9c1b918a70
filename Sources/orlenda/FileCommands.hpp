// The file-protection commands: encrypt, decrypt, encryption-certs and remove-file.
#pragma once

#include "core/Error.hpp"

#include <optional>
#include <string>
#include <vector>

namespace orlenda {

// A refused option combination; the message is the whole user text.
class CLIProtectionError : public velmora::Error {
public:
    using Error::Error;
};

// Nothing when the command line names none of the four commands (the dispatch goes on). Otherwise the
// command runs and its exit status comes back; a failure has already been reported on standard error.
std::optional<int> runFileProtection(const std::vector<std::string>& commandLine,
                                     const std::optional<std::string>& readerName);

}  // namespace orlenda
