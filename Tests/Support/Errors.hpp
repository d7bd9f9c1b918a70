// The text of the CardError::signFailed that a body throws, for tables of refusals.
#pragma once

#include "core/CardError.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmora::test {

inline std::string signFailedText(const std::function<void()>& body) {
    try {
        body();
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::signFailed);
        return e.text();
    }
    return "(no error)";
}

}  // namespace velmora::test
