// The commands that need no card: offline verification (text and JSON) and the capabilities
// report. Each returns its exit status to the caller.
#pragma once

#include <string>
#include <vector>

namespace orlenda {

// `verify <file.pdf|sig.xml> [<docs_dir>]`: the command line after the global options were taken
// (program name at 0). 0 when every signature verifies and one covers the whole file, 2 for a problem
// or no signature, 1 for a file that cannot be read or verified here.
int runVerify(const std::vector<std::string>& commandLine);

// `verify --json <file.pdf|signature.xml> [documents_directory]`: the process arguments without the
// program name; global options are not removed in this form.
int runVerifyJSON(const std::vector<std::string>& arguments);

// `capabilities [--json]`, once the routing has accepted the arguments.
int runCapabilities(bool json);

}  // namespace orlenda
