#include <cpcsc.h>

#include <gtest/gtest.h>

// The probes report what the build carries without touching either back end; the smart-card wrappers
// themselves are tested through a real PC/SC service (Tests/Integration/pcsc).
TEST(CPCSCProbes, BothBackEndsAreBuiltIn) {
    EXPECT_EQ(c_scard_available(), 1);
    EXPECT_EQ(c_openssl_available(), 1);
}
