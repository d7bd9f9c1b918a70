/*
 * Gets random UUID text from libuuid.
 */
#include "core/UUID.hpp"

#include <uuid/uuid.h>

namespace velmora {

std::string randomUUID() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters and the terminating NUL.
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

}  // namespace velmora
