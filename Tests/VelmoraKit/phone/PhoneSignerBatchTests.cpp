// Signing batches: the places handed out, and the blocking batch call against a minimal phone over
// the loopback carrier (signatures from openssl with the test holder's key).
#include "phone/PhoneSignerBatch.hpp"

#include "core/Task.hpp"

#include "Support/phone/LoopbackCarrier.hpp"
#include "VelmoraKit/phone/PhonePeers.hpp"
#include "VelmoraKit/phone/SessionPeers.hpp"
#include "VelmoraKit/signing/CMSPeers.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>

using namespace velmora;
using namespace velmora::test;
using M = PhoneSignerMessage;
using Code = PhoneSignerFailureCode;
using Place = PhoneSignerBatch::Place;

namespace {

// names(3) holds documentNumber(0) to documentNumber(2), so a place's list can be checked against
// a position in the full list.
std::vector<std::string> names(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(documentNumber(i));
    return out;
}

// Half-open range: slice(all, 100, 120) gives the 20 names at positions 100 to 119. Nothing checks
// the bounds, so to must not exceed all.size().
std::vector<std::string> slice(const std::vector<std::string>& all, std::size_t from, std::size_t to) {
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to)};
}

}  // namespace

TEST(PhoneSignerBatch, PlacesInGroupsOfFifty) {
    {
        // Three names fit in one group, so every place carries the whole list and the suffix stays
        // "-0".
        PhoneSignerBatch batch(names(3));
        // The shape of a random (version 4) UUID in upper case: the fixed 4 is the version digit,
        // and [89AB] allows the four variant digits.
        EXPECT_TRUE(std::regex_match(
            batch.id(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
        for (std::int64_t i = 0; i < 4; ++i)  // the fourth lies beyond the names
            EXPECT_EQ(batch.next(), (Place{batch.id() + "-0", i, names(3)}));
    }
    const auto all = names(120);
    PhoneSignerBatch batch(all);
    std::vector<Place> places;
    // One call more than there are names, so that the last one runs past the end.
    for (int i = 0; i < 121; ++i) places.push_back(batch.next());
    struct Row {
        std::size_t call;  // from 1
        Place place;
    };
    // The rows sit on the group edges. Call 51 is position 50, and 50 / 50 = 1 with 50 % 50 = 0,
    // hence "-1" and index 0. The last group holds just 20 names; call 121 stays in it with index
    // 20 instead of opening a fourth group.
    for (const Row& row : std::vector<Row>{
             {1, {batch.id() + "-0", 0, slice(all, 0, 50)}},
             {50, {batch.id() + "-0", 49, slice(all, 0, 50)}},
             {51, {batch.id() + "-1", 0, slice(all, 50, 100)}},
             {101, {batch.id() + "-2", 0, slice(all, 100, 120)}},
             {120, {batch.id() + "-2", 19, slice(all, 100, 120)}},
             {121, {batch.id() + "-2", 20, slice(all, 100, 120)}},
         })
        EXPECT_EQ(places[row.call - 1], row.place) << "call " << row.call;
    // The id belongs to the batch object and not to its names: the same list gives another id.
    EXPECT_NE(PhoneSignerBatch(all).id(), batch.id());
}

TEST(PhoneSignerBatchThreads, ConcurrentCallersGetConsecutiveNumbers) {
    // 8 callers taking 25 places each use up the 200 names exactly.
    PhoneSignerBatch batch(names(200));
    std::mutex lock;
    std::set<std::pair<std::string, std::int64_t>> seen;
    {
        // The set is read without the lock further down, which relies on the callers having ended
        // with this scope.
        std::vector<Task> callers;
        for (int t = 0; t < 8; ++t)
            callers.emplace_back("caller", [&](std::stop_token) {
                for (int i = 0; i < 25; ++i) {
                    // Taken before the lock, so calls to next() can overlap; the mutex protects
                    // nothing but the set.
                    const Place place = batch.next();
                    std::scoped_lock guard(lock);
                    seen.emplace(place.batch, place.index);
                }
            });
    }
    // A set drops duplicates, so 200 entries mean that no place was handed out twice.
    ASSERT_EQ(seen.size(), 200u);
    // Together with the size this leaves no gaps: p = 137, for example, must be there as group
    // "-2" with index 37.
    for (int p = 0; p < 200; ++p) EXPECT_TRUE(seen.count({batch.id() + "-" + std::to_string(p / 50), p % 50})) << p;
}

namespace {

// A live session with a minimal phone, and a batch call on a thread of its own.
class BatchBench {
public:
    // open() gets a thread of its own because this thread plays the phone's half of the exchange
    // in the meantime: answer the offer, take one message, send the identity.
    BatchBench() : phone(carrier.phone()) {
        std::shared_ptr<PhoneSignerComputerSession> opened;
        Task opening("open", [&](std::stop_token) {
            opened = PhoneSignerComputerSession::open(
                carrier.computer(), computer, {phone.identity.publicKey(), "Pixel", {}, std::nullopt}, "Laptop", clock);
        });
        phone.answerOffer({computer.publicKey()});
        (void)phone.receive();
        phone.send(M::identity(certificate, "Pixel"));
        // The task writes opened, so it may be read only after the join.
        opening.join();
        session = opened;
    }
    ~BatchBench() {
        if (session) session->close();
    }

    // The batch is captured by reference and has to live until finish() returns; digestInfo is
    // copied into the task.
    void start(PhoneSignerBatch& batch, const Bytes& digestInfo) {
        task = Task("batch", [this, &batch, digestInfo](std::stop_token) {
            error = errorOf([&] {
                // Qualified, because the member named signature would otherwise hide the function.
                signature = velmora::signature(*session, digestInfo, certificate, batch,
                                               [this](std::optional<PhoneSignerStage> stage) {
                                                   // The test thread may read the stages through
                                                   // seenStages() while the call is still running.
                                                   std::scoped_lock guard(lock);
                                                   stages.push_back(stage);
                                               });
            });
        });
    }
    // The pointer leads into message, which therefore needs a name. If another message arrives,
    // the expectation fails without ending the test, and the empty request spares the caller a
    // null pointer.
    PhoneSignerSignRequest expectSign() {
        const M message = phone.receive();
        const auto* sign = std::get_if<M::Sign>(&message.value);
        EXPECT_NE(sign, nullptr);
        return sign ? sign->request : PhoneSignerSignRequest("", "", 0, {}, std::nullopt, "", {});
    }
    // After the join, error and signature can be read without a lock. The text is "returned" when
    // the call threw nothing.
    std::string finish() {
        task.join();
        return error;
    }
    std::vector<std::optional<PhoneSignerStage>> seenStages() {
        std::scoped_lock guard(lock);
        return stages;
    }

    // Declared first and so destroyed last, after the carrier, the session and the task.
    NoDetachedThreadsLeft threads;
    TempDir dir;
    // Must stay above phone, which the constructor builds from carrier.phone(); members are
    // initialised in order of declaration.
    LoopbackCarrier carrier;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    PhoneSignerIdentityKey computer;
    TestPhone phone;
    Bytes certificate = readFile(cms::pki("holder.der"));
    std::shared_ptr<PhoneSignerComputerSession> session;
    std::mutex lock;
    std::vector<std::optional<PhoneSignerStage>> stages;
    std::string error;
    Bytes signature;
    // Declared last and so destroyed first, while the members its lambda writes to still exist.
    Task task;
};

// 19 fixed bytes followed by the 32-byte SHA-256 hash of "contract", 51 bytes in all.
const Bytes digestInfo = [] {
    Bytes info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    append(info, sha256(bytesOf("contract")));
    return info;
}();

using Stages = std::vector<std::optional<PhoneSignerStage>>;

}  // namespace

TEST(PhoneSignerBatchThreads, TheRequestAndItsStagesEndingWithNone) {
    BatchBench bench;
    // Names as the phone shows them: filtered, and shortened beyond 64 characters.
    const std::string longName = repeated("x", 70) + ".pdf";
    // The escape takes exactly four hex digits, so the b after it belongs to the name. The long
    // name has 74 characters; the expected form has 40 + 1 + 19 + 4 = 64 and keeps its ending.
    PhoneSignerBatch batch({"contract.pdf", "a\u202Eb.pdf", longName});
    (void)batch.next();  // the first document went elsewhere
    bench.start(batch, digestInfo);
    const PhoneSignerSignRequest request = bench.expectSign();
    EXPECT_TRUE(std::regex_match(request.id,
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    EXPECT_NE(request.id, batch.id());
    EXPECT_EQ(request.batch, batch.id() + "-0");
    // The earlier call to next() took index 0, so the request carries the second place but still
    // lists all the names of its group.
    EXPECT_EQ(request.index, 1);
    EXPECT_EQ(request.documents, (std::vector<std::string>{"contract.pdf", "ab.pdf",
                                                           repeated("x", 40) + "…" + repeated("x", 19) + ".pdf"}));
    EXPECT_EQ(request.origin, std::nullopt);
    EXPECT_EQ(request.digestInfo, digestInfo);
    // The lower-case hash of the certificate, as openssl computes it.
    const std::string openssl = runChecked({"openssl", "dgst", "-sha256", "-r", cms::pki("holder.der").string()}).out;
    // With -r openssl prints the hash first and the file name after it, so the first 64 characters
    // are the hash.
    EXPECT_EQ(request.certificateSHA256, openssl.substr(0, 64));

    bench.phone.send(M::progress(request.id, PhoneSignerStage::waitingForApproval));
    bench.phone.send(M::progress(request.id, PhoneSignerStage::signing));
    const Bytes signature = cms::softwareSign(bench.dir, request.digestInfo);
    bench.phone.send(M::signature(request.id, signature, bench.certificate));
    EXPECT_EQ(bench.finish(), "returned");
    EXPECT_EQ(bench.signature, signature);
    // The closing nullopt comes from the batch call itself; the phone sent only two stages.
    EXPECT_EQ(bench.seenStages(),
              (Stages{PhoneSignerStage::waitingForApproval, PhoneSignerStage::signing, std::nullopt}));
    // A stage for the finished request comes to nothing.
    bench.phone.send(M::progress(request.id, PhoneSignerStage::signing));
    bench.phone.send(M::identity(bench.certificate, "Pixel"));
    EXPECT_TRUE(eventually([&] { return bench.session->phoneName() == "Pixel"; }));
    EXPECT_EQ(bench.seenStages().size(), 3u);
}

TEST(PhoneSignerBatchThreads, FailuresEndWithNoneToo) {
    {
        SCOPED_TRACE("the phone refuses");
        BatchBench bench;
        PhoneSignerBatch batch({"contract.pdf"});
        bench.start(batch, digestInfo);
        const auto request = bench.expectSign();
        bench.phone.send(M::progress(request.id, PhoneSignerStage::waitingForCard));
        bench.phone.send(M::failure(request.id, PhoneSignerFailure(Code::declined)));
        EXPECT_EQ(bench.finish(), "CancellationError");  // declined stands for a cancellation
        EXPECT_EQ(bench.seenStages(), (Stages{PhoneSignerStage::waitingForCard, std::nullopt}));
    }
    {
        SCOPED_TRACE("the link fails");
        BatchBench bench;
        PhoneSignerBatch batch({"contract.pdf"});
        // Waiting for the request makes sure that the call is under way before the phone's end
        // closes.
        bench.start(batch, digestInfo);
        (void)bench.expectSign();
        bench.carrier.phone()->close();
        EXPECT_EQ(bench.finish(), "PhoneSignerFailure.connectionLost");
        // The phone reported no progress here, so the closing nullopt is the only entry.
        EXPECT_EQ(bench.seenStages(), (Stages{std::nullopt}));
    }
}
