#include "Bench.hpp"

#include "core/CardError.hpp"
#include "core/CompilerQuirks.hpp"
#include "core/PCSCTransport.hpp"

#include "Support/TestSupport.hpp"

#include <cpcsc.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>

using namespace velmora;
using namespace velmora::bench;

namespace {

constexpr const char* kChildVariable = "VELMORA_PCSC_NO_SERVICE_CHILD";
constexpr std::int64_t kNoService = 0x8010001D;

std::string selfPath() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw std::runtime_error("cannot find the test binary");
    return std::string(path, static_cast<std::size_t>(n));
}

CardError::Kind openFailure(std::optional<std::string> reader) {
    try {
        PCSCTransport transport(std::move(reader));
    } catch (const CardError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "the connection opened";
    return CardError::Kind::signFailed;
}

}  // namespace

// The client is pointed at a socket where no service listens. pcsc-lite reads the socket name once
// per process, so the checks run in a child: this binary again, filtered to the test below.
using NoService = PcscTest;

TEST_F(NoService, ClientWithoutTheServiceFindsNothing) {
    ASSERT_TRUE(PCSCTransport::isServiceAvailable());
    test::TempDir dir;
    test::ProcessOptions options;
    VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
    options.env[kChildVariable] = "1";
    VELMORA_GCC12_BOGUS_RESTRICT_END
    options.env["PCSCLITE_CSOCK_NAME"] = (dir / "no-pcscd.comm").string();
    auto child = test::run({selfPath(), "--gtest_filter=NoServiceChild.*"}, options);
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    // The real service was not disturbed.
    EXPECT_EQ(PCSCTransport::readerNames(), (std::vector<std::string>{kReader0, kReader1}));
}

TEST(NoServiceChild, EveryQueryReportsNoReader) {
    if (std::getenv(kChildVariable) == nullptr)
        GTEST_SKIP() << "runs only as the child of NoService.ClientWithoutTheServiceFindsNothing";
    std::int64_t ctx = 12345;
    EXPECT_EQ(c_scard_establish(0, &ctx), kNoService);
    EXPECT_EQ(ctx, 0);
    EXPECT_FALSE(PCSCTransport::isServiceAvailable());
    EXPECT_TRUE(PCSCTransport::readerNames().empty());
    EXPECT_TRUE(PCSCTransport::readerStates().empty());
    EXPECT_TRUE(CardTransports::readersWithCards().empty());
    EXPECT_FALSE(PCSCTransport::atr(kReader0));
    EXPECT_EQ(openFailure(std::nullopt), CardError::Kind::noReader);
    EXPECT_EQ(openFailure(kReader0), CardError::Kind::noReader);
    try {
        CardTransports::connectDefault();
        ADD_FAILURE() << "connected";
    } catch (const CardError& e) {
        EXPECT_EQ(e.errorDescription(), "No card reader found");
        // The stopped service is named by the status that travels with the error.
        EXPECT_EQ(e.pcscStatus(), kNoService);
    }
}
