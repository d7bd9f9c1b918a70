// The HTTP client against the scripted hostile server: one row per misbehaviour, each ending with
// its body or its error. Rows that only end by the clock use a one-second timeout; CTest's own
// timeout is the outer bound that keeps a broken client from hanging the run.
#include "TrustBench.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace velmora;
using namespace velmora::trust;
using TrustServices::NetworkError;

namespace {

constexpr double quick = 1;   // rows that end by the deadline
constexpr double ample = 60;  // rows that end by the size cap, never by the clock

// The words in brackets are the system's own texts for ETIMEDOUT and ECONNRESET, so these
// expectations depend on the platform's wording.
const std::string timedOut = "receive failed (Connection timed out)";
const std::string reset = "receive failed (Connection reset by peer)";
const std::string tooLarge = "response too large";

// One request and its expected end. A row must set exactly one of body, httpStatus and transport:
// the test looks at body first, then httpStatus, and otherwise reads transport without checking
// that it is there.
struct Row {
    const char* name;
    // Relative to the peer's base URL, so it has no leading slash. It may carry a query that tunes
    // the behaviour, such as the seconds to wait.
    std::string path;
    double timeout = quick;
    std::optional<std::string> body = std::nullopt;       // expected body
    std::optional<int> httpStatus = std::nullopt;         // expected http error
    std::optional<std::string> transport = std::nullopt;  // expected transport message
    std::size_t postBytes = 0;                            // POST this many bytes instead of a GET
};

// These three helpers fill Row by position, so reordering its fields means changing the helpers
// and the two rows written out in full.
Row body(const char* name, std::string path, std::string expected) { return {name, std::move(path), quick, expected}; }
Row http(const char* name, std::string path, int status) {
    return {name, std::move(path), quick, std::nullopt, status};
}
// The only helper with a timeout parameter: rows that must end at the size cap pass ample, because
// with the quick one the clock could end them first and give the wrong message.
Row fails(const char* name, std::string path, std::string message, double timeout = quick) {
    return {name, std::move(path), timeout, std::nullopt, std::nullopt, std::move(message)};
}

// Must stay above the table. Objects in one source file are initialised in order of definition,
// and building the rows already reads this string through body() and repeated().
const std::string ten = "0123456789";

// The server's body pattern cut to n bytes.
std::string repeated(std::size_t n) {
    // Grows by ten characters a round and is then cut. For 101 the loop runs 11 times to reach
    // 110, and the cut leaves 101 characters ending in '0'; for 100 it stops at exactly 100 and
    // nothing is cut.
    std::string s;
    while (s.size() < n) s += ten;
    return s.substr(0, n);
}

// Redirects are expected as plain HTTP errors with their own number, so the client must not follow
// them. Status 0 is what a status line without a readable code has to report. A Content-Length
// that cannot be used does not fail the answer, whereas a bad chunk size does.
const Row rows[] = {
    body("ok", "ok", ten),
    body("bytes_100", "bytes/100", repeated(100)),
    body("bytes_101", "bytes/101", repeated(101)),
    http("status_404", "status/404", 404),
    http("status_500", "status/500", 500),
    http("status_100", "status/100", 100),
    http("redirect_301", "redirect/301", 301),
    http("redirect_302", "redirect/302", 302),
    http("redirect_303", "redirect/303", 303),
    http("redirect_307", "redirect/307", 307),
    http("redirect_308", "redirect/308", 308),
    http("status_line_no_code", "status-line/no-code", 0),
    http("status_line_garbage", "status-line/garbage", 0),
    http("status_line_non_numeric", "status-line/non-numeric", 0),
    body("status_line_extra_spaces", "status-line/extra-spaces", ten),
    body("status_line_http10", "status-line/http10", ten),
    fails("status_line_bare_lf", "status-line/bare-lf", "malformed HTTP response"),
    fails("empty", "empty", "malformed HTTP response"),
    fails("head_no_end", "head/no-end", "malformed HTTP response"),
    fails("head_endless", "head/endless", tooLarge, ample),
    fails("head_huge", "head/huge", tooLarge, ample),
    http("interim_100", "interim/100", 100),
    http("interim_103", "interim/103", 103),
    http("interim_only_100", "interim/only-100", 100),
    fails("length_short", "length/short", "truncated body"),
    body("length_long", "length/long", "012"),
    body("length_invalid", "length/invalid", ten),
    body("length_negative", "length/negative", ten),
    fails("length_overflow", "length/overflow", "truncated body"),
    fails("length_overflow_wrap", "length/overflow-wrap", "truncated body"),
    body("length_duplicate", "length/duplicate", "012"),
    body("length_upper_case", "length/upper-case", "012"),
    body("length_none", "length/none", ten),
    body("chunked_valid", "chunked/valid", "Wikipedia"),
    body("chunked_extension", "chunked/extension", "Wiki"),
    body("chunked_trailer", "chunked/trailer", "Wiki"),
    body("chunked_upper_hex", "chunked/upper-hex", ten),
    body("chunked_padded_size", "chunked/padded-size", "Wiki"),
    body("chunked_with_length", "chunked/with-length", "Wiki"),
    body("chunked_mixed_case", "chunked/mixed-case", "Wiki"),
    fails("chunked_bad_size_non_hex", "chunked/bad-size/non-hex", "bad chunk size"),
    fails("chunked_bad_size_negative", "chunked/bad-size/negative", "bad chunk size"),
    fails("chunked_bad_size_empty", "chunked/bad-size/empty", "bad chunk size"),
    fails("chunked_bad_size_prefix", "chunked/bad-size/prefix", "bad chunk size"),
    fails("chunked_bad_size_plus", "chunked/bad-size/plus", "bad chunk size"),
    fails("chunked_bad_size_overflow", "chunked/bad-size/overflow", "bad chunk size"),
    fails("chunked_bad_size_overflow_wrap", "chunked/bad-size/overflow-wrap", "bad chunk size"),
    fails("chunked_bad_size_max", "chunked/bad-size/max", "bad chunk size"),
    fails("chunked_truncated", "chunked/truncated", "truncated chunked body"),
    fails("chunked_no_terminator", "chunked/no-terminator", "truncated chunked body"),
    fails("chunked_no_crlf", "chunked/no-crlf", "truncated chunked body"),
    fails("chunked_endless", "chunked/endless", tooLarge, ample),
    fails("chunked_large", "chunked/large", tooLarge, ample),
    fails("large", "large", tooLarge, ample),
    fails("endless", "endless", tooLarge, ample),
    fails("drip", "drip?interval=0.2", timedOut),
    fails("delay", "delay?seconds=20", timedOut),
    fails("hang", "hang?seconds=60", timedOut),
    fails("keep_open", "keep-open?seconds=60", timedOut),  // complete answer, but the peer never closes
    fails("reset_before_answer", "reset/before-answer", reset),
    fails("reset_mid_body", "reset/mid-body", reset),
    // A request far larger than the socket buffers meets a peer that resets or never reads.
    {"reset_on_request", "reset/on-request", quick, std::nullopt, std::nullopt, "send failed", 32u << 20},
    {"stall_read", "stall-read?seconds=60", quick, std::nullopt, std::nullopt, "send failed", 32u << 20},
};

// googletest finds this by argument-dependent lookup, so it has to live in the same namespace as
// Row. Without it a failing parameter would be printed as a dump of raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.path; }

// Adds nothing to the base class but the suite name. Each row runs as a test of its own, so one
// failing row does not hide the others.
class TrustHostile : public ::testing::TestWithParam<Row> {};

}  // namespace

// No mode is set here, unlike with the other peers: the path alone selects what the server does.
TEST_P(TrustHostile, Row) {
    const Row& row = GetParam();
    const std::string url = baseURL("hostile") + row.path;
    // After the try block exactly one of these two is set, and the messages of the assertions
    // below rely on that. An exception other than NetworkError leaves the test as a failure.
    std::optional<Bytes> received;
    std::optional<NetworkError> error;
    try {
        // Empty for GET rows. For the two upload rows 32u << 20 gives 33,554,432 bytes, and the
        // error is expected while they are still being sent.
        const Bytes postBody(row.postBytes, 'p');
        const Bytes raw = row.postBytes ? TrustServices::request("POST", url, ByteView(postBody), row.timeout,
                                                                 "application/octet-stream")
                                        : TrustServices::request("GET", url, std::nullopt, row.timeout);
        // Kept in the same try block as the request, since a row may fail either while receiving
        // or while the raw answer is taken apart, and the table does not say which.
        received = TrustServices::responseBody(raw, url);
    } catch (const NetworkError& e) {
        // Copied out because the caught object ends with the handler, while the checks follow
        // after it.
        error = e;
    }
    if (row.body) {
        // The streamed text is evaluated only if the assertion fails, and in that case error is
        // set. The assertion on error further down works the same way with received.
        ASSERT_TRUE(received) << error->errorDescription();
        EXPECT_EQ(std::string(received->begin(), received->end()), *row.body);
        return;
    }
    ASSERT_TRUE(error) << "answered " << received->size() << " bytes";
    if (row.httpStatus) {
        EXPECT_EQ(error->kind(), NetworkError::Kind::http) << error->errorDescription();
        EXPECT_EQ(error->status(), *row.httpStatus);
        // The status appears as a plain number, so the rows with status 0 expect "HTTP 0 from" and
        // the URL.
        EXPECT_EQ(error->errorDescription(), "HTTP " + std::to_string(*row.httpStatus) + " from " + url);
    } else {
        EXPECT_EQ(error->kind(), NetworkError::Kind::transport);
        // Here text() is the bare message without the URL, which is why the URL is compared
        // separately.
        EXPECT_EQ(error->text(), *row.transport);
        EXPECT_EQ(error->url(), url);
    }
}

// The separate name field exists for this generator: googletest accepts only letters, digits and
// underscores in a test name, which rules out the paths, and the names must be unique. The first
// row becomes Paths/TrustHostile.Row/ok.
INSTANTIATE_TEST_SUITE_P(Paths, TrustHostile, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(TrustHostileRequest, EchoedRequestIsExactlyWhatWasBuilt) {
    const std::string url = baseURL("hostile") + "echo/x?q=1";
    // Five bytes, matching the Content-Length: 5 expected below. The zero byte would cut the body
    // short if it were handled as a C string, and the closing CR LF would vanish if the body were
    // trimmed like a line.
    const Bytes body = {0x30, 0x00, 0xFF, 0x0D, 0x0A};
    const Bytes raw = TrustServices::request("POST", url, ByteView(body), quick, "application/ocsp-request");
    const Bytes echoed = TrustServices::responseBody(raw, url);
    const std::string expected =
        "POST /echo/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Velmora\r\nAccept: */*\r\n"
        "Connection: close\r\nContent-Type: application/ocsp-request\r\nContent-Length: 5\r\n\r\n" +
        std::string(body.begin(), body.end());
    EXPECT_EQ(std::string(echoed.begin(), echoed.end()), expected);
}

TEST(TrustHostileRequest, RefusedPort) {
    // Trimmed because a line break at the end of the state file would otherwise land in the middle
    // of the URL.
    const std::string port = trimmedText(test::readText(stateDir() / "hostile.refused-port"));
    try {
        TrustServices::request("GET", "http://127.0.0.1:" + port + "/", std::nullopt, quick);
        // Reached only if the request returned instead of throwing.
        ADD_FAILURE();
    } catch (const NetworkError& e) {
        EXPECT_EQ(e.text(), "cannot connect to 127.0.0.1:" + port);
    }
}
