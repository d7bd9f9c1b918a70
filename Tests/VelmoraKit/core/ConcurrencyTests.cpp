/*
 * Exercises the threading primitives with real threads: clocks, named tasks, serial and concurrent
 * queues, one-shot results and a blocking queue. Most tests start threads, force or provoke one
 * interleaving, join, and only then read what the threads recorded. That join, or the destructor
 * of the queue, is what makes the unlocked reads afterwards well defined. Cancellation is tested
 * with a stop that was requested beforehand, or after the sleeper is known to be asleep, so no
 * test depends on timing.
 */
#include "core/BlockingQueue.hpp"
#include "core/Cancellation.hpp"
#include "core/Clock.hpp"
#include "core/OneShot.hpp"
#include "core/Task.hpp"
#include "core/WorkQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <set>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

using namespace velmora;
using namespace std::chrono_literals;

TEST(ManualClockThreads, SleeperWakesOnlyWhenTheDeadlinePasses) {
    ManualClock clock;
    std::atomic<bool> woke{false};
    Task sleeper("sleeper", [&](std::stop_token stop) {
        clock.sleepFor(10s, stop);
        woke = true;
    });
    // The clock must not move before the task is asleep, or the 9 s and 1 s steps would not be
    // measured from the start of its 10 s sleep.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(9s);
    EXPECT_EQ(clock.sleepers(), 1);
    EXPECT_FALSE(woke);
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.sleepers(), 0);
}

TEST(ManualClockThreads, CancellingASleeperEndsItWithCancellationError) {
    ManualClock clock;
    std::atomic<bool> cancelled{false};
    Task sleeper("sleeper", [&](std::stop_token stop) {
        try {
            clock.sleepFor(1h, stop);
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    ASSERT_TRUE(clock.waitForSleepers(1));
    sleeper.cancel();
    // The flag is set on the task's thread, so it is read only after the join.
    sleeper.join();
    EXPECT_TRUE(cancelled);
}

TEST(SystemClock, StopEndsALongSleepAtOnce) {
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(Clock::system()->sleepFor(1h, source.get_token()), CancellationError);
    const auto before = Clock::system()->now();
    Clock::system()->sleepFor(1ms);
    EXPECT_GE(Clock::system()->now() - before, 1ms);
}

TEST(TaskThreads, NamesItsThreadAndCutsTheNameAt15Bytes) {
    std::string seen;
    Task task("kavro-a-very-long-task-name", [&](std::stop_token) {
        // Looks the name up by kernel thread id, because /proc/self/comm would give the name of
        // the main thread. Linux keeps at most 15 bytes of it plus a terminating zero.
        std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
        std::getline(comm, seen);
    });
    task.join();
    EXPECT_EQ(seen, "kavro-a-very-lo");
}

TEST(TaskThreads, AnEscapingErrorDoesNotEndTheProcess) {
    Task task("thrower", [](std::stop_token) { throw std::runtime_error("boom"); });
    task.join();
    SUCCEED();
}

TEST(SerialQueueThreads, KeepsTheOrderOfEachProducer) {
    // Written without a lock: this relies on the queue running one item at a time and on its
    // destructor finishing before the reads below.
    std::vector<std::pair<int, int>> seen;
    {
        SerialQueue queue("kavro-test");
        std::vector<std::thread> producers;
        for (int p = 0; p < 4; ++p)
            producers.emplace_back([&, p] {
                for (int i = 0; i < 200; ++i) queue.async([&, p, i] { seen.emplace_back(p, i); });
            });
        // The producers use the queue by reference, so they must end before it goes out of scope.
        for (auto& t : producers) t.join();
    }  // the destructor runs what is queued
    ASSERT_EQ(seen.size(), 800u);
    // Starting at -1 makes 0 the first number expected from each producer. Items of different
    // producers may interleave freely.
    std::vector<int> last(4, -1);
    for (auto [p, i] : seen) {
        EXPECT_EQ(i, last[p] + 1);
        last[p] = i;
    }
}

TEST(SerialQueueThreads, SyncReturnsResultsErrorsAndRunsInlineOnItsOwnThread) {
    SerialQueue queue("kavro-test");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_FALSE(queue.isCurrent());
    // Nested sync from the queue's own thread would wait for itself; it runs at once instead.
    EXPECT_EQ(queue.sync([&] { return queue.sync([&] { return queue.isCurrent() ? 7 : 0; }); }), 7);
    // A failing async item does not stop the queue.
    queue.async([] { throw std::runtime_error("ignored"); });
    EXPECT_EQ(queue.sync([] { return 1; }), 1);
}

TEST(ConcurrentQueueThreads, RunsWorkSideBySide) {
    ConcurrentQueue queue("kavro-pool", 4);
    std::barrier meet(4);
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i)
        queue.async([&] {
            meet.arrive_and_wait();  // would never complete on fewer than four threads
            ++done;
        });
    while (done.load() < 4) std::this_thread::yield();
    EXPECT_EQ(done.load(), 4);
}

TEST(OneShotThreads, TheFirstResultWinsAndEveryWaiterSeesIt) {
    for (int round = 0; round < 20; ++round) {
        OneShot<int> shot;
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        // Each waiter writes its own element, so the vector needs no lock.
        std::vector<int> seen(4, -1);
        for (int w = 0; w < 4; ++w) threads.emplace_back([&, w] { seen[w] = shot.wait(); });
        for (int r = 0; r < 4; ++r)
            threads.emplace_back([&, r] {
                if (shot.resolve(r)) ++winners;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(winners.load(), 1);
        // Any of the four resolvers may win, so the waiters are compared with each other and not
        // with a fixed value.
        for (int v : seen) EXPECT_EQ(v, seen[0]);
    }
}

TEST(OneShot, FailureRethrowsAndStopCancelsTheWait) {
    OneShot<int> failed;
    EXPECT_TRUE(failed.fail(std::make_exception_ptr(std::runtime_error("x"))));
    // A failure counts as the one result, so a later value is refused.
    EXPECT_FALSE(failed.resolve(1));
    EXPECT_THROW(failed.wait(), std::runtime_error);

    OneShot<int> never;
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(never.wait(source.get_token()), CancellationError);
}

TEST(BlockingQueueThreads, NoItemIsLostOrReadTwice) {
    BlockingQueue<int> queue;
    std::vector<std::thread> threads;
    std::mutex seenLock;
    std::multiset<int> seen;
    for (int c = 0; c < 3; ++c)
        threads.emplace_back([&] {
            // The loop tests the optional and not the number in it, so item 0 (p = 0, i = 0) does
            // not end it; an empty optional after finish() does.
            while (auto item = queue.next()) {
                std::scoped_lock guard(seenLock);
                seen.insert(*item);
            }
        });
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([&, p] {
            // Gives each item its own number: 0-299, 1000-1299 and 2000-2299. A multiset keeps
            // repeats, so an item read twice would be counted as 2.
            for (int i = 0; i < 300; ++i) queue.push(p * 1000 + i);
        });
    for (auto& t : producers) t.join();
    // Has to stand between the two joins: earlier, pushes still under way would be refused; later,
    // the consumers would wait for ever for another item.
    queue.finish();
    for (auto& t : threads) t.join();
    ASSERT_EQ(seen.size(), 900u);
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 300; ++i) EXPECT_EQ(seen.count(p * 1000 + i), 1u);
}

TEST(BlockingQueue, FinishKeepsWhatWasQueuedAndRefusesMore) {
    BlockingQueue<std::string> queue;
    queue.push("a");
    queue.finish();
    EXPECT_FALSE(queue.push("b"));
    EXPECT_EQ(queue.next(), "a");
    EXPECT_EQ(queue.next(), std::nullopt);

    BlockingQueue<int> open;
    std::stop_source source;
    source.request_stop();
    // This queue is empty and not finished, so only the stop request can end the wait.
    EXPECT_THROW(open.next(source.get_token()), CancellationError);
}

TEST(OneShotThreads, TakeHandsTheResultToItsOneWaiter) {
    OneShot<std::string> value;
    std::thread deliver([&] { value.resolve("signed"); });
    EXPECT_EQ(value.take(), "signed");
    deliver.join();

    // The thread's lambda holds its own shared_ptr, so the object outlives whichever side finishes
    // last.
    auto failed = std::make_shared<OneShot<int>>();
    std::thread fail([failed] { failed->fail(std::make_exception_ptr(std::runtime_error("lost"))); });
    EXPECT_THROW(failed->take(), std::runtime_error);
    fail.join();
    EXPECT_TRUE(failed->isSet());
}
