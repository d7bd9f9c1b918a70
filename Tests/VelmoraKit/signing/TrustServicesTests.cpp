/*
 * Checks the HTTP client behind the trust services at three depths: parseURL alone, responseBody
 * and decodeChunked on literal bytes, and whole exchanges in which request talks to a scripted
 * peer on the loopback interface. request returns the raw response, head included, and
 * responseBody then judges the status and cuts out the body, so an exchange test needs both calls
 * in that order. bodyOf and fetch wrap these steps and turn a thrown NetworkError into a value,
 * which lets tables of good and bad input share one loop. The last test covers where the service
 * addresses come from.
 */
#include "signing/TrustServices.hpp"

#include "LoopbackPeer.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>

using namespace velmora;
using namespace velmora::TrustServices;
using velmora::test::LoopbackPeer;

using test::ScopedEnv;

namespace {

// Short enough to keep the suite quick, long enough for a loaded CI machine to finish a normal
// exchange; the client rounds anything below one second up to one second.
constexpr double shortTimeout = 1.0;

// Exactly one member is set: the helpers below fill either the body or the error. An empty body is
// still a set one, so comparing body with Bytes{} tells "answered with nothing" from "failed".
struct Outcome {
    std::optional<Bytes> body;
    std::optional<NetworkError> error;
};

// Parses a literal response without any socket. The URL only feeds the error, so its default
// matters just to tests that read the description. Exceptions other than NetworkError pass through
// and fail the test.
Outcome bodyOf(std::string_view response, std::string_view url = "http://t/") {
    try {
        return {responseBody(bytesOf(response), url), std::nullopt};
    } catch (const NetworkError& e) {
        return {std::nullopt, e};
    }
}

// One try block spans both steps, so a transport failure from request and a refused status or
// broken body from responseBody end up in the same member. The test then tells them apart by kind
// and text.
Outcome fetch(LoopbackPeer& peer, const std::string& path = "/", double timeout = shortTimeout) {
    try {
        const Bytes raw = request("GET", peer.url(path), std::nullopt, timeout);
        return {responseBody(raw, peer.url(path)), std::nullopt};
    } catch (const NetworkError& e) {
        return {std::nullopt, e};
    }
}

// Folds an outcome into one comparable string. The bracketed results, such as "<http 404>", match
// none of the texts the tests expect, so a wrong kind of outcome fails the comparison and shows
// what came instead.
std::string transportText(const Outcome& o) {
    if (!o.error) return "<no error>";
    if (o.error->kind() != NetworkError::Kind::transport) return "<http " + std::to_string(o.error->status()) + ">";
    return o.error->text();
}

// Returns a loopback port that nobody listens on. The kernel assigns a free one, which is read
// back before the socket is closed without a listen. After the close the number is no longer
// reserved, so use it at once.
std::uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed on purpose: a sin_port of 0 is what makes bind choose a free port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname takes the buffer size in and writes the address size back, hence a variable.
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    // The port is stored in network byte order; without ntohs a little-endian machine would report
    // the two bytes swapped.
    return ntohs(address.sin_port);
}

}  // namespace

// Pins the wording for both kinds. A transport error carries a reason in text(), an HTTP error
// carries a number in status(), and both descriptions contain the URL.
TEST(NetworkError, MessagesNameTheURL) {
    const auto t = NetworkError::transport("http://h/x", "send failed");
    EXPECT_EQ(t.kind(), NetworkError::Kind::transport);
    EXPECT_STREQ(t.what(), "Network error for http://h/x: send failed");
    EXPECT_EQ(t.url(), "http://h/x");
    EXPECT_EQ(t.text(), "send failed");
    const auto h = NetworkError::http("http://h/x", 404);
    EXPECT_EQ(h.kind(), NetworkError::Kind::http);
    EXPECT_EQ(h.status(), 404);
    EXPECT_EQ(h.errorDescription(), "HTTP 404 from http://h/x");
}

// CR and LF become %0D and %0A in the description, which keeps it on one line, while the space in
// "X: y" is left alone.
TEST(NetworkError, ControlCharactersOfARefusedURLAreShownEscaped) {
    const auto e = NetworkError::transport("http://h/a\r\nX: y", "only http:// URLs are supported");
    EXPECT_EQ(e.errorDescription(), "Network error for http://h/a%0D%0AX: y: only http:// URLs are supported");
    EXPECT_EQ(e.url(), "http://h/a\r\nX: y");  // the payload stays as given
}

// A URL splits into host, a flag for a bracketed IPv6 literal, port, and the path with its query
// as it goes on the request line. The brackets are dropped from the host, so "[::1]" is stored as
// "::1" with the flag true. Anything not accepted yields nullopt rather than an exception.
TEST(TrustServicesURL, Parsing) {
    struct Case {
        const char* url;
        std::optional<URL> expected;
    };
    // Accepted rows come first, refused ones after. The port rows mark the edges: 65535 passes and
    // 65536 does not, and "000080" is refused although its value would be 80. Control characters,
    // spaces and bytes above 0x7F are refused in their raw form, while the written escape %0D
    // passes.
    const Case cases[] = {
        {"http://h:8080/a?b=1", URL{"h", false, 8080, "/a?b=1"}},
        {"http://h", URL{"h", false, 80, "/"}},
        {"http://h/", URL{"h", false, 80, "/"}},
        {"http://h?", URL{"h", false, 80, "/?"}},  // an empty query still gives the "?"
        {"http://h?x=1", URL{"h", false, 80, "/?x=1"}},
        {"http://h/p#frag", URL{"h", false, 80, "/p"}},  // the fragment is not sent
        {"http://h:/p", URL{"h", false, 80, "/p"}},      // empty port: the default
        {"http://127.0.0.1:65535/velmora2/", URL{"127.0.0.1", false, 65535, "/velmora2/"}},
        {"http://[::1]:8080/x", URL{"::1", true, 8080, "/x"}},
        {"http://[::1]", URL{"::1", true, 80, "/"}},
        {"http://h/a%20b?q=%0D", URL{"h", false, 80, "/a%20b?q=%0D"}},  // escapes stay as written
        {"https://h/", std::nullopt},
        {"HTTP://h/", std::nullopt},
        {"ftp://h/", std::nullopt},
        {"http:///path", std::nullopt},
        {"http://", std::nullopt},
        {"http://:80/", std::nullopt},
        {"h/path", std::nullopt},
        {"http://h:65536/", std::nullopt},
        {"http://h:8o/", std::nullopt},
        {"http://h:-1/", std::nullopt},
        {"http://h:000080/", std::nullopt},
        {"http://user:pw@h/", std::nullopt},
        {"http://[::1/", std::nullopt},
        {"http://[]/", std::nullopt},
        {"http://[::1]x/", std::nullopt},
        {"http://[v1.x]/", std::nullopt},
        {"http://h /", std::nullopt},
        {"http://h/a b", std::nullopt},
        {"http://h/a\r\nX-Injected: 1", std::nullopt},
        {"http://h/a\nb", std::nullopt},
        {"http://h/a\tb", std::nullopt},
        {"http://h/a\x7f", std::nullopt},
        {"http://h/\xc8\x99", std::nullopt},
        {"http://h\xc8\x99/", std::nullopt},
        {"http://h/?q=\x01", std::nullopt},
        {"http://h<>/", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseURL(c.url), c.expected) << c.url;
    EXPECT_EQ(parseURL(std::string_view("http://h/a\0b", 12)), std::nullopt);
}

// The peer really listens on the port in these URLs, so a client that connected first and checked
// the URL later would be noticed. The third URL would add a second Host line to the request if its
// CR LF were sent.
TEST(TrustServicesRequest, RefusedURLsNeverConnect) {
    LoopbackPeer peer(test::answer("HTTP/1.1 200 OK\r\n\r\n"));
    const std::string port = std::to_string(peer.port());
    for (const std::string& url :
         {"https://127.0.0.1:" + port + "/", "http://:" + port + "/", "http://127.0.0.1:" + port + "/a\r\nHost: other",
          "http://127.0.0.1:" + port + "/a b", "ftp://127.0.0.1:" + port + "/"}) {
        try {
            // Returning at all is the failure here, hence ADD_FAILURE right after the call. It is
            // not fatal, so the remaining URLs still run.
            request("POST", url, ByteView(bytesOf("x")), shortTimeout, "application/ocsp-request");
            ADD_FAILURE() << "accepted " << url;
        } catch (const NetworkError& e) {
            EXPECT_EQ(e.kind(), NetworkError::Kind::transport);
            EXPECT_EQ(e.text(), "only http:// URLs are supported") << url;
        }
    }
    // One check after the loop is enough, since the five URLs share this peer.
    EXPECT_FALSE(peer.connectionPending());
}

// Compares the whole request byte for byte, so the order of the header lines is pinned too: the
// caller's extra line comes last, after the content headers.
TEST(TrustServicesRequest, HeadAndBodyAreSentAsBuilt) {
    LoopbackPeer peer(test::answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    // Five bytes ending in 0x00. The expected text is built from iterators so that the zero byte
    // stays in; a C string would lose it and no longer match Content-Length: 5.
    const Bytes body = {0x30, 0x03, 0x02, 0x01, 0x00};
    const std::string url = peer.url("/a?b=1");
    const Bytes raw = request("POST", url, ByteView(body), shortTimeout, "application/timestamp-query", {"X-Extra: 1"});
    EXPECT_EQ(responseBody(raw, url), bytesOf("ok"));
    const std::string expected =
        "POST /a?b=1 HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\n"  // the port is not repeated
        "User-Agent: Velmora\r\n"
        "Accept: */*\r\n"
        "Connection: close\r\n"
        "Content-Type: application/timestamp-query\r\n"
        "Content-Length: 5\r\n"
        "X-Extra: 1\r\n"
        "\r\n" +
        std::string(body.begin(), body.end());
    EXPECT_EQ(peer.request(), expected);
}

// No body and an empty body are different requests. std::nullopt leaves the content headers out,
// whereas an empty ByteView is a body of length zero and is announced as such.
TEST(TrustServicesRequest, GetWithoutBodyHasNoContentHeadersAndAnEmptyBodyHasLengthZero) {
    {
        LoopbackPeer peer(test::answer("HTTP/1.1 200 OK\r\n\r\n"));
        request("GET", peer.url(), std::nullopt, shortTimeout);
        EXPECT_EQ(
            peer.request(),
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Velmora\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    }
    {
        LoopbackPeer peer(test::answer("HTTP/1.1 200 OK\r\n\r\n"));
        request("POST", peer.url("/e"), ByteView(), shortTimeout);
        // The search includes the blank line, so the length must be the last header line.
        EXPECT_NE(peer.request().find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos);
    }
}

// Uses a listener of its own on ::1 instead of LoopbackPeer. The literal is stored without
// brackets after parsing, so the Host line has to put them back.
TEST(TrustServicesRequest, IPv6LiteralIsBracketedInTheHostLine) {
    // This socket both finds out whether IPv6 loopback works and then serves the exchange. As the
    // port is left at 0, the kernel picks one.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof address;
    // The order matters: bind is tried only on a valid descriptor and listen only on a bound one.
    // Listening before the client starts lets the connection queue up even if the thread has not
    // reached accept yet.
    if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(probe, 1) != 0) {
        if (probe >= 0) ::close(probe);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string url = "http://[::1]:" + std::to_string(ntohs(address.sin6_port)) + "/v6";
    std::string received;
    // The thread writes to received by reference, so the test may read it only after the join.
    std::thread server([&] {
        const int fd = ::accept(probe, nullptr, nullptr);
        char buffer[2048];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // If nothing arrives, the string stays empty and the check of the request's first lines
        // fails.
        if (n > 0) received.assign(buffer, static_cast<std::size_t>(n));
        // A head alone, followed by the close: 204 counts as success and the body is empty.
        const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
    });
    const Bytes raw = request("GET", url, std::nullopt, shortTimeout);
    // Joined before the listener is closed, because the thread uses it in accept.
    server.join();
    ::close(probe);
    EXPECT_TRUE(responseBody(raw, url).empty());
    EXPECT_TRUE(received.starts_with("GET /v6 HTTP/1.1\r\nHost: [::1]\r\n")) << received;
}

// Success is 200 to 299, shown by 299 passing and by its neighbours 199 and 300 being refused. A
// status that is not a plain decimal number is reported as 0, so "2OO" with letters and "+200"
// both give 0, while 1000 is read as a number and refused with that value. A redirect is an error
// like the others.
TEST(TrustServicesResponse, StatusLine) {
    EXPECT_EQ(bodyOf("HTTP/1.1 200 OK\r\n\r\nabc").body, bytesOf("abc"));
    EXPECT_EQ(bodyOf("HTTP/1.1   201   Created\r\n\r\nabc").body, bytesOf("abc"));  // runs of spaces
    EXPECT_EQ(bodyOf("HTTP/1.1 299\r\n\r\n").body, Bytes{});
    struct Case {
        const char* response;
        int status;
    };
    const Case refused[] = {
        {"HTTP/1.1 404 Not Found\r\n\r\nmissing", 404},
        {"HTTP/1.1 OK\r\n\r\n", 0},
        {"HTTP/1.1\r\n\r\n", 0},
        {"\r\n\r\n", 0},
        {"HTTP/1.1 2OO OK\r\n\r\n", 0},
        {"HTTP/1.1 99999999999999999999 Big\r\n\r\n", 0},
        {"HTTP/1.1 +200 OK\r\n\r\n", 0},
        {"HTTP/1.1 1000 Odd\r\n\r\n", 1000},
        {"HTTP/1.1 199 Early\r\n\r\n", 199},
        {"HTTP/1.1 300 Multiple\r\n\r\n", 300},
        {"HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:1/\r\n\r\n", 301},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", 500},
    };
    for (const Case& c : refused) {
        const Outcome o = bodyOf(c.response, "http://t/x");
        // Fatal, because the next lines dereference the error.
        ASSERT_TRUE(o.error) << c.response;
        EXPECT_EQ(o.error->kind(), NetworkError::Kind::http) << c.response;
        EXPECT_EQ(o.error->status(), c.status) << c.response;
    }
    EXPECT_EQ(bodyOf("HTTP/1.1 404 Not Found\r\n\r\n", "http://t/x").error->errorDescription(),
              "HTTP 404 from http://t/x");
}

// The head ends at CR LF CR LF and nowhere else. In the last response an extra LF stands between
// the two line ends, so that sequence does not occur and the "x" is not taken for a body.
TEST(TrustServicesResponse, HeadMustEnd) {
    for (const char* response : {"", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nA: b\r\n\n\r\nx"}) {
        EXPECT_EQ(transportText(bodyOf(response)), "malformed HTTP response") << response;
    }
}

// A length has three possible effects. A number up to the bytes received cuts the body there, a
// larger number means the body is truncated, and a value that is not a plain decimal number is
// ignored, so the body runs to the end.
TEST(TrustServicesResponse, ContentLength) {
    struct Case {
        const char* lengthHeader;
        std::optional<std::string> body;  // nothing: "truncated body"
    };
    // Ten bytes, which makes 10 the largest length that can be met and 11 the smallest that
    // cannot.
    const std::string sent = "0123456789";
    const Case cases[] = {
        {"Content-Length: 3", "012"},
        {"Content-Length:3", "012"},
        {"content-length: \t 3 \t", "012"},
        {"CONTENT-LENGTH: 10", sent},
        {"Content-Length: 0", ""},
        {"Content-Length: x", sent},  // no number: says nothing about the length
        {"Content-Length: -5", sent},
        {"Content-Length: +3", sent},
        {"Content-Length: 0x3", sent},
        {"Content-Length: ", sent},
        {"Content-Length: 3, 3", sent},
        {"Content-Length: 11", std::nullopt},
        {"Content-Length: 30", std::nullopt},
        {"Content-Length: 9223372036854775807", std::nullopt},
        {"Content-Length: 99999999999999999999999999", std::nullopt},  // beyond 64 bits, still longer
        {"X-Content-Length: 3", sent},
    };
    for (const Case& c : cases) {
        const Outcome o = bodyOf("HTTP/1.1 200 OK\r\n" + std::string(c.lengthHeader) + "\r\n\r\n" + sent);
        if (c.body) {
            EXPECT_EQ(o.body, bytesOf(*c.body)) << c.lengthHeader << " / " << transportText(o);
        } else {
            EXPECT_EQ(transportText(o), "truncated body") << c.lengthHeader;
        }
    }
    // The first Content-Length line counts.
    EXPECT_EQ(bodyOf("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 50\r\n\r\n" + sent).body, bytesOf("01"));
    // No Content-Length: everything up to the close.
    EXPECT_EQ(bodyOf("HTTP/1.1 200 OK\r\n\r\n" + sent).body, bytesOf(sent));
}

// Chunk sizes are hexadecimal, may have blanks around them and may carry an extension after ";".
// The two errors divide the failures: "bad chunk size" for a size line that cannot be read or is
// too large, "truncated chunked body" when the size is fine but bytes are missing. Decoding stops
// at the zero chunk's line, so neither trailers nor the final blank line are required.
TEST(TrustServicesResponse, ChunkedBodies) {
    struct Case {
        std::string body;
        std::optional<std::string> decoded;
        const char* error;
    };
    // A chunk takes its size plus two bytes. For "4\r\nWiki" that is six bytes where only four
    // follow, hence truncated. 7FFFFFFFFFFFFFFF, which is 2^63 - 1, is still a readable size and
    // fails only for want of data; one more is a bad size.
    const Case cases[] = {
        {"4\r\nWiki\r\n0\r\n\r\n", "Wiki", nullptr},
        {"4;name=x\r\nWiki\r\n0\r\n\r\n", "Wiki", nullptr},
        {" 4 \r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia", nullptr},
        {"A\r\n0123456789\r\n0\r\n", "0123456789", nullptr},
        {"a\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "0123456789", nullptr},
        {"4\r\nWikiXY0\r\n", "Wiki", nullptr},  // the two bytes after the data are skipped unread
        {"0\r\n", "", nullptr},
        {"zz\r\nWiki\r\n0\r\n\r\n", std::nullopt, "bad chunk size"},
        {"\r\nWiki\r\n", std::nullopt, "bad chunk size"},
        {";x\r\nWiki\r\n", std::nullopt, "bad chunk size"},
        {"-1\r\nWiki\r\n", std::nullopt, "bad chunk size"},
        {"+4\r\nWiki\r\n", std::nullopt, "bad chunk size"},
        {"ffffffffffffffff\r\nWiki\r\n0\r\n\r\n", std::nullopt, "bad chunk size"},   // size + 2 would wrap
        {"10000000000000004\r\nWiki\r\n0\r\n\r\n", std::nullopt, "bad chunk size"},  // Wiki if it wrapped
        {"0x4\r\nWiki\r\n", std::nullopt, "bad chunk size"},
        {"4 4\r\nWiki\r\n", std::nullopt, "bad chunk size"},
        {"10000000000000000\r\nWiki\r\n", std::nullopt, "bad chunk size"},  // 2^64: does not fit
        {"8000000000000000\r\nWiki\r\n", std::nullopt, "bad chunk size"},   // 2^63: does not fit
        {"7FFFFFFFFFFFFFFF\r\nWiki\r\n", std::nullopt, "truncated chunked body"},
        {"FFFFFFFFFFFFFFF0\r\nWiki\r\n", std::nullopt, "bad chunk size"},
        {"a\r\n012\r\n", std::nullopt, "truncated chunked body"},
        {"4\r\nWiki", std::nullopt, "truncated chunked body"},      // data without its CR LF
        {"4\r\nWiki\r\n", std::nullopt, "truncated chunked body"},  // no last chunk
        {"4\r\nWiki\r\n0", std::nullopt, "truncated chunked body"},
        {"", std::nullopt, "truncated chunked body"},
        {"4", std::nullopt, "truncated chunked body"},
    };
    for (const Case& c : cases) {
        const Outcome o = bodyOf("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
        if (c.decoded) {
            EXPECT_EQ(o.body, bytesOf(*c.decoded)) << c.body << " / " << transportText(o);
        } else {
            // Rows without decoded text carry an error text, so the pointer is not null here.
            EXPECT_EQ(transportText(o), c.error) << c.body;
        }
    }
}

// Had the Content-Length of 2 been applied, the body would be "4\r" instead of "Wiki". "chunked"
// is found within a list of codings and in any case; the gzip beside it does not change the
// result.
TEST(TrustServicesResponse, ChunkedWinsOverContentLengthWheneverNamed) {
    EXPECT_EQ(
        bodyOf("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n")
            .body,
        bytesOf("Wiki"));
    EXPECT_EQ(bodyOf("HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n2\r\nok\r\n0\r\n\r\n").body, bytesOf("ok"));
    // Not a transfer-encoding line: the body is taken as sent.
    EXPECT_EQ(bodyOf("HTTP/1.1 200 OK\r\nX-Note: chunked\r\n\r\n2\r\nok").body, bytesOf("2\r\nok"));
}

// Takes the body alone, without a head. The URL is used for the error description.
TEST(TrustServicesResponse, DecodeChunkedStandsAlone) {
    EXPECT_EQ(decodeChunked(bytesOf("3\r\nabc\r\n0\r\n\r\n"), "http://t/"), bytesOf("abc"));
    try {
        decodeChunked(bytesOf("q\r\n"), "http://t/q");
        ADD_FAILURE();
    } catch (const NetworkError& e) {
        EXPECT_EQ(e.errorDescription(), "Network error for http://t/q: bad chunk size");
    }
}

// The head is handled as bytes, so a reason phrase or header value that is not UTF-8 does not stop
// the length from being found.
TEST(TrustServicesResponse, BinaryAndInvalidUTF8HeadsAreRead) {
    std::string response = "HTTP/1.1 200 \xff\xfe\r\nX-Bin: \x80\x81\r\nContent-Length: 3\r\n\r\n";
    // The explicit count of 4 is needed because the first byte is a NUL. Content-Length: 3 then
    // cuts the four bytes to 0, 1, 2.
    response += std::string("\x00\x01\x02\x03", 4);
    EXPECT_EQ(bodyOf(response).body, (Bytes{0, 1, 2}));
}

TEST(TrustServicesExchange, ConnectionRefused) {
    const std::uint16_t port = closedPort();
    try {
        request("GET", "http://127.0.0.1:" + std::to_string(port) + "/", std::nullopt, shortTimeout);
        ADD_FAILURE();
    } catch (const NetworkError& e) {
        // A connection failure names host and port, while the resolver failure in the next test
        // names the host alone.
        EXPECT_EQ(e.text(), "cannot connect to 127.0.0.1:" + std::to_string(port));
    }
}

TEST(TrustServicesExchange, NameThatDoesNotResolve) {
    // glibc refuses a name with an empty label without asking any name server, so nothing leaves
    // the machine.
    try {
        request("GET", "http://a..b:8080/", std::nullopt, shortTimeout);
        ADD_FAILURE();
    } catch (const NetworkError& e) {
        EXPECT_EQ(e.errorDescription(), "Network error for http://a..b:8080/: cannot resolve a..b");
    }
}

TEST(TrustServicesExchange, ReceiveIsBoundedByTheWholeTimeout) {
    // A peer that drips a byte every 100 ms keeps every single receive short; only a deadline over
    // the whole exchange ends it.
    LoopbackPeer peer([](LoopbackPeer::Connection& c, const std::string&) {
        if (!c.send("HTTP/1.1 200 OK\r\n\r\n")) return;
        // Without a Content-Length the client reads until the close, so it keeps accepting bytes.
        // At one every 100 ms, about ten arrive before the one-second limit. The loop ends when a
        // send or a pause reports failure.
        while (c.send("x") && c.pause(std::chrono::milliseconds(100))) {}
    });
    EXPECT_EQ(transportText(fetch(peer)), "receive failed (Connection timed out)");
}

TEST(TrustServicesExchange, TimeoutBelowOneSecondStillLimits) {
    // 0.5 s would be a socket timeout of 0 s (none at all) if the fraction were dropped.
    for (double timeout : {0.5, 0.0, -3.0, std::numeric_limits<double>::quiet_NaN()}) {
        LoopbackPeer peer([](LoopbackPeer::Connection& c, const std::string&) { c.hold(); });
        EXPECT_EQ(transportText(fetch(peer, "/", timeout)), "receive failed (Connection timed out)") << timeout;
    }
}

// The cap applies to what arrives, not to what is announced. The client reads on past the declared
// five bytes, so the result is an error and not "zzzzz".
TEST(TrustServicesExchange, EndlessBodyIsCutAtTheCap) {
    LoopbackPeer peer([](LoopbackPeer::Connection& c, const std::string&) {
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")) return;
        const std::string block(65536, 'z');
        // Runs until a send fails, which happens once the client has given up and closed its end.
        while (c.send(block)) {}
    });
    // Generous: 16 MiB over loopback takes a fraction of a second even under sanitizers.
    EXPECT_EQ(transportText(fetch(peer, "/", 60)), "response too large");
}

// The cap counts the head as well. The head here is 19 bytes, so a body of maxResponseBytes - 19
// fills the limit exactly; together with the test above this fixes both sides of the edge.
TEST(TrustServicesExchange, ExactlyTheCapIsAccepted) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    // head is captured by reference and declared before the peer, so it outlives the handler.
    LoopbackPeer peer([&](LoopbackPeer::Connection& c, const std::string&) {
        c.send(head + std::string(maxResponseBytes - head.size(), 'a'));
    });
    const Outcome o = fetch(peer, "/", 60);
    ASSERT_TRUE(o.body) << transportText(o);
    EXPECT_EQ(o.body->size(), maxResponseBytes - head.size());
}

TEST(TrustServicesExchange, ResetMidBody) {
    LoopbackPeer peer([](LoopbackPeer::Connection& c, const std::string&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
        // Gives the head and the four body bytes time to arrive, so the reset falls in the middle
        // of the body.
        c.pause(std::chrono::milliseconds(50));
        c.reset();
    });
    EXPECT_EQ(transportText(fetch(peer)), "receive failed (Connection reset by peer)");
}

// The counterpart to the reset: an orderly close is a normal end of the exchange, and only
// responseBody notices that 9 of the 100 announced bytes came.
TEST(TrustServicesExchange, ShortBodyThenClose) {
    LoopbackPeer peer(test::answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"));
    EXPECT_EQ(transportText(fetch(peer)), "truncated body");
}

// Closing without a byte is no receive error either. The empty response fails later, for lack of a
// complete head.
TEST(TrustServicesExchange, ImmediateCloseIsMalformed) {
    LoopbackPeer peer(test::answer(""));
    EXPECT_EQ(transportText(fetch(peer)), "malformed HTTP response");
}

// The cuts fall inside a header name and between the CR and LF of a chunk size line, so the parts
// can be read correctly only once they are joined.
TEST(TrustServicesExchange, ChunkedAnswerArrivingInPieces) {
    LoopbackPeer peer([](LoopbackPeer::Connection& c, const std::string&) {
        for (const char* piece :
             {"HTTP/1.1 200 OK\r\nTransfer-", "Encoding: chunked\r\n\r\n3\r", "\nabc\r\n", "0\r\n\r\n"}) {
            // The pauses add up to about 100 ms, well inside the one-second limit.
            if (!c.send(piece) || !c.pause(std::chrono::milliseconds(20))) return;
        }
    });
    const Outcome o = fetch(peer);
    EXPECT_EQ(o.body, bytesOf("abc")) << transportText(o);
}

TEST(TrustServicesEndpoints, EnvironmentOverridesTheBuild) {
    {
        // Values come back as set, with or without a final slash. The inner block ends the
        // lifetime of these two overrides before the loop below creates its own.
        ScopedEnv tsa("KAVRO_TSA_URL", "http://127.0.0.1:1/velmora2/");
        ScopedEnv ocsp("KAVRO_OCSP_URL", "http://127.0.0.1:2");
        EXPECT_EQ(tsaURL(), "http://127.0.0.1:1/velmora2/");
        EXPECT_EQ(ocspURL(), "http://127.0.0.1:2");
    }
    // The cast gives both list elements the type const char*; a bare nullptr beside "" would not
    // deduce. Both values are expected to behave alike, so an empty variable counts as not set.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv tsa("KAVRO_TSA_URL", value);
        ScopedEnv ocsp("KAVRO_OCSP_URL", value);
        // Without the variable the build's address counts; a build without one names what is missing.
        try {
            // Either result passes, which keeps the test valid for builds with and without an
            // address. If there is one, it must use the only scheme that parseURL accepts.
            const std::string url = tsaURL();
            EXPECT_TRUE(url.starts_with("http://")) << url;
        } catch (const NetworkError& e) {
            EXPECT_EQ(e.errorDescription(),
                      "Network error for the time-stamping authority: no address configured (set KAVRO_TSA_URL)");
        }
        try {
            const std::string url = ocspURL();
            EXPECT_TRUE(url.starts_with("http://")) << url;
        } catch (const NetworkError& e) {
            // With no address to show, the description names the service in the place of the URL.
            EXPECT_EQ(e.errorDescription(),
                      "Network error for the OCSP responder: no address configured (set KAVRO_OCSP_URL)");
        }
    }
}
