// Fresh random identifiers in the standard 36-character text form, upper-case.
#pragma once

#include <string>

namespace velmora::mcp {

std::string freshUUID();

}  // namespace velmora::mcp
