// Replaces the library's signing clock in the test programs that link this file.
#include "Seams/SigningClock.hpp"

#include "signing/PAdESSigner.hpp"

#include <mutex>

namespace {
std::mutex clockMutex;
std::optional<std::chrono::system_clock::time_point> fixedTime;  // guarded by clockMutex
}  // namespace

namespace velmora::detail {
std::chrono::system_clock::time_point signingTime() {
    std::scoped_lock lock(clockMutex);
    return fixedTime.value_or(std::chrono::system_clock::now());
}
}  // namespace velmora::detail

namespace velmora::test {
void fixSigningTime(std::optional<std::chrono::system_clock::time_point> time) {
    std::scoped_lock lock(clockMutex);
    fixedTime = time;
}
}  // namespace velmora::test
