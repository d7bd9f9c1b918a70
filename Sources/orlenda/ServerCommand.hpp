// orlenda server [<port> [<https_port>]]: the browser bridge in the foreground.
#pragma once

#include <string>
#include <vector>

namespace orlenda {

// Runs until the process is killed. When the server cannot start, the error is thrown for main to
// report ("error: " line, status 1).
int runServer(const std::vector<std::string>& commandLine);

}  // namespace orlenda
