// `orlenda xades`: one file signed with the card as an XAdES-BES, -T or -C signature.
#pragma once

#include <string>
#include <vector>

namespace orlenda {

// `xades <XAdES-BES|XAdES-T|XAdES-C> <in> <out.xml> [--enveloping] [--digest SHA-1|SHA-256]`: the
// command line after the global options were taken (program name at 0). Returns the exit status;
// card, PIN, signer and write failures are thrown for the caller to report.
int runXAdES(const std::vector<std::string>& commandLine);

}  // namespace orlenda
