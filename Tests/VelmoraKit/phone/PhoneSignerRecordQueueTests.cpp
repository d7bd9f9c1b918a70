/*
 * Drives one PhoneSignerRecordQueue in two ways: scripted steps run from a single controlling
 * thread, and a stress run in which producers, cancelled reads and a finish overlap. Both turn a
 * read into text through outcome, so that records, link failures and cancellations compare as
 * plain strings. A scripted step that needs a blocked reader starts one in a Task and goes on only
 * once readerWaits has seen it waiting, which fixes the order of the next push, cancel or finish
 * against that wait.
 */
#include "phone/PhoneSignerRecordQueue.hpp"

#include "core/Cancellation.hpp"
#include "core/Task.hpp"
#include "phone/PhoneSignerLinkFailure.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace velmora;
using LF = PhoneSignerLinkFailure;

namespace {

// A record as text, or "!" and the error a read ended with.
std::string outcome(const std::function<Bytes()>& read) {
    try {
        // The text after "!" is what() itself, so expectations such as "!closed" or "!busy" hold
        // only while those failures keep these messages. An exception of another type is not
        // turned into text and leaves this function.
        const Bytes record = read();
        return std::string(record.begin(), record.end());
    } catch (const PhoneSignerLinkFailure& f) {
        return std::string("!") + f.what();
    } catch (const CancellationError&) {
        return "!cancelled";
    }
}

std::stop_token stopped() {
    // The source is stopped while the static is initialised, so each token handed out already
    // reports a stop, whichever thread asks first.
    static std::stop_source source = [] {
        std::stop_source s;
        s.request_stop();
        return s;
    }();
    return source.get_token();
}

// Whether a reader waits, asked without waiting: a cancelled read on an empty queue is refused as
// busy while another reader waits, and ends as cancelled otherwise.
bool readerWaits(PhoneSignerRecordQueue& queue) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // The queue must be empty here: a cancelled read still takes a queued record, so this
        // probe would swallow it. The ten seconds matter only when no reader ever waits, since the
        // first "!busy" ends the loop.
        if (outcome([&] { return queue.next(stopped()); }) == "!busy") return true;
        std::this_thread::yield();
    }
    return false;
}

// The task writes got and the test reads it only after join, so the string needs no lock. Members
// are destroyed in reverse order, so task goes before the string its body writes to.
struct Reader {
    std::string got;
    Task task;
};

}  // namespace

TEST(PhoneSignerRecordQueue, Cases) {
    // Steps: "push X", "finish closed|timedOut", "next" (read now, expect), "wait" (a reader starts
    // and is waiting), "got" (the waiting reader ended, expect), "cancel" (the waiting reader's task
    // is cancelled), "cancelled next" (a read by a task cancelled before it).
    struct Step {
        std::string op;
        std::string arg;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"two pushes are read in order", {{"push", "A"}, {"push", "B"}, {"next", "A"}, {"next", "B"}}},
        {"a waiting reader gets the push directly",
         {{"wait", ""}, {"push", "A"}, {"got", "A"}, {"finish", "closed"}, {"next", "!closed"}}},
        {"a second concurrent reader is busy at once, the first keeps waiting",
         {{"wait", ""}, {"next", "!busy"}, {"push", "A"}, {"got", "A"}}},
        {"finish keeps the backlog first and drops later pushes",
         {{"push", "A"}, {"finish", "closed"}, {"next", "A"}, {"next", "!closed"}, {"push", "B"}, {"next", "!closed"}}},
        {"the first finishing error wins for later readers",
         {{"finish", "closed"}, {"finish", "timedOut"}, {"next", "!closed"}}},
        {"a reader waiting at the first finish gets that error",
         {{"wait", ""}, {"finish", "timedOut"}, {"got", "!timedOut"}, {"finish", "closed"}, {"next", "!timedOut"}}},
        {"a cancelled waiter ends, and a later push is queued",
         {{"wait", ""}, {"cancel", ""}, {"got", "!cancelled"}, {"push", "A"}, {"next", "A"}}},
        {"a cancelled waiter leaves the queue usable for a new waiter",
         {{"wait", ""}, {"cancel", ""}, {"got", "!cancelled"}, {"wait", ""}, {"push", "B"}, {"got", "B"}}},
        {"a reader cancelled before it reads an empty queue does not wait",
         {{"cancelled next", "!cancelled"}, {"push", "A"}, {"next", "A"}}},
        {"a cancelled reader still takes a queued record", {{"push", "A"}, {"cancelled next", "A"}}},
        {"a finished queue throws its error to a cancelled reader",
         {{"finish", "closed"}, {"cancelled next", "!closed"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneSignerRecordQueue queue;
        // Declared after the queue and so destroyed before it, because the reader's task holds a
        // reference to the queue.
        std::unique_ptr<Reader> reader;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.op + " " + step.arg);
            if (step.op == "push") {
                queue.push(Bytes(step.arg.begin(), step.arg.end()));
            } else if (step.op == "finish") {
                // An argument other than "closed" means timedOut, so a misspelt one would not be
                // noticed here.
                queue.finish(std::make_exception_ptr(step.arg == "closed" ? LF::closed() : LF::timedOut()));
            } else if (step.op == "next") {
                EXPECT_EQ(outcome([&] { return queue.next(); }), step.arg);
            } else if (step.op == "cancelled next") {
                EXPECT_EQ(outcome([&] { return queue.next(stopped()); }), step.arg);
            } else if (step.op == "wait") {
                reader = std::make_unique<Reader>();
                Reader& r = *reader;
                r.task = Task("reader", [&queue, &r](std::stop_token stop) {
                    r.got = outcome([&] { return queue.next(stop); });
                });
                // Without this wait a following push could come before the reader blocks. The
                // record would then be queued instead of handed over, and the case would pass
                // without testing what its name says.
                ASSERT_TRUE(readerWaits(queue));
            } else if (step.op == "cancel") {
                // In these cases a "got" step follows each cancel and joins the reader, so the
                // later push or new reader meets a queue that the old waiter has left.
                reader->task.cancel();
            } else if (step.op == "got") {
                reader->task.join();
                EXPECT_EQ(reader->got, step.arg);
            }
        }
    }
}

// Pushes from several threads, a reader whose every wait may be cancelled by a third thread, and a
// finish while all this runs: every record pushed before the finish is read exactly once and in each
// producer's order, and every read ends exactly once.
TEST(PhoneSignerRecordQueueThreads, PushCancelAndFinishLoseNothing) {
    // The round number seeds the choice of which reads get a canceller, so that choice repeats
    // from run to run while the thread timing still varies.
    for (int round = 0; round < 20; ++round) {
        PhoneSignerRecordQueue queue;
        constexpr int producers = 3, perProducer = 400;
        std::atomic<int> pushed{0};
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&, p] {
                for (int i = 0; i < perProducer; ++i) {
                    // Each record carries its producer and position, as in "2:17", which lets the
                    // reader check the order for each producer without knowing how the producers
                    // interleave.
                    const std::string text = std::to_string(p) + ":" + std::to_string(i);
                    queue.push(Bytes(text.begin(), text.end()));
                    ++pushed;
                }
            });
        std::map<int, int> last;
        int reads = 0, cancels = 0;
        std::string finishedWith;
        std::mt19937 random(static_cast<unsigned>(round));
        // Joining the producers first puts all 1,200 pushes before the finish, so none may be
        // dropped. This runs on its own thread because the reads below must go on meanwhile.
        std::thread finisher([&] {
            for (auto& t : threads) t.join();
            queue.finish(std::make_exception_ptr(LF::closed()));
        });
        while (finishedWith.empty()) {
            std::stop_source source;
            std::string got;
            std::thread canceller;
            // About one read in three gets a canceller. Its stop may land before, during or after
            // the wait, so such a read may end with a record, a cancellation or the finishing
            // error.
            if (random() % 3 == 0) canceller = std::thread([&source] { source.request_stop(); });
            got = outcome([&] { return queue.next(source.get_token()); });
            // The canceller refers to source, which dies with this iteration, and destroying a
            // std::thread that is still joinable ends the program.
            if (canceller.joinable()) canceller.join();
            if (got == "!cancelled") {
                ++cancels;
            } else if (got[0] == '!') {
                // Any error but a cancellation ends the loop, so an unexpected "!busy" shows up in
                // the check of finishedWith instead of looping on.
                finishedWith = got;
            } else {
                ++reads;
                const auto colon = got.find(':');
                const int p = std::stoi(got.substr(0, colon)), i = std::stoi(got.substr(colon + 1));
                // The first record of a producer must be number 0 and each later one its
                // predecessor plus one. After "1:4" only "1:5" passes: a lost record would show as
                // "1:6", a repeated one as "1:4".
                auto [it, fresh] = last.emplace(p, i);
                if (!fresh) {
                    EXPECT_EQ(i, it->second + 1) << got;
                    it->second = i;
                } else {
                    EXPECT_EQ(i, 0) << got;
                }
            }
        }
        finisher.join();
        EXPECT_EQ(pushed.load(), producers * perProducer);
        EXPECT_EQ(finishedWith, "!closed");
        // The order check cannot see records missing at a producer's end, but this total can: 3
        // times 400 is 1,200, however many reads were cancelled.
        EXPECT_EQ(reads, producers * perProducer);
        (void)cancels;
    }
}
