/*
 * Draws a random UUID from libuuid and returns it as upper-case text.
 */
#include "VelmoraMCP/UUID.hpp"

#include <uuid/uuid.h>

namespace velmora::mcp {

std::string freshUUID() {
    uuid_t value;
    uuid_generate_random(value);
    // Room for 36 characters and the closing NUL, which the result leaves out.
    char text[37];
    uuid_unparse_upper(value, text);
    return std::string(text, 36);
}

}  // namespace velmora::mcp
