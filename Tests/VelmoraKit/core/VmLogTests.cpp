#include "core/VmLog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using velmora::VmLog;

namespace {

// Restores the default sink whatever a test did to it.
struct SinkGuard {
    ~SinkGuard() { VmLog::setSink(velmora::defaultLogSink); }
};

}  // namespace

// The default sink shows a user the events (info) and keeps the diagnostics (debug, trace) silent:
// they are for a host that installs a sink of its own.
TEST(VmLog, DefaultSinkWritesInfoToStandardOutputAndKeepsDiagnosticsSilent) {
    SinkGuard guard;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    VmLog::info("reader chosen");
    VmLog::debug("    [unwrap: OK, data=0B, sw=9000]");
    VmLog::trace("S1 pdf read, 1000 bytes");
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "reader chosen\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(VmLog, NoSinkSilencesEverything) {
    SinkGuard guard;
    VmLog::setSink({});
    EXPECT_FALSE(VmLog::sink());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    VmLog::info("a");
    VmLog::trace("b");
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(VmLog, ReplacementReceivesLevelAndMessageUnchanged) {
    SinkGuard guard;
    std::vector<std::pair<VmLog::Level, std::string>> seen;
    VmLog::setSink([&](VmLog::Level level, std::string_view message) { seen.emplace_back(level, message); });
    VmLog::debug("line without newline");
    VmLog::log(VmLog::Level::trace, "t\n");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(VmLog::Level::debug, std::string("line without newline")));
    EXPECT_EQ(seen[1], std::make_pair(VmLog::Level::trace, std::string("t\n")));
    // Reading the sink yields a working copy.
    auto copy = VmLog::sink();
    ASSERT_TRUE(copy);
    copy(VmLog::Level::info, "via copy");
    EXPECT_EQ(seen.back().second, "via copy");
}

// The programs silence the sink while other threads may log; both sides must be safe together.
TEST(VmLog, SinkCanBeReplacedWhileOtherThreadsLog) {
    SinkGuard guard;
    std::atomic<long> calls{0};
    std::atomic<bool> stop{false};
    auto counting = [&calls](VmLog::Level, std::string_view) { calls.fetch_add(1, std::memory_order_relaxed); };
    VmLog::setSink(counting);
    std::vector<std::thread> loggers;
    for (int i = 0; i < 4; ++i)
        loggers.emplace_back([&] {
            while (!stop.load()) VmLog::info("x");
        });
    // Replace the sink only once the loggers are running (they may start late on a loaded machine),
    // and see them log again afterwards; waits are bounded by a deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto waitForMoreThan = [&](long n) {
        while (calls.load() <= n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    };
    waitForMoreThan(0);
    for (int i = 0; i < 2000; ++i) VmLog::setSink(i % 2 ? VmLog::Sink{} : VmLog::Sink{counting});
    VmLog::setSink(counting);
    const long before = calls.load();
    waitForMoreThan(before);
    stop = true;
    for (auto& t : loggers) t.join();
    EXPECT_GT(calls.load(), before);
}
