// Shared by the trust-services client and the bridge listener.
#pragma once

#include "core/Bytes.hpp"

namespace velmora {

// Sends every byte on a connected socket; false at the first send that fails or sends nothing.
bool sendAll(int fd, ByteView data);

// Makes writes to a closed peer fail with EPIPE instead of killing the process; once per process.
void ignoreSIGPIPEOnce();

}  // namespace velmora
