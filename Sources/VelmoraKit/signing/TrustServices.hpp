// Trust-service endpoints and the plain HTTP/1.1 client that reaches time-stamping authorities, OCSP
// responders and CRL distribution points: one connection per request, closed after the answer.
#pragma once

#include "core/Bytes.hpp"
#include "core/Error.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::TrustServices {

// Seconds one whole exchange (connect, send, receive) may take; every caller passes this value.
inline std::atomic<double> timeout{30.0};

// Largest response the client holds; a server that sends more is cut off with an error.
inline constexpr std::size_t maxResponseBytes = 16u * 1024 * 1024;

class NetworkError : public Error {
public:
    enum class Kind { transport, http };

    static NetworkError transport(std::string url, std::string message);
    // status 0 when the status line carries no readable code
    static NetworkError http(std::string url, int status);

    Kind kind() const noexcept { return kind_; }
    const std::string& url() const noexcept { return url_; }
    const std::string& text() const noexcept { return text_; }  // transport message
    int status() const noexcept { return status_; }             // http status
    const std::string& errorDescription() const noexcept { return message(); }

    bool operator==(const NetworkError& other) const noexcept {
        return kind_ == other.kind_ && url_ == other.url_ && text_ == other.text_ && status_ == other.status_;
    }

private:
    NetworkError(Kind kind, std::string url, std::string description)
        : Error(std::move(description)), kind_(kind), url_(std::move(url)) {}

    Kind kind_;
    std::string url_;
    std::string text_;
    int status_ = 0;
};

// The configured endpoints: KAVRO_TSA_URL / KAVRO_OCSP_URL when set and not empty, else the address
// the build was configured with (VELMORA_TSA_URL / VELMORA_OCSP_URL). With neither, throws a
// transport error naming the missing address.
std::string tsaURL();
std::string ocspURL();

// The parts of an http:// URL the client uses.
struct URL {
    std::string host;  // as written; an IPv6 literal without its brackets
    bool ipv6Literal = false;
    std::uint16_t port = 80;
    std::string target;  // path ("/" when empty), then "?" and the query when there is one
    bool operator==(const URL&) const = default;
};

// Nothing unless the text is "http://" + host [":" port] [path] ["?" query] ["#" fragment] with no
// user information, and no part holds a space, a control or a non-ASCII character.
std::optional<URL> parseURL(std::string_view url);

// Builds and sends one request and returns everything the server sent until it closed the
// connection. Throws transport errors. extraHeaders are whole header lines without CR LF.
Bytes request(std::string_view method, std::string_view url, const std::optional<ByteView>& body, double timeout,
              std::optional<std::string_view> contentType = std::nullopt,
              const std::vector<std::string>& extraHeaders = {});

// The socket part of request: the whole exchange ends within the timeout (under one second counts
// as one second).
Bytes exchange(std::string_view host, std::uint16_t port, ByteView request, std::string_view url, double timeout);

// The body of a raw response: status checked, chunked transfer coding undone, cut to Content-Length.
// Throws transport and http errors.
Bytes responseBody(ByteView response, std::string_view url);

// Chunked transfer coding of a body; trailers are not read.
Bytes decodeChunked(ByteView body, std::string_view url);

}  // namespace velmora::TrustServices
