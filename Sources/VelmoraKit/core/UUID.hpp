// Fresh random (version 4) UUIDs in the upper-case 36-character text form.
#pragma once

#include <string>

namespace velmora {

std::string randomUUID();

}  // namespace velmora
