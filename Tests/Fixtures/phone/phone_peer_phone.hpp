// phone_peer's phone mode (phone_peer_phone.cpp).
#pragma once

namespace velmora::phonepeer {

// The mode is the first argument that is not --fd or its value.
bool isPhoneMode(int argc, char** argv);
// Runs the mode to its end and returns the exit status; prints its own error line.
int runPhoneMode(int argc, char** argv);

}  // namespace velmora::phonepeer
