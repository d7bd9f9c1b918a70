// Alone in its file: a test program may define this function itself, and then the linker never
// takes this one from the library.
#include "signing/PAdESSigner.hpp"

namespace velmora::detail {

std::chrono::system_clock::time_point signingTime() { return std::chrono::system_clock::now(); }

}  // namespace velmora::detail
