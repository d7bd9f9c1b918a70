// The approval spool on a real file system: the folders it opens, the request and cancel files as an
// independent reader (python3's json and base64) sees them, and how each kind of response is read.
#include "MCPTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "VelmoraMCP/SpoolApprovalTransport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace velmora::mcp {
namespace {

namespace fs = std::filesystem;
using test::failureOf;
using velmora::test::TempDir;

// The byte 0xFF never occurs in valid UTF-8, so this document cannot stand in a JSON string as it
// is. A request carries it intact only if it is encoded, which the base64 check below relies on.
const std::string pdf = "%PDF-1.7\n\x01\x02\xFF binary body\n%%EOF\n";

// A fresh spool in its own temporary folder. The member dir has to be declared before base, since
// base is initialised from it. The empty name comes first in the loop because the spool folder
// must exist before its three subfolders, and chmod sets 0700 exactly, whatever the umask left at
// creation.
struct Spool {
    TempDir dir;
    fs::path base = dir / "spool";
    Spool() {
        for (const char* folder : {"", "/requests", "/responses", "/outputs"}) {
            fs::create_directory(base.string() + folder);
            ::chmod((base.string() + folder).c_str(), 0700);
        }
    }
    fs::path requests() const { return base / "requests"; }
    fs::path responses() const { return base / "responses"; }
    // A response as the application writes it: mode 0600 unless told otherwise.
    void respond(const std::string& id, const std::string& text, mode_t mode = 0600) const {
        // The file name is the job's id plus .json, so a test can answer only a job whose id
        // prepare has already returned.
        const fs::path file = responses() / (id + ".json");
        velmora::test::writeText(file, text);
        ::chmod(file.c_str(), mode);
    }
    // Sorted, because a directory iterator gives names in no fixed order and the tests compare
    // whole lists.
    std::vector<std::string> requestNames() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(requests())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Uses lstat, so a link would show its own mode and not its target's. The mask 07777 keeps the
// set-id and sticky bits, so a comparison with 0600 also fails if one of those is set.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(SpoolApprovalTransport, OpensOnlyAPrivateSpoolWithItsThreeFolders) {
    {
        Spool spool;
        EXPECT_EQ(failureOf([&] { SpoolApprovalTransport transport(spool.base.string()); }), "(none)");
    }
    // Each entry breaks one thing in an otherwise good spool, and each runs on a new Spool, so a
    // refusal has a single cause. The index printed on failure is the entry's position in this
    // list.
    const std::vector<std::function<void(Spool&)>> spoilers = {
        [](Spool& s) { ::chmod(s.base.c_str(), 0750); },
        [](Spool& s) { ::chmod(s.requests().c_str(), 0711); },
        [](Spool& s) { ::chmod(s.responses().c_str(), 0755); },
        [](Spool& s) { fs::remove(s.base / "outputs"); },
        [](Spool& s) {
            fs::remove(s.base / "outputs");
            // The target is a 0700 folder of the same owner, so only the link itself can be the
            // reason for the refusal.
            fs::create_directory(s.dir / "elsewhere");
            ::chmod((s.dir / "elsewhere").c_str(), 0700);
            fs::create_directory_symlink(s.dir / "elsewhere", s.base / "outputs");
        },
        [](Spool& s) {
            // The folder is still empty here, so remove succeeds and a regular file can take its
            // name.
            fs::remove(s.requests());
            velmora::test::writeText(s.requests(), "");
        },
        [](Spool& s) { ::chown(s.responses().c_str(), 65534, 65534); },
    };
    for (std::size_t i = 0; i < spoilers.size(); ++i) {
        Spool spool;
        spoilers[i](spool);
        EXPECT_EQ(failureOf([&] { SpoolApprovalTransport transport(spool.base.string()); }), "PATH_DENIED") << i;
    }
    // The spool behind this link is complete and private: the link as last part of the path is
    // enough to refuse it.
    Spool spool;
    fs::create_directory_symlink(spool.base, spool.dir / "link");
    EXPECT_EQ(failureOf([&] { SpoolApprovalTransport transport((spool.dir / "link").string()); }), "PATH_DENIED");
}

TEST(SpoolApprovalTransport, StagesARequestAnIndependentReaderAccepts) {
    Spool spool;
    SpoolApprovalTransport transport(spool.base.string());
    const std::string name = "Contract \"2024\"\n\u202Eevil.pdf";
    const JSON staged = transport.prepare(bytes(pdf), name);
    ASSERT_EQ(staged.size(), 2u);
    EXPECT_EQ(staged["state"], "awaiting_user");
    const std::string id = staged["jobId"];
    // 36 characters are the 32 hex digits and 4 hyphens of a UUID in text form. Lower-case digits
    // fail the loop below.
    ASSERT_EQ(id.size(), 36u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << id;
    EXPECT_EQ(spool.requestNames(), std::vector<std::string>{id + ".json"}) << "no temporary file stays";
    const fs::path request = spool.requests() / (id + ".json");
    EXPECT_EQ(modeOf(request), 0600);

    // The expected bytes and name go to Python through files, so neither passes through JSON or a
    // command line on the way to the comparison.
    velmora::test::writeText(spool.dir / "original.pdf", pdf);
    velmora::test::writeText(spool.dir / "name.txt", name);
    // With -c, sys.argv[1] is the request, [2] the id, [3] the original and [4] the name. The
    // request must be a single line, so the line feed in the name has to be escaped. The type
    // check is needed because True and 1.0 also equal 1 in Python, and validate=True makes
    // b64decode reject characters outside the alphabet, which it would otherwise skip.
    const auto checked = velmora::test::run(
        {"python3", "-c",
         "import base64, json, sys\n"
         "text = open(sys.argv[1], 'rb').read()\n"
         "assert b'\\n' not in text\n"
         "r = json.loads(text)\n"
         "assert sorted(r) == ['jobId', 'name', 'operation', 'pdf', 'schemaVersion'], r.keys()\n"
         "assert r['schemaVersion'] == 1 and type(r['schemaVersion']) is int\n"
         "assert r['operation'] == 'prepare' and r['jobId'] == sys.argv[2]\n"
         "assert r['name'] == open(sys.argv[4], encoding='utf-8').read()\n"
         "assert base64.b64decode(r['pdf'], validate=True) == open(sys.argv[3], 'rb').read()\n",
         request.string(), id, (spool.dir / "original.pdf").string(), (spool.dir / "name.txt").string()});
    EXPECT_EQ(checked.exitCode, 0) << checked.err;

    // No response file exists yet, and that is an ordinary state, not a failure.
    const JSON polled = transport.job(id, false);
    EXPECT_EQ(polled, (JSON{{"jobId", id}, {"state", "awaiting_user"}, {"cancellationRequested", false}}));
}

TEST(SpoolApprovalTransport, AStrictUmaskChangesNothing) {
    Spool spool;
    // This umask takes away the owner's write bit: a file created with 0600 would end up as 0600 &
    // ~0277 = 0400. The umask belongs to the whole process, so it is put back before the modes are
    // checked. The spool is made earlier, under the normal umask.
    const mode_t old = ::umask(0277);
    SpoolApprovalTransport transport(spool.base.string());
    const std::string id = transport.prepare(bytes(pdf), "a.pdf")["jobId"];
    EXPECT_EQ(transport.job(id, true)["cancellationRequested"], true);
    ::umask(old);
    EXPECT_EQ(modeOf(spool.requests() / (id + ".json")), 0600);
    EXPECT_EQ(modeOf(spool.requests() / (id + "-cancel.json")), 0600);
    EXPECT_EQ(transport.job(id, true)["cancellationRequested"], true) << "our own cancel file reads as ours";
}

TEST(SpoolApprovalTransport, SixteenJobsInALifeFinishedOnesIncluded) {
    Spool spool;
    SpoolApprovalTransport transport(spool.base.string());
    // Each job is answered and read as completed before the next is prepared, so no more than one
    // is ever open. The limit therefore counts jobs prepared, not jobs waiting.
    for (int i = 0; i < 16; ++i) {
        const std::string id = transport.prepare(bytes(pdf), "a.pdf")["jobId"];
        spool.respond(id, R"({"jobId":")" + id + R"(","state":"completed"})");
        EXPECT_EQ(transport.job(id, false)["state"], "completed");
    }
    EXPECT_EQ(failureOf([&] { transport.prepare(bytes(pdf), "a.pdf"); }), "LIMIT_EXCEEDED");
    // The refused seventeenth call leaves no request behind.
    EXPECT_EQ(spool.requestNames().size(), 16u);
}

TEST(SpoolApprovalTransport, ResponsesAsTheApplicationWritesThem) {
    Spool spool;
    SpoolApprovalTransport transport(spool.base.string());
    const std::string id = transport.prepare(bytes(pdf), "a.pdf")["jobId"];
    // 64 characters is the length of a SHA-256 in hex. Only the lower-case form is accepted in the
    // cases below.
    const std::string lower(64, 'a'), upper(64, 'A');
    // An object left open after its first member: each case adds further members and the closing
    // brace.
    const std::string head = R"({"jobId":")" + id + R"(",)";
    struct Case {
        std::string response;
        JSON expected;  // a failure code as a string, else the result
        mode_t mode = 0600;
    };
    // The answer expected for a state, with extra members merged in. No cancel is requested in
    // this test, so cancellationRequested stays false throughout.
    const auto result = [&](const std::string& state, JSON extra = JSON::object()) {
        JSON r = {{"jobId", id}, {"state", state}, {"cancellationRequested", false}};
        r.update(extra);
        return r;
    };
    // The responses name no output file: the transport itself derives this location from the job's
    // id when the state is completed.
    const JSON output = {{"output", {{"rootId", "broker-output"}, {"relativePath", id + ".pdf"}}}};
    JSON withHashes = output;
    withHashes.update(JSON{{"inputSHA256", lower}, {"outputSHA256", lower}});
    // An id of the right length that differs in one character. The id holds only hex digits and
    // hyphens, so x always makes a difference.
    std::string otherId = id;
    otherId[0] = 'x';
    const std::string padded = head + R"("state":"completed","pad":")";
    // The 2 stands for the closing quote and brace. With a 36-character id, head is 48 bytes and
    // padded 75, so 8192 - 75 - 2 = 8115 filler bytes bring the response to exactly 8192, the
    // largest size still read.
    const std::string atLimit = padded + std::string(8192 - padded.size() - 2, 'x') + R"("})";
    ASSERT_EQ(atLimit.size(), 8192u);
    // The state decides the answer, and optional members that do not pass are dropped without
    // spoiling it: an upper-case hash, a hash of 63 digits, an errorCode that is a number, or
    // PATH_DENIED, which is a failure code but not one passed on from a response. Unknown members
    // such as extra are ignored.
    std::vector<Case> cases = {
        {head + R"("state":"signing"})", result("signing")},
        {head + R"("state":"completed","inputSHA256":")" + lower + R"(","outputSHA256":")" + lower + R"("})",
         result("completed", withHashes)},
        {head + R"("state":"completed","outputSHA256":")" + upper + R"(","inputSHA256":")" + lower.substr(1) + R"("})",
         result("completed", output)},
        {head + R"("state":"failed","errorCode":"PIN_BLOCKED","extra":[1,2]})",
         result("failed", {{"errorCode", "PIN_BLOCKED"}})},
        {head + R"("state":"failed","errorCode":"PATH_DENIED"})", result("failed")},
        {head + R"("state":"cancelled","errorCode":7,"outputSHA256":null})", result("cancelled")},
        {head + R"("state":"expired"})", result("expired")},
        // Not the application's own file, or too large: no answer yet.
        {head + R"("state":"completed"})", result("awaiting_user"), 0644},
        {head + R"("state":"completed","pad":")" + std::string(8192, 'x') + R"("})", result("awaiting_user")},
        {atLimit, result("completed", output)},
        // Answers that are not a job's state.
        {R"({"jobId":"6B1F7E6A-0000-4000-8000-000000000000","state":"completed"})", "BROKER_UNAVAILABLE"},
        {R"({"jobId":")" + otherId + R"(","state":"completed"})", "BROKER_UNAVAILABLE"},
        {head + R"("state":"COMPLETED"})", "BROKER_UNAVAILABLE"},
        {head + R"("state":null})", "BROKER_UNAVAILABLE"},
        {R"({"state":"completed"})", "BROKER_UNAVAILABLE"},
        {"[" + head + R"("state":"completed"}])", "BROKER_UNAVAILABLE"},
        {"not json", "BROKER_UNAVAILABLE"},
        {head + R"("state":"completed","deep":)" + std::string(100, '[') + std::string(100, ']') + "}",
         "BROKER_UNAVAILABLE"},
    };
    // All cases poll the same job through one transport. A state once reported is not kept: after
    // "completed" the next response can still give "failed" or "awaiting_user", so each call
    // answers from the file as it is then.
    for (const Case& c : cases) {
        fs::remove(spool.responses() / (id + ".json"));
        spool.respond(id, c.response, c.mode);
        if (c.expected.is_string())
            EXPECT_EQ(failureOf([&] { transport.job(id, false); }), c.expected) << c.response.substr(0, 120);
        else
            EXPECT_EQ(transport.job(id, false), c.expected) << c.response.substr(0, 120);
    }
    // A link to a private file is not the application's response either.
    fs::remove(spool.responses() / (id + ".json"));
    // Content and mode would be accepted under the response's own name, which leaves the link as
    // the only reason to ignore it.
    velmora::test::writeText(spool.dir / "elsewhere.json", head + R"("state":"completed"})");
    ::chmod((spool.dir / "elsewhere.json").c_str(), 0600);
    fs::create_symlink(spool.dir / "elsewhere.json", spool.responses() / (id + ".json"));
    EXPECT_EQ(transport.job(id, false)["state"], "awaiting_user");
}

TEST(SpoolApprovalTransport, CancelRequestsOnceAndForEveryJobAtTheEnd) {
    Spool spool;
    auto transport = std::make_unique<SpoolApprovalTransport>(spool.base.string());
    const std::string first = transport->prepare(bytes(pdf), "a.pdf")["jobId"];
    const std::string second = transport->prepare(bytes(pdf), "b.pdf")["jobId"];
    const std::string third = transport->prepare(bytes(pdf), "c.pdf")["jobId"];
    // The second job is finished before the transport disconnects, to show that disconnect does
    // not leave out completed jobs.
    spool.respond(second, R"({"jobId":")" + second + R"(","state":"completed"})");

    EXPECT_EQ(transport->job(first, true)["cancellationRequested"], true);
    const fs::path cancel = spool.requests() / (first + "-cancel.json");
    // The inode number is kept to tell later whether the file was replaced: a new file moved over
    // the name would have another inode, even with the same content.
    struct stat before {};
    ASSERT_EQ(::stat(cancel.c_str(), &before), 0);
    EXPECT_EQ(JSON::parse(velmora::test::readText(cancel)),
              (JSON{{"schemaVersion", 1}, {"operation", "cancel"}, {"jobId", first}}));
    EXPECT_EQ(transport->job(first, true)["cancellationRequested"], true);
    // A plain poll also reports the earlier request, so the flag does not depend on this call's
    // second argument.
    EXPECT_EQ(transport->job(first, false)["cancellationRequested"], true);
    struct stat after {};
    ASSERT_EQ(::stat(cancel.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written once";
    EXPECT_EQ(transport->job(third, false)["cancellationRequested"], false);

    // A well-formed id that this transport never issued. Polling and cancelling refuse it alike.
    EXPECT_EQ(failureOf([&] { transport->job("6B1F7E6A-0000-4000-8000-000000000000", false); }), "UNKNOWN_JOB");
    EXPECT_EQ(failureOf([&] { transport->job("6B1F7E6A-0000-4000-8000-000000000000", true); }), "UNKNOWN_JOB");
    // Another process's transport knows none of these jobs.
    SpoolApprovalTransport other(spool.base.string());
    // The request of the first job lies in this same spool, yet the second transport refuses its
    // id: known jobs are those an instance prepared itself, not those found in the folder.
    EXPECT_EQ(failureOf([&] { other.job(first, false); }), "UNKNOWN_JOB");

    transport->disconnect();
    std::vector<std::string> expected;
    // Two files per job, six in all. The ids come in no known order, so the list is sorted like
    // requestNames.
    for (const std::string& id : {first, second, third}) {
        expected.push_back(id + "-cancel.json");
        expected.push_back(id + ".json");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(spool.requestNames(), expected) << "the completed job is asked to cancel too";
    // Disconnecting asks again for every job, but the first job's existing cancel file is left as
    // it was.
    ASSERT_EQ(::stat(cancel.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(SpoolApprovalTransport, AnUnreadableCancelFileIsNotOverwritten) {
    Spool spool;
    SpoolApprovalTransport transport(spool.base.string());
    const std::string id = transport.prepare(bytes(pdf), "a.pdf")["jobId"];
    const fs::path cancel = spool.requests() / (id + "-cancel.json");
    // Neither the content nor the mode 0644 is what the transport writes, so the file cannot count
    // as its own cancel request.
    velmora::test::writeText(cancel, "someone else's");
    ::chmod(cancel.c_str(), 0644);
    // The caller gets a failure, because reporting the cancel as requested would be untrue while a
    // foreign file holds its name.
    EXPECT_EQ(failureOf([&] { transport.job(id, true); }), "BROKER_UNAVAILABLE");
    EXPECT_EQ(velmora::test::readText(cancel), "someone else's");
    // The mere presence of a file with the cancel name does not set the flag, and polling goes on
    // working.
    EXPECT_EQ(transport.job(id, false)["cancellationRequested"], false);
}

}  // namespace
}  // namespace velmora::mcp
