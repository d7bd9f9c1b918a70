/*
 * Sends one HTTP/1.1 request over a plain TCP socket and takes the reply apart. request splits the
 * URL with parseURL, writes the head and passes head and body as one buffer to exchange, which
 * resolves, connects, sends and reads until the peer closes. What comes back is still raw;
 * responseBody is a separate second step that checks the status and unwraps the body, through
 * decodeChunked when the headers call for it. A single steady-clock deadline, set at the start of
 * exchange, is handed to connect, send and receive, so a slow step leaves less time for the next.
 */
#include "signing/TrustServices.hpp"

#include "core/SocketIO.hpp"
#include "core/TextEncoding.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#ifndef VELMORA_DEFAULT_TSA_URL
#define VELMORA_DEFAULT_TSA_URL ""
#endif
#ifndef VELMORA_DEFAULT_OCSP_URL
#define VELMORA_DEFAULT_OCSP_URL ""
#endif

namespace velmora::TrustServices {

namespace {

using Clock = std::chrono::steady_clock;

// Refused URLs may hold CR, LF or other control or non-ASCII bytes; they are shown escaped so that
// an error message stays one harmless line.
std::string displayURL(std::string_view url) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (char c : url) {
        // Where char is signed, a byte such as 0xC3 would be negative and b >> 4 would index
        // outside digits. As unsigned it gives 0xC and 0x3, shown as %C3.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F) {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// strerrordesc_np returns null for a number it does not know; the EIO text then stands in, because
// a std::string must not be built from null.
std::string errorText(int error) {
    const char* description = ::strerrordesc_np(error);
    if (description == nullptr) description = ::strerrordesc_np(EIO);
    return description;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Returns -1 for a character that is no hex digit, so callers must test for a negative result
// before using it.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Digits only (no sign, no prefix, no blank); nothing when empty or above 2^63 - 1, so that a size
// can never wrap.
std::optional<std::uint64_t> parseUnsigned(std::string_view s, int base) {
    if (s.empty()) return std::nullopt;
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    for (char c : s) {
        const int d = hexDigit(c);
        // hexDigit knows sixteen digits whatever the base, so the base is enforced here: 'a' is
        // 10, accepted in base 16 and refused in base 10.
        if (d < 0 || d >= base) return std::nullopt;
        // Tests value * base + d > limit without computing it, since the product itself could
        // wrap. In base 10, after 922337203685477580 a further 7 is accepted (exactly 2^63 - 1)
        // and an 8 is refused.
        if (value > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    return value;
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The offset found counts from the start of bytes, not from the starting point, so callers can use
// it in subspan directly. A start beyond the end gives npos.
std::size_t find(ByteView bytes, std::string_view needle, std::size_t from) {
    if (bytes.size() < needle.size()) return std::string_view::npos;
    const std::string_view hay = textOf(bytes);
    return hay.find(needle, from);
}

std::string lowercasedASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The environment is read again on each call and nothing is cached. With no address to report,
// what takes the URL's place in the error.
std::string configured(const char* variable, const char* builtIn, const char* what) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
    if (*builtIn != '\0') return builtIn;
    throw NetworkError::transport(what, std::string("no address configured (set ") + variable + ")");
}

// One second at least, so that a tiny or negative value never means "no limit"; a day at most, so
// that the deadline arithmetic cannot overflow.
Clock::duration effectiveTimeout(double seconds) {
    // Written as a negated comparison so that NaN, which compares false with everything, also ends
    // up as one second. 0.2 becomes 1, 30 stays 30 and 1e9 becomes 86400.
    const double bounded = !(seconds >= 1.0) ? 1.0 : std::min(seconds, 86400.0);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

// Milliseconds left before the deadline, rounded up so that a last fraction is still waited for.
int remainingMilliseconds(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    // Zero means the deadline has passed. Callers stop on it, and a negative number never reaches
    // poll, which would take it as waiting without limit.
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

// Sole owner of a connected descriptor. Copying is deleted because a second owner would close the
// same number again, perhaps after the system had given it to another file.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Connects in non-blocking mode so that the wait can be bounded by the deadline. On failure the
// descriptor stays open and the caller closes it.
bool connectBefore(int fd, const sockaddr* address, socklen_t length, Clock::time_point deadline) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    if (::connect(fd, address, length) != 0) {
        // A connect interrupted by a signal goes on in the background just like one in progress,
        // so both cases wait for the outcome instead of calling connect again.
        if (errno != EINPROGRESS && errno != EINTR) return false;
        for (;;) {
            const int ms = remainingMilliseconds(deadline);
            if (ms == 0) return false;
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            break;
        }
        // Becoming writable only shows that the attempt has ended. SO_ERROR tells how: 0 for a
        // connection, otherwise an error such as ECONNREFUSED.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
    }
    // Back to the original mode: the SO_SNDTIMEO limit set before each slice only has an effect on
    // a blocking socket.
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

void setSendTimeout(int fd, Clock::time_point deadline) {
    // Never below 1 ms, because a zero timeval would switch the send limit off. 1500 ms becomes 1
    // s and 500000 µs.
    const int ms = std::max(remainingMilliseconds(deadline), 1);
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The send timeout counts per call, so a request larger than the socket buffer goes out in small
// slices, each only once the socket can take more and each bounded by what is left of the deadline:
// a peer that stops reading ends the send when the exchange's time is up.
bool sendBefore(int fd, ByteView data, Clock::time_point deadline) {
    constexpr std::size_t slice = 4096;
    while (!data.empty()) {
        const int ms = remainingMilliseconds(deadline);
        if (ms == 0) return false;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        setSendTimeout(fd, deadline);
        // A 10000-byte request goes out as 4096, 4096 and 1808 bytes, with the remaining time
        // measured afresh before each slice.
        const std::size_t n = std::min(slice, data.size());
        if (!sendAll(fd, data.first(n))) return false;
        data = data.subspan(n);
    }
    return true;
}

// '@' is left out, which is how a URL with user information gets refused. A '%' is let through
// without looking at the characters after it.
bool isRegNameChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A coarse filter that admits the dots of an embedded IPv4 tail; whether the literal is a real
// address is left to getaddrinfo.
bool isIPv6LiteralChar(char c) { return hexDigit(c) >= 0 || c == ':' || c == '.'; }

}  // namespace

NetworkError NetworkError::transport(std::string url, std::string message) {
    // url is copied, not moved, because displayURL reads it in the same call and the order in
    // which arguments are evaluated is not fixed. The stored URL stays unescaped; only the
    // description is escaped.
    NetworkError e(Kind::transport, url, "Network error for " + displayURL(url) + ": " + message);
    e.text_ = std::move(message);
    return e;
}

NetworkError NetworkError::http(std::string url, int status) {
    NetworkError e(Kind::http, url, "HTTP " + std::to_string(status) + " from " + displayURL(url));
    // text_ stays empty here, just as status_ stays 0 in a transport error, so operator== can
    // compare all fields for either kind.
    e.status_ = status;
    return e;
}

std::string tsaURL() { return configured("KAVRO_TSA_URL", VELMORA_DEFAULT_TSA_URL, "the time-stamping authority"); }

std::string ocspURL() { return configured("KAVRO_OCSP_URL", VELMORA_DEFAULT_OCSP_URL, "the OCSP responder"); }

std::optional<URL> parseURL(std::string_view url) {
    // The target is copied into the request line, so a CR or LF let through here would start a new
    // header line. The bound 0x20 takes in the space, which would split the request line.
    for (char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F) return std::nullopt;
    }
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());

    // The authority may end at a query or fragment without any slash: "host?x=1" gives the host
    // "host" and, further down, the target "/?x=1".
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail = rest.substr(authorityEnd);

    URL parsed;
    std::string_view portText;
    bool hasPort = false;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view literal = authority.substr(1, close - 1);
        // The required colon keeps bracketed names and plain IPv4 addresses out.
        if (literal.empty() || literal.find(':') == std::string_view::npos ||
            !std::all_of(literal.begin(), literal.end(), isIPv6LiteralChar))
            return std::nullopt;
        parsed.host = std::string(literal);
        parsed.ipv6Literal = true;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        // With no colon, substr up to npos takes the whole authority. In "user:pw@host" the host
        // would be "user" and the port text "pw@host", which the port check refuses.
        const std::size_t colon = authority.find(':');
        const std::string_view host = authority.substr(0, colon);
        if (!std::all_of(host.begin(), host.end(), isRegNameChar)) return std::nullopt;
        parsed.host = std::string(host);
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            hasPort = true;
        }
    }
    if (parsed.host.empty()) return std::nullopt;
    // A colon with nothing after it is allowed and leaves the port at 80.
    if (hasPort && !portText.empty()) {
        // Five digits at most keep strtol within range; 70000 passes this test and is refused by
        // the comparison with 65535.
        if (portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const long port = std::strtol(std::string(portText).c_str(), nullptr, 10);
        if (port > 65535) return std::nullopt;
        parsed.port = static_cast<std::uint16_t>(port);
    }

    // The fragment goes first, so that a '?' inside it is not taken for a query: "/a#b?c" becomes
    // "/a".
    tail = tail.substr(0, tail.find('#'));
    const std::size_t question = tail.find('?');
    const std::string_view path = tail.substr(0, question);
    parsed.target = path.empty() ? "/" : std::string(path);
    if (question != std::string_view::npos) parsed.target += tail.substr(question);
    return parsed;
}

Bytes request(std::string_view method, std::string_view url, const std::optional<ByteView>& body, double timeout,
              std::optional<std::string_view> contentType, const std::vector<std::string>& extraHeaders) {
    const std::optional<URL> parsed = parseURL(url);
    if (!parsed) throw NetworkError::transport(std::string(url), "only http:// URLs are supported");

    std::string head;
    head.append(method).append(" ").append(parsed->target).append(" HTTP/1.1\r\n");
    head.append("Host: ");
    // parseURL stripped the brackets because the resolver wants the bare literal; the Host header
    // needs them back.
    if (parsed->ipv6Literal)
        head.append("[").append(parsed->host).append("]");
    else
        head.append(parsed->host);
    head.append("\r\n");
    head.append("User-Agent: Velmora\r\n");
    head.append("Accept: */*\r\n");
    // exchange reads until the peer closes, so a connection kept open would hold it until the
    // timeout and end in an error.
    head.append("Connection: close\r\n");
    if (contentType) head.append("Content-Type: ").append(*contentType).append("\r\n");
    // An empty body still announces a length of 0, while an absent one sends no Content-Length at
    // all.
    if (body) head.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
    for (const std::string& line : extraHeaders) head.append(line).append("\r\n");
    head.append("\r\n");

    Bytes bytes = bytesOf(head);
    if (body) append(bytes, *body);
    return exchange(parsed->host, parsed->port, bytes, url, timeout);
}

Bytes exchange(std::string_view host, std::uint16_t port, ByteView request, std::string_view url, double timeout) {
    // The clock starts before name resolution, so time spent in getaddrinfo is taken from what
    // connect, send and receive have left.
    const Clock::time_point deadline = Clock::now() + effectiveTimeout(timeout);
    // getaddrinfo needs null-terminated text, which a string_view does not promise.
    const std::string hostText(host);
    const std::string portText = std::to_string(port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &found);
    // After a failed lookup found must not be freed, so the guard then holds null and its deleter
    // never runs.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(resolved == 0 ? found : nullptr, ::freeaddrinfo);
    if (resolved != 0 || !addresses) throw NetworkError::transport(std::string(url), "cannot resolve " + hostText);

    int connected = -1;
    // Addresses are tried in the resolver's order until one connects, all against the same
    // deadline. SOCK_CLOEXEC keeps the descriptor from passing to programs the process starts.
    for (const addrinfo* a = addresses.get(); a != nullptr && connected < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connectBefore(fd, a->ai_addr, a->ai_addrlen, deadline))
            connected = fd;
        else
            ::close(fd);
    }
    addresses.reset();
    if (connected < 0)
        throw NetworkError::transport(std::string(url), "cannot connect to " + hostText + ":" + portText);
    // From here on the guard closes the connection on each way out, including the throws below.
    const Socket socket(connected);

    // Must come before the first write: writing to a connection the peer has closed raises
    // SIGPIPE, whose default action ends the process.
    ignoreSIGPIPEOnce();
    if (!sendBefore(socket.fd(), request, deadline)) throw NetworkError::transport(std::string(url), "send failed");

    // Takes the error as an argument because a timeout found by poll sets no errno; ETIMEDOUT is
    // supplied for it.
    auto receiveFailed = [&](int error) {
        return NetworkError::transport(std::string(url), "receive failed (" + errorText(error) + ")");
    };
    Bytes response;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        const int ms = remainingMilliseconds(deadline);
        if (ms == 0) throw receiveFailed(ETIMEDOUT);
        pollfd p{socket.fd(), POLLIN, 0};
        const int ready = ::poll(&p, 1, ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw receiveFailed(errno);
        }
        if (ready == 0) throw receiveFailed(ETIMEDOUT);
        const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        // An orderly close ends the response. Whether it arrived complete is judged later, from
        // Content-Length or the chunk sizes.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw receiveFailed(errno);
        }
        // Checked before storing, so response never exceeds the limit and the subtraction cannot
        // wrap. A response of exactly maxResponseBytes is accepted.
        if (static_cast<std::size_t>(n) > maxResponseBytes - response.size())
            throw NetworkError::transport(std::string(url), "response too large");
        response.insert(response.end(), buffer.begin(), buffer.begin() + n);
    }
    return response;
}

Bytes responseBody(ByteView response, std::string_view url) {
    const std::size_t headEnd = find(response, "\r\n\r\n", 0);
    if (headEnd == std::string_view::npos) throw NetworkError::transport(std::string(url), "malformed HTTP response");

    // lines and pieces are views into head, so it has to stay alive and unchanged until the
    // function returns.
    const std::string head = text::utf8Lenient(response.first(headEnd));
    std::vector<std::string_view> lines;
    // The last line has no CR LF, as headEnd lies before it. At least one entry is always pushed,
    // which makes lines.front() valid even for an empty head.
    for (std::size_t start = 0;;) {
        const std::size_t end = head.find("\r\n", start);
        lines.push_back(
            std::string_view(head).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }

    std::vector<std::string_view> pieces;
    // Splits the status line at spaces, a run of them counting as one: "HTTP/1.1 200 OK" gives
    // three pieces, with the code second. A missing reason phrase does no harm.
    for (std::string_view rest = lines.front(); !rest.empty();) {
        const std::size_t space = rest.find(' ');
        if (space != 0) pieces.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    std::optional<std::uint64_t> status;
    if (pieces.size() >= 2) status = parseUnsigned(pieces[1], 10);
    if (!status || *status > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        throw NetworkError::http(std::string(url), 0);
    // Redirects are not followed; a 302 is reported as an error like a 404 or 500.
    if (*status < 200 || *status > 299) throw NetworkError::http(std::string(url), static_cast<int>(*status));

    const ByteView body = response.subspan(headEnd + 4);
    std::optional<std::string> contentLength;
    // Chunked coding wins wherever its header stands, because the function returns at once and
    // drops a length seen earlier. Among several Content-Length lines the first one counts.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string line = lowercasedASCII(lines[i]);
        if (line.starts_with("transfer-encoding:") && line.find("chunked") != std::string::npos)
            return decodeChunked(body, url);
        if (!contentLength && line.starts_with("content-length:"))
            contentLength = line.substr(std::string_view("content-length:").size());
    }
    if (contentLength) {
        // A value that is no plain number says nothing about the length; a larger one than what
        // arrived (also one beyond 64 bits) means the body was cut short.
        const std::string_view value = trimmed(*contentLength);
        // parseUnsigned returns nothing both for text and for a number too large, so digits are
        // tested first to tell the two apart. With a length of 10, 8 arrived bytes are an error,
        // while 12 lose their last 2.
        if (allDigits(value)) {
            const std::optional<std::uint64_t> length = parseUnsigned(value, 10);
            if (!length || *length > body.size()) throw NetworkError::transport(std::string(url), "truncated body");
            return Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(*length));
        }
    }
    return Bytes(body.begin(), body.end());
}

// Each round reads a size line, copies that many bytes and steps over the CR LF behind them. For
// "4\r\nWiki\r\n0\r\n" the data starts at 3 and the next size line at 3 + 4 + 2 = 9, where the 0
// ends the body. Input that stops before a zero chunk is an error.
Bytes decodeChunked(ByteView body, std::string_view url) {
    Bytes out;
    std::size_t position = 0;
    for (;;) {
        const std::size_t lineEnd = find(body, "\r\n", position);
        if (lineEnd == std::string_view::npos)
            throw NetworkError::transport(std::string(url), "truncated chunked body");
        const std::string line = text::utf8Lenient(body.subspan(position, lineEnd - position));
        // Anything after a semicolon is a chunk extension and is dropped: "1A;x=y" means 26 bytes.
        const std::string_view sizeText = trimmed(std::string_view(line).substr(0, line.find(';')));
        const std::optional<std::uint64_t> size = parseUnsigned(sizeText, 16);
        if (!size) throw NetworkError::transport(std::string(url), "bad chunk size");
        if (*size == 0) return out;
        const std::size_t dataStart = lineEnd + 2;
        const std::size_t left = body.size() - dataStart;
        const std::uint64_t count = *size;
        // The first test protects the second, whose subtraction would wrap if count were larger
        // than left. A chunk of 4 needs 6 bytes: its data and the closing CR LF.
        if (count > left || left - count < 2) throw NetworkError::transport(std::string(url), "truncated chunked body");
        append(out, body.subspan(dataStart, static_cast<std::size_t>(count)));
        position = dataStart + static_cast<std::size_t>(count) + 2;
    }
}

}  // namespace velmora::TrustServices
