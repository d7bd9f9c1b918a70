// A fixed signing clock for the test programs that link SigningClock.cpp: with a time set, every
// signature made afterwards is made at that instant; without one, the real clock runs.
#pragma once

#include <chrono>
#include <optional>

namespace velmora::test {

void fixSigningTime(std::optional<std::chrono::system_clock::time_point> time);

// Fixes the clock for its own lifetime.
class FixedSigningTime {
public:
    explicit FixedSigningTime(std::chrono::system_clock::time_point time) { fixSigningTime(time); }
    ~FixedSigningTime() { fixSigningTime(std::nullopt); }
    FixedSigningTime(const FixedSigningTime&) = delete;
    FixedSigningTime& operator=(const FixedSigningTime&) = delete;
};

}  // namespace velmora::test
