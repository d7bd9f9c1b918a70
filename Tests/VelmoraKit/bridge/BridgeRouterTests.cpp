// The router on raw request bytes, the gates, sessions and long poll, and the log lines.
#include "BridgeTestSupport.hpp"

#include "bridge/HTTPWire.hpp"
#include "core/CardError.hpp"
#include "core/Base64.hpp"
#include "core/OneShot.hpp"
#include "Support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::bridgetest;

namespace {

// The one exact origin in the fixture's policy. It serves as the Origin sent and as the value
// expected back in Access-Control-Allow-Origin.
const std::string kAllowed = "https://portal.test";

// Switches for make(). The tests fill them by position, so the field order matters: {true, false,
// false, true} is demo mode with file-system routes, and {false} only turns those routes off.
struct Options {
    bool fileSystem = true;
    bool legacy = false;
    bool authorize = false;
    bool demo = false;
};

// Builds servers that record their events here. The handler holds a plain pointer to the fixture,
// so a server must deliver no event once the fixture is gone.
class Router : public ::testing::Test {
protected:
    // Each server gets one exact origin and one wildcard domain, with 18480 as the plain port and
    // 18443 as the secure one. The Host checks in the tests depend on these two numbers.
    std::shared_ptr<VelmoraServer> make(Options o, std::shared_ptr<Clock> clock = Clock::system()) {
        std::optional<std::vector<SigningService::CertificateSummary>> demo;
        // Engages the optional with an empty list: demo mode is on but has no identities to show.
        // Leaving it unset means no demo mode.
        if (o.demo) demo.emplace();
        auto server = VelmoraServer::create(BridgeOriginPolicy({kAllowed, "*.pages.test"}), std::nullopt, 18480, 18443,
                                            o.fileSystem, o.legacy, demo, std::move(clock));
        // The hook denies whatever it is asked about, so a legacy request that still gets through
        // shows that its admission does not hang on this hook.
        if (o.authorize) server->authorize = [](const BridgeRequest&) { return BridgeDecision::deny(); };
        server->onEvent = [this](const BridgeEvent& e) {
            std::scoped_lock guard(lock);
            events.push_back(e);
        };
        return server;
    }
    // Swaps the list for an empty one under the lock, so each call returns just the events since
    // the last call.
    std::vector<BridgeEvent> takeEvents() {
        std::scoped_lock guard(lock);
        return std::exchange(events, {});
    }

    std::mutex lock;
    std::vector<BridgeEvent> events;
};

// When no answer comes, parse("") leaves the status at 0, so the caller's own status check fails
// as well instead of reading an empty optional.
Parsed routed(VelmoraServer& server, const std::string& request, bool secure = false) {
    const auto answer = route(server, request, secure);
    EXPECT_TRUE(answer.has_value());
    return parse(answer.value_or(""));
}

}  // namespace

TEST_F(Router, MalformedRequestsGetAnEmpty400AndNoEvent) {
    auto server = make({});
    // In order: a head without its blank line, a body one byte longer than its Content-Length, one
    // a byte shorter, a chunked body, a request line of a single word, and a target without a
    // leading slash. None carries an origin or marker, so the 400 also shows that parsing comes
    // before admission, which would answer 403.
    for (const std::string& request : {
             std::string("GET /hello HTTP/1.1\r\nHost: 127.0.0.1:18480\r\n"),
             std::string("POST /hello HTTP/1.1\r\nHost: 127.0.0.1:18480\r\nContent-Length: 3\r\n\r\nabcd"),
             std::string("POST /hello HTTP/1.1\r\nHost: 127.0.0.1:18480\r\nContent-Length: 5\r\n\r\nabcd"),
             std::string("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"),
             std::string("GET\r\nHost: 127.0.0.1:18480\r\n\r\n"),
             std::string("GET hello HTTP/1.1\r\nHost: 127.0.0.1:18480\r\n\r\n"),
         }) {
        const auto answer = route(*server, request);
        ASSERT_TRUE(answer) << request;
        // Compared byte for byte, which also rules out CORS lines and a JSON error body.
        EXPECT_EQ(*answer,
                  "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n")
            << request;
    }
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(Router, AdmissionByOriginAndMarker) {
    LogCapture log;
    auto server = make({});
    // The last column shows which value goes back: an admitted Origin is echoed, a request let in
    // by the marker alone gets "*", and an empty Origin line with the marker gets an empty value.
    // The header name matches in either case, the marker's value does not.
    struct Case {
        std::vector<std::string> headers;
        int status;
        std::optional<std::string> allowOrigin;  // nothing: no CORS lines at all
    } cases[] = {
        {{"Origin: " + kAllowed}, 200, kAllowed},
        {{"Origin: https://a.pages.test"}, 200, "https://a.pages.test"},
        {{"Origin: https://evil.test"}, 403, std::nullopt},
        {{"Origin: https://evil.test", "velmora: " + kMarker}, 403, std::nullopt},
        {{}, 403, std::nullopt},
        {{"velmora: " + kMarker}, 200, "*"},
        {{"VELMORA: " + kMarker}, 200, "*"},
        {{"velmora: kplbocrijkqbbyonxj"}, 403, std::nullopt},
        {{"Origin:", "velmora: " + kMarker}, 200, ""},
        {{"Origin:"}, 403, std::nullopt},
        {{"Origin: https://portal.test\x01"}, 403, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto p = routed(*server, get("/hello", c.headers));
        SCOPED_TRACE(c.headers.empty() ? "-" : c.headers.front());
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.header("Access-Control-Allow-Origin"), c.allowOrigin);
        // A refusal by origin carries no CORS lines, so a browser keeps its body from the calling
        // page.
        if (!c.allowOrigin) {
            EXPECT_FALSE(p.hasCORS());
            EXPECT_EQ(p.body, "{\"error\":\"origin not allowed\"}");
        } else {
            EXPECT_EQ(p.body, "Velmora bridge");
        }
    }
    EXPECT_TRUE(log.contains("[DENY] origin https://evil.test"));
    // "-" stands for a request that sent no Origin.
    EXPECT_TRUE(log.contains("[DENY] origin -"));
    EXPECT_TRUE(log.contains("[DENY] origin https://portal.test "));  // the control byte as a space
    const auto events = takeEvents();
    // Refused requests raise an event too, one for each row and in the order sent, so the indexes
    // below are row numbers. Stop here on a wrong count, as they would run past the end.
    ASSERT_EQ(events.size(), std::size(cases));
    EXPECT_EQ(events[0], (BridgeEvent{kAllowed, "GET", "/hello", 200}));
    EXPECT_EQ(events[2], (BridgeEvent{std::string("https://evil.test"), "GET", "/hello", 403}));
    // A missing Origin stays empty in the event; the "-" is used for the log alone.
    EXPECT_EQ(events[4], (BridgeEvent{std::nullopt, "GET", "/hello", 403}));
}

TEST_F(Router, HostMustNameThisListener) {
    auto server = make({});
    const std::string marker = "velmora: " + kMarker;
    struct Case {
        std::string hostLines;
        bool secure;
        int status;
    } cases[] = {
        {"Host: 127.0.0.1:18480\r\n", false, 200},
        {"Host: LOCALHOST:18480\r\n", false, 200},
        {"host:localhost:18480\r\n", false, 200},
        {"Host: 127.0.0.1:18443\r\n", true, 200},
        {"Host: 127.0.0.1:18443\r\n", false, 403},
        {"Host: 127.0.0.1\r\n", false, 403},
        {"Host: evil.test:18480\r\n", false, 403},
        {"Host: 127.0.0.1:18480.evil.test\r\n", false, 403},
        {"Host: 127.0.0.2:18480\r\n", false, 403},
        {"", false, 403},
        {"Host: 127.0.0.1:18480\r\nHost: 127.0.0.1:18480\r\n", false, 403},
    };
    for (const auto& c : cases) {
        const std::string request = "GET /certificates/refresh-not HTTP/1.1\r\n" + c.hostLines + marker + "\r\n\r\n";
        // Written out by hand because get() puts in a Host line of its own. The marker takes the
        // request past the origin check, so a 403 can come from the Host check.
        const std::string hello = "GET /hello HTTP/1.1\r\n" + c.hostLines + marker + "\r\n\r\n";
        const auto p = routed(*server, hello, c.secure);
        EXPECT_EQ(p.status, c.status) << c.hostLines;
        if (c.status == 403) {
            // Origin refusals are 403 as well; the body tells the two apart.
            EXPECT_EQ(p.body, "{\"error\":\"host not allowed\"}");
            EXPECT_FALSE(p.hasCORS());
        }
    }
    EXPECT_EQ(takeEvents().size(), std::size(cases));
}

TEST_F(Router, LegacyDesktopClientRoutes) {
    // The two servers differ in the legacy switch alone, and both have the denying authorize hook.
    auto legacy = make({true, true, true});
    auto notLegacy = make({true, true, false});
    const std::string id24 = "0123456789ABCDEFabcdef01";
    // No row sends an Origin or the marker, so the server without legacy mode answers 403
    // throughout. With it, method and path must both fit: an id of 24 hex digits is let in and
    // gets 404 as unknown, while 23 digits or a further path segment gives 403. Sec-Fetch-Site, a
    // header browsers add, also ends the exception.
    struct Case {
        std::string method, target;
        std::vector<std::string> headers;
        int legacyStatus;
    } cases[] = {
        {"POST", "/sign/pdf", {}, 400},  // admitted and past the native-client gate: the route reads the body
        {"POST", "/sign/pdf", {"Sec-Fetch-Site: none"}, 403},
        {"GET", "/sign/pdf/PKCS11/" + id24, {}, 404},
        {"GET", "/sign/file/PKCS11/" + id24, {}, 404},
        {"GET", "/sign/pdf/PKCS11/" + id24.substr(1), {}, 403},
        {"GET", "/sign/pdf/PKCS11/" + id24 + "/x", {}, 403},
        {"GET", "/hello", {}, 200},
        {"POST", "/certificates/refresh", {}, 200},
        {"GET", "/certificates/refresh", {}, 403},
        {"PUT", "/hello", {}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // For POST, get() adds "Content-Length: 0", so the request is well formed and the 400
        // comes from the route, not from the parser.
        EXPECT_EQ(routed(*legacy, get(c.target, c.headers, 18480, c.method)).status, c.legacyStatus);
        EXPECT_EQ(routed(*notLegacy, get(c.target, c.headers, 18480, c.method)).status, 403);
    }
    // Legacy mode also needs the file-system routes.
    auto noFiles = make({false, true, true});
    EXPECT_EQ(routed(*noFiles, get("/sign/pdf", {}, 18480, "POST")).status, 403);
}

TEST_F(Router, PreflightComesBeforeEveryGate) {
    // Default settings, file-system routes off, and demo mode: between them they would refuse some
    // of these paths for an ordinary request.
    for (Options o : {Options{}, Options{false}, Options{true, false, false, true}}) {
        auto server = make(o);
        for (const char* path : {"/sign/pdf", "/anything", "/hello"}) {
            const auto p = routed(*server, get(path, {"Origin: " + kAllowed}, 18480, "OPTIONS"));
            EXPECT_EQ(p.status, 200) << path;
            EXPECT_EQ(p.header("Access-Control-Allow-Origin"), kAllowed);
            // Guards the index two from the end on the next line.
            ASSERT_GE(p.headers.size(), 2u);
            // The order of the last two lines is fixed. The final one answers browsers that ask
            // before letting a public page call a loopback address.
            EXPECT_EQ(p.headers[p.headers.size() - 2], "Access-Control-Allow-Methods: GET, POST, OPTIONS");
            EXPECT_EQ(p.headers.back(), "Access-Control-Allow-Private-Network: true");
        }
    }
}

TEST_F(Router, GatesAndRouteTable) {
    const std::string origin = "Origin: " + kAllowed;
    const std::string native = "velmora: " + kMarker;
    // The rows show which gate speaks first. Demo mode refuses signing even with the marker. With
    // file-system routes off, /hello and the refresh go too, but /sign/data still works. With them
    // on, the PDF and file routes need the marker and turn away a plain web origin. A body of
    // "unknown session" means the polling route exists but the id does not; "not found" means no
    // such route. The query is cut off before matching, so "/hello?x=1" is /hello.
    struct Case {
        Options options;
        std::string method, path, header;
        int status;
        std::string body;
    } cases[] = {
        {{true, false, false, true}, "GET", "/certificates", origin, 200, "{\"certificateModel\":[]}"},
        {{true, false, false, true}, "POST", "/certificates/refresh", origin, 200, ""},
        {{true, false, false, true},
         "POST",
         "/sign/pdf",
         native,
         403,
         "{\"error\":\"Demo identities: signing is disabled\"}"},
        {{true, false, false, true},
         "POST",
         "/certificates",
         origin,
         403,
         "{\"error\":\"Demo identities: signing is disabled\"}"},
        {{false}, "GET", "/hello", origin, 403, "{\"error\":\"filesystem routes disabled\"}"},
        {{false}, "POST", "/certificates/refresh", origin, 403, "{\"error\":\"filesystem routes disabled\"}"},
        {{false}, "GET", "/sign/data/PKCS11/ABC", origin, 404, "{\"error\":\"unknown session\"}"},
        {{false}, "POST", "/sign/data", origin, 400, "{\"error\":\"missing data\"}"},
        {{}, "POST", "/sign/pdf", origin, 403, "{\"error\":\"filesystem routes require a native client\"}"},
        {{}, "GET", "/sign/file/verify", origin, 403, "{\"error\":\"filesystem routes require a native client\"}"},
        {{}, "POST", "/sign/pdf", native, 400, "{\"error\":\"missing originalFile\"}"},
        {{}, "POST", "/sign/file", native, 400, "{\"error\":\"missing filesToSign\"}"},
        {{}, "POST", "/sign/pdf/verify", native, 201, ""},
        {{}, "POST", "/verify/pdf", native, 201, ""},
        {{}, "POST", "/verify/pdf", origin, 403, "{\"error\":\"filesystem routes require a native client\"}"},
        {{}, "POST", "/sign/file/verify", native, 201, ""},
        {{}, "GET", "/verify/pdf/0123456789ABCDEF01234567", native, 404, "{\"error\":\"not found\"}"},
        {{}, "POST", "/sign/data", origin, 400, "{\"error\":\"missing data\"}"},
        {{}, "GET", "/sign/pdf/PKCS11/", native, 404, "{\"error\":\"unknown session\"}"},
        {{}, "GET", "/nothing", origin, 404, "{\"error\":\"not found\"}"},
        {{}, "GET", "/hello?x=1", origin, 200, "Velmora bridge"},
    };
    // The options change from row to row, and a new server also keeps sessions opened by the 201
    // rows out of later ones.
    for (const auto& c : cases) {
        auto server = make(c.options);
        SCOPED_TRACE(c.method + " " + c.path);
        const auto p = routed(*server, get(c.path, {c.header}, 18480, c.method));
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.body, c.body);
        // Past the origin and Host checks, errors carry CORS lines too, so the calling page can
        // read why it was refused.
        EXPECT_TRUE(p.header("Access-Control-Allow-Origin").has_value());
    }
}

// A job waits for the test to let it finish, so polls can be held meanwhile.
struct HeldJob {
    // Shared with the closure from job(), so the outcome lives on for a running job even if the
    // HeldJob goes first.
    std::shared_ptr<OneShot<VelmoraServer::Session>> outcome = std::make_shared<OneShot<VelmoraServer::Session>>();
    // The job blocks in wait() until the test resolves the outcome, then copies over the payload
    // and error and leaves the session's other fields alone.
    VelmoraServer::Job job() const {
        return [outcome = outcome](const std::string&, VelmoraServer::Session& session) {
            const auto done = outcome->wait();
            session.payload = done.payload;
            session.error = done.error;
        };
    }
};

// Opens a session directly, without a signing request, and returns its id. allowedOrigin is what
// later polls are held against: an exact origin, or "*" for a client that comes in by the marker.
// The prefix only shapes the Location here.
std::string openSession(VelmoraServer& server, const std::string& allowedOrigin, const VelmoraServer::Job& job,
                        const std::string& prefix = "/sign/pdf/PKCS11/") {
    // The call runs on the server's queue, not on the test's thread, and sync brings the answer
    // back.
    const Bytes created = server.queue().sync(
        [&] { return server.openBridgeSession(allowedOrigin, job, server.ownOrigin(false), prefix); });
    const auto p = parse(std::string(created.begin(), created.end()));
    EXPECT_EQ(p.status, 201);
    const auto id = p.header("sessionId").value_or("");
    EXPECT_EQ(p.header("Location"), "http://127.0.0.1:18480" + prefix + id);
    // Together with the next check: exactly 24 upper-case hex digits.
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    return id;
}

TEST_F(Router, HeldPollsAllGetTheResultOnce) {
    auto server = make({});
    HeldJob held;
    // The /sign/data prefix is open to web origins, so these polls need no marker.
    const std::string id = openSession(*server, kAllowed, held.job(), "/sign/data/PKCS11/");
    const std::string origin = "Origin: " + kAllowed;
    Answer first, second, stranger;
    server->handleRequest(bytesOf(get("/sign/data/PKCS11/" + id, {origin})), false, first.respond());
    // A further segment after the id still reaches the same session.
    server->handleRequest(bytesOf(get("/sign/data/PKCS11/" + id + "/Any", {origin})), false, second.respond());
    server->handleRequest(bytesOf(get("/sign/data/PKCS11/" + id, {"Origin: https://a.pages.test"})), false,
                          stranger.respond());
    // This origin passes the policy but did not open the session. It is told the same as for an id
    // that does not exist, and at once, while the job is still running.
    const auto other = parse(stranger.wait().value_or(""));
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.header("error"), "unknown session");
    // Shows that the poll is being held. A wait that times out does not use up the future, so the
    // same Answer can be waited on again below.
    EXPECT_FALSE(first.wait(std::chrono::milliseconds(100)));

    VelmoraServer::Session done;
    done.payload = "{\"r\":1}";
    held.outcome->resolve(done);
    for (Answer* a : {&first, &second}) {
        const auto p = parse(a->wait().value_or(""));
        EXPECT_EQ(p.status, 200);
        EXPECT_EQ(p.body, "{\"r\":1}");
    }
    // Delivery ends the session: the same id is now unknown.
    EXPECT_EQ(routed(*server, get("/sign/data/PKCS11/" + id, {origin})).status, 404);
}

TEST_F(Router, AFailedJobAnswers400WithAHeaderSafeError) {
    auto server = make({});
    const std::string id = openSession(
        *server, "*",
        [&](const std::string&, VelmoraServer::Session& session) {
            BridgeRequest request(std::nullopt, BridgeRequest::Operation::signData, std::nullopt, {}, 0, std::nullopt,
                                  false, std::nullopt, std::nullopt);
            // The failure is recorded directly, with a message that holds a line feed and two
            // accented letters of two bytes each.
            server->recordJobFailure(session, std::make_exception_ptr(std::runtime_error("bad\nd\xC3\xA9j\xC3\xA0 /x")),
                                     request, VelmoraServer::AnswerForm::json);
        },
        "/sign/file/verify/");
    // Stored ready; fetched by any poll prefix of the same allowed origin.
    const auto p = routed(*server, get("/sign/pdf/verify/" + id, {"velmora: " + kMarker}));
    EXPECT_EQ(p.status, 400);
    // The line feed and each accented letter become one space apiece, by character and not by
    // byte. The second letter stood before a real space, hence the two spaces before "/x".
    EXPECT_EQ(p.header("error"), "bad d j  /x");
    // The JSON body loses nothing: the line feed is escaped, the letters stay as UTF-8, and the
    // solidus is written as "\/".
    EXPECT_EQ(p.body, "{\"error\":\"bad\\nd\xC3\xA9j\xC3\xA0 \\/x\"}");
}

TEST_F(Router, AReadySessionNobodyFetchesIsDroppedAfter300Seconds) {
    auto clock = std::make_shared<ManualClock>();
    auto server = make({}, clock);
    // Ends at once with neither payload nor error, which a poll receives as a 200.
    const auto noop = [](const std::string&, VelmoraServer::Session&) {};
    const std::string kept = openSession(*server, "*", noop);
    const std::string dropped = openSession(*server, "*", noop);
    // Waits for the jobs, then for what they hand back to the server's queue. In this order both
    // sessions are ready before the clock moves; otherwise their 300 seconds could start late.
    server->workQueue().sync([] {});
    server->queue().sync([] {});
    HeldJob held;
    const std::string pending = openSession(*server, "*", held.job());
    // One second short of the limit, so the first session can still be fetched.
    clock->advance(std::chrono::seconds(299));
    const std::string native = "velmora: " + kMarker;
    EXPECT_EQ(routed(*server, get("/sign/pdf/PKCS11/" + kept, {native})).status, 200);
    // 299 + 1 = 300: the limit itself already counts as expired.
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(routed(*server, get("/sign/pdf/PKCS11/" + dropped, {native})).status, 404);
    // A pending session and its poll stay.
    Answer poll;
    server->handleRequest(bytesOf(get("/sign/pdf/PKCS11/" + pending, {native})), false, poll.respond());
    clock->advance(std::chrono::seconds(1000));
    // A request answered after the jump shows the server at work at the new time, 1300 seconds in,
    // before the held poll gets its result.
    EXPECT_EQ(routed(*server, get("/hello", {native})).status, 200);
    held.outcome->resolve({});
    EXPECT_EQ(parse(poll.wait().value_or("")).status, 200);
}

TEST_F(Router, LogLinesHideSessionsAndQueryValues) {
    LogCapture log;
    auto server = make({});
    // The id becomes "*" and each parameter keeps its name only: "keep_pin_session=1" is logged as
    // "keep_pin_session", and "flag", which has no value, stays as it is.
    routed(*server, get("/sign/pdf/PKCS11/0123456789ABCDEF01234567?keep_pin_session=1&use_pin_session=SECRET&flag",
                        {"velmora: " + kMarker}));
    routed(*server, get("/a\x01?b=\x02", {"velmora: " + kMarker}));
    // The bytes C2 9B are the single character U+009B and give one space, 1B gives another, so
    // "/c" is followed by two spaces and the harmless text "[31m".
    routed(*server, get("/c\xC2\x9B\x1B[31m", {"velmora: " + kMarker}));  // C1 and C0 controls
    EXPECT_TRUE(log.contains("[REQ] GET /sign/pdf/PKCS11/*?keep_pin_session&use_pin_session&flag body=0B"));
    EXPECT_TRUE(log.contains("[REQ] GET /a ?b body=0B"));
    EXPECT_TRUE(log.contains("[REQ] GET /c  [31m body=0B"));
    // Looks through all captured lines, not just the [REQ] ones, so a value may not slip out in
    // another message either.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos);
        EXPECT_EQ(line.find("0123456789ABCDEF01234567"), std::string::npos);
    }
}

TEST_F(Router, CertificateListingSourcesAndEntries) {
    const auto summary = [](const char* file) {
        return SigningService::CertificateSummary(test::readFile(std::filesystem::path(VELMORA_TEST_PKI_DIR) / file));
    };
    const auto a = summary("holder.der"), b = summary("holder2.der"), c = summary("holder-expired.der");
    const auto listed = [&](VelmoraServer& server) {
        const auto p = routed(server, get("/certificates/", {"Origin: " + kAllowed}));
        EXPECT_EQ(p.status, 200);
        // Checked on the raw text, because after parsing "\/" and "/" are the same. Error bodies
        // do escape the solidus.
        EXPECT_EQ(p.body.find("\\/"), std::string::npos) << "the solidus is written plainly";
        return nlohmann::json::parse(p.body)["certificateModel"];
    };
    // The signing function returns nothing useful; only the card's certificate matters for a
    // listing.
    const VelmoraServer::RemoteCard remote{b,
                                           [](ByteView, const BridgeRequest&, const std::string&) { return Bytes{}; }};

    // Demo identities win over a remote card.
    auto demo = VelmoraServer::create(BridgeOriginPolicy({kAllowed}), std::nullopt, 18480, 18443, true, false,
                                      std::vector<SigningService::CertificateSummary>{a, b, c});
    demo->remoteCard = [&] { return std::optional<VelmoraServer::RemoteCard>(remote); };
    const auto model = listed(*demo);
    ASSERT_EQ(model.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& e = model[i];
        const auto& s = i == 0 ? a : i == 1 ? b : c;
        // Pins the number of keys, so an added or dropped field fails even if the checks below
        // pass.
        EXPECT_EQ(e.size(), 12u);
        EXPECT_EQ(e["certificateId"], s.sha1Hex);
        EXPECT_EQ(e["providerId"], "libbit4xpki.dylib-" + std::to_string(i));
        EXPECT_EQ(e["subjectDN"], s.subjectDN);
        EXPECT_EQ(e["issuerDN"], s.issuer);
        EXPECT_EQ(e["certificateName"], s.holder + " (null) (1.2.498.3.32.1.1)");
        const std::string label = e["label"];
        EXPECT_EQ(label.substr(0, s.holder.size()), s.holder);
        // The label is the holder's name plus four more characters.
        EXPECT_EQ(label.size(), s.holder.size() + 4);
        EXPECT_EQ(base64Decode(e["certificateBase64"].get<std::string>()), s.der);
    }
    // Those four characters change between two listings of the same certificate, so the label
    // cannot serve as a key; certificateId can.
    EXPECT_NE(listed(*demo)[0]["label"], model[0]["label"]);

    // A remote card alone; one that throws lists nothing; contactless cards once each.
    auto plain = make({});
    // Keeps a card reader attached to the test machine from adding entries.
    plain->readerCertificatesEnabled = [] { return false; };
    EXPECT_EQ(listed(*plain).size(), 0u);
    plain->contactlessCertificates = [&] { return std::vector<SigningService::CertificateSummary>{c, a, c}; };
    const auto contactless = listed(*plain);
    // From {c, a, c} the second c is dropped and the order of first appearance stays, so c leads.
    ASSERT_EQ(contactless.size(), 2u);
    EXPECT_EQ(contactless[0]["certificateId"], c.sha1Hex);
    plain->remoteCard = [&] { return std::optional<VelmoraServer::RemoteCard>(remote); };
    // The contactless hook is still set: a remote card replaces its entries and is not added to
    // them.
    ASSERT_EQ(listed(*plain).size(), 1u);
    EXPECT_EQ(listed(*plain)[0]["certificateId"], b.sha1Hex);
    plain->remoteCard = []() -> std::optional<VelmoraServer::RemoteCard> { throw std::runtime_error("phone gone"); };
    // A failing remote card does not fall back to the contactless certificates, and the request
    // itself still answers 200.
    EXPECT_EQ(listed(*plain).size(), 0u);
}
