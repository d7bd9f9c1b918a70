// The router: framing checks, the request log line, the Host check, admission by origin, the
// preflight answer, the configuration gates and the route table. Runs on "kavro-server"; the head
// checks also run on a connection's thread before its body is read.
#include "bridge/BridgeText.hpp"
#include "bridge/HTTPWire.hpp"
#include "bridge/VelmoraServer.hpp"
#include "core/VmLog.hpp"

#include <algorithm>
#include <charconv>

namespace velmora {

namespace {

constexpr std::string_view kGreeting = "Velmora bridge";
constexpr std::string_view kDataRoute = "/sign/data";

// The closing slash keeps the bare routes out. The entry for /sign/pdf/PKCS11/ must stay equal to
// the prefix handlePDFRoute gives its session.
const char* const kPollPrefixes[] = {"/sign/data/PKCS11/", "/sign/pdf/PKCS11/", "/sign/file/PKCS11/",
                                     "/sign/file/verify/", "/sign/pdf/verify/"};

// substr stops at the end of the text, so a text shorter than the prefix compares unequal and does
// not throw.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isHex24(std::string_view text) {
    return text.size() == 24 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// "/a//b" split at "/" gives "", "a", "", "b" with keepEmpty and "a", "b" without. The pieces are
// views into the text, which has to outlive them.
std::vector<std::string_view> split(std::string_view text, char separator, bool keepEmpty) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (keepEmpty || end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The target as logged: each 24-hex path component (a session identifier) as "*", the query's keys
// without their values.
std::string loggedTarget(std::string_view target) {
    // Without a "?" mark is npos, and the substr below then takes the whole target.
    const std::size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    std::string out;
    bool first = true;
    for (const auto piece : split(path, '/', true)) {
        if (!first) out.push_back('/');
        first = false;
        out += isHex24(piece) ? std::string("*") : std::string(piece);
    }
    if (mark != std::string_view::npos) {
        out.push_back('?');
        bool firstKey = true;
        for (const auto piece : split(target.substr(mark + 1), '&', false)) {
            if (!firstKey) out.push_back('&');
            firstKey = false;
            out += piece.substr(0, piece.find('='));
        }
    }
    return bridgetext::withoutControls(out);
}

// The slash is added before comparing, so "/sign/pdf" and "/sign/pdf/verify" count but
// "/sign/pdfx" does not.
bool isFileSystemPath(std::string_view path) {
    for (std::string_view base : {"/sign/pdf", "/sign/file", "/verify/pdf"})
        if (path == base || startsWith(path, std::string(base) + "/")) return true;
    return false;
}

// The path must come without its query. A poll splits into five pieces, the first one empty: "",
// "sign", "pdf", "PKCS11" and the identifier. A trailing slash would make a sixth and fail.
bool isLegacyDesktopRoute(std::string_view method, std::string_view path) {
    if (method == "GET") {
        if (path == "/hello") return true;
        const auto pieces = split(path, '/', true);
        return pieces.size() == 5 && pieces[0].empty() && pieces[1] == "sign" &&
               (pieces[2] == "pdf" || pieces[2] == "file") && pieces[3] == "PKCS11" && isHex24(pieces[4]);
    }
    if (method == "POST") return path == "/certificates/refresh" || path == "/sign/pdf" || path == "/sign/file";
    return false;
}

// Reads the answer's own first line: in "HTTP/1.1 200" nine characters precede the three digits,
// hence the minimum of 12 bytes.
int statusOf(ByteView response) {
    if (response.size() < 12) return 0;
    std::string_view digits = textOf(response.subspan(9, 3));
    // from_chars does not accept a leading plus sign.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int status = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    // All of the text must be used up, so "20x" gives 0 and not 20.
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size() || digits.empty()) return 0;
    return status;
}

// For requests too malformed to tell who sent them: no body and no allowed origin.
Bytes emptyBadRequest() { return httpResponse(400, "", "text/plain", std::nullopt); }

// The message is inserted without escaping, so it must hold no quote, backslash or control
// character.
Bytes jsonError(int status, std::string_view message, const std::optional<std::string>& allowedOrigin) {
    return httpResponse(status, "{\"error\":\"" + std::string(message) + "\"}", "application/json", allowedOrigin);
}

// Header lines after the request line whose trimmed, lower-cased name is `name`.
std::vector<std::string> headerValues(const std::string& head, std::string_view name) {
    // Keeps each occurrence, so that hostAllowed can notice a repeated header. The wanted name
    // must be given in lower case, because only the header's side is converted.
    std::vector<std::string> values;
    bool requestLine = true;
    for (const auto line : split(head, '\n', false)) {
        std::string_view l = line;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.empty()) continue;
        // The first non-empty line is passed over, the same one that requestLine takes, so a
        // request line containing a colon is not read as a header.
        if (requestLine) {
            requestLine = false;
            continue;
        }
        const std::size_t colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        if (bridgetext::asciiLower(bridgetext::trimHorizontal(l.substr(0, colon))) != name) continue;
        values.emplace_back(bridgetext::trimHorizontal(l.substr(colon + 1)));
    }
    return values;
}

}  // namespace

// What admission and the routes need from the head. screenHead fills in only the fields that
// refusal reads; routeRequest fills in all of them.
struct VelmoraServer::RequestParts {
    std::string method;
    std::string target;
    std::string path;
    // Absent and empty are different cases: refusal and the choice of allowedOrigin treat them
    // apart.
    std::optional<std::string> origin;
    std::optional<std::string> marker;
    // Whether Sec-Fetch-Site was sent, whatever its value. Browsers add this header themselves, so
    // its presence marks a request made by a browser.
    bool fetchSite = false;
    // Set by admission.
    std::optional<std::string> allowedOrigin;
    bool nativeClient = false;
};

namespace {

// The request line and the headers the router reads; nothing when the head is malformed (no
// request line, fewer than two tokens, a path not beginning with "/").
std::optional<std::pair<std::string, std::string>> requestLine(const std::string& head) {
    // Without a line break end is npos and the whole head is the first line.
    const std::size_t end = head.find("\r\n");
    std::string_view first = std::string_view(head).substr(0, end);
    if (first.empty()) {
        // Empty lines are dropped: the request line is the first non-empty one.
        std::size_t at = 0;
        while (at < head.size() && head.compare(at, 2, "\r\n") == 0) at += 2;
        const std::size_t next = head.find("\r\n", at);
        first = std::string_view(head).substr(at, next == std::string::npos ? std::string::npos : next - at);
    }
    const auto tokens = split(first, ' ', false);
    // The HTTP version is not required here: "GET /hello" is enough. Empty tokens are dropped, so
    // repeated spaces do no harm.
    if (tokens.size() < 2) return std::nullopt;
    return std::make_pair(std::string(tokens[0]), std::string(tokens[1]));
}

}  // namespace

// The one Host header must name this machine and the port that this listener is bound to. With
// port 8080, "localhost:8080" passes while "localhost" and "localhost:8081" do not.
bool VelmoraServer::hostAllowed(const std::string& head, bool secure) const {
    const auto hosts = headerValues(head, "host");
    // Two Host headers are refused even if both are acceptable, since it would be unclear which
    // one counts.
    if (hosts.size() != 1) return false;
    const std::uint16_t port = secure ? boundHTTPSPort_.load() : boundHTTPPort_.load();
    // Clients leave the port out of Host when it is the scheme's default, so the bare name is
    // accepted for 443 with TLS and 80 without.
    const bool defaultPort = port == (secure ? 443 : 80);
    for (const std::string& name : {std::string("127.0.0.1"), std::string("localhost"), bridgeHost()}) {
        if (bridgetext::asciiEqualsIgnoringCase(hosts.front(), name + ":" + std::to_string(port))) return true;
        if (defaultPort && bridgetext::asciiEqualsIgnoringCase(hosts.front(), name)) return true;
    }
    return false;
}

// Admission by origin and marker: the refusal to send, or nothing when the request is admitted.
std::optional<Bytes> VelmoraServer::refusal(const RequestParts& parts) const {
    // With a real origin the pattern list alone decides, and the marker cannot make up for a
    // missing match.
    if (parts.origin && !parts.origin->empty()) {
        if (policy_.allows(*parts.origin, parts.marker)) return std::nullopt;
    } else if (parts.origin) {
        // An empty Origin header needs the marker; the legacy exception below is for requests
        // without the header.
        if (parts.marker == BridgeOriginPolicy::kClientMarker) return std::nullopt;
    } else {
        if (parts.marker == BridgeOriginPolicy::kClientMarker) return std::nullopt;
        // Older desktop clients send no marker. They are admitted only in legacy mode, on their
        // own few routes, and without the header that would show a browser.
        if (legacyMode() && !parts.fetchSite && isLegacyDesktopRoute(parts.method, parts.path)) return std::nullopt;
    }
    return jsonError(403, "origin not allowed", std::nullopt);
}

// True means that the request has been taken over and will be answered through respond; false
// leaves it to the caller to go on with the body.
bool VelmoraServer::screenHead(const std::string& head, bool secure, const POSIXHTTPListener::Respond& respond) {
    // Only a request that the router would refuse without its body is answered here; the answer
    // itself is made on "kavro-server", so that the host's event comes from there as always.
    bool refuse = false;
    // The checks follow those of routeRequest and must stay in step with them: a head refused here
    // but admitted there would get a bare 400.
    const auto line = requestLine(head);
    if (!line || !startsWith(line->second.substr(0, line->second.find('?')), "/")) {
        refuse = true;
    } else if (!hostAllowed(head, secure)) {
        refuse = true;
    } else {
        RequestParts parts;
        parts.method = line->first;
        parts.path = line->second.substr(0, line->second.find('?'));
        parts.origin = httpHeaderValue(head, "Origin");
        parts.marker = httpHeaderValue(head, "velmora");
        parts.fetchSite = httpHeaderValue(head, "Sec-Fetch-Site").has_value();
        refuse = refusal(parts).has_value();
    }
    if (!refuse) return false;
    std::weak_ptr<VelmoraServer> weak = weak_from_this();
    // routeRequest looks for the blank line that ends a head, so it is put back.
    Bytes request = bytesOf(head + "\r\n\r\n");
    queue_->async([weak, request = std::move(request), secure, respond]() mutable {
        if (auto self = weak.lock()) self->routeRequest(std::move(request), secure, respond, true);
    });
    return true;
}

void VelmoraServer::handleRequest(Bytes request, bool secure, POSIXHTTPListener::Respond respond) {
    std::weak_ptr<VelmoraServer> weak = weak_from_this();
    // The router owns the request from here, so a route can let a large body go early.
    queue_->async([weak, request = std::move(request), secure, respond = std::move(respond)]() mutable {
        // If the server is gone by the time this runs, the request is dropped without an answer.
        if (auto self = weak.lock()) self->routeRequest(std::move(request), secure, respond);
    });
}

void VelmoraServer::respondWithEvent(Bytes response, const std::optional<std::string>& origin,
                                     const std::string& method, const std::string& path, const Reply& respond) {
    // Has to come before the move below, which gives the response away. The host therefore hears
    // of the answer before the client receives it.
    if (onEvent) onEvent(BridgeEvent{origin, method, path, statusOf(response)});
    respond(std::move(response));
}

// Works through the numbered steps in order, and the first one that objects answers and returns.
// The order matters: nothing is routed before the Host check and admission, and the preflight is
// answered before the gates so that a page can read their refusals.
void VelmoraServer::routeRequest(Bytes request, bool secure, const POSIXHTTPListener::Respond& respond, bool screened) {
    // 1, 2: framing. A head taken over before its body (screenHead) comes without it.
    const auto headEnd = httpHeadEnd(request);
    // Answers to malformed requests go straight to respond, so no event is raised for them.
    if (!headEnd) return respond(emptyBadRequest());
    const std::string head = httpText(ByteView(request).first(*headEnd));
    // A view into request, not a copy, so request has to stay alive as long as body is used. The 4
    // skips the CR LF CR LF after the head.
    const ByteView body = ByteView(request).subspan(*headEnd + 4);
    const auto declared = httpContentLength(head);
    // The declared length must equal what arrived. A screened head is exempt, because its body was
    // never read.
    if (!declared || (!screened && static_cast<std::uint64_t>(*declared) != body.size()))
        return respond(emptyBadRequest());

    // 3, 4: request line and log line.
    const auto line = requestLine(head);
    if (!line) return respond(emptyBadRequest());
    RequestParts parts;
    parts.method = line->first;
    parts.target = line->second;
    // A screened request logs the size it declared, since no body came with it.
    VmLog::info("[REQ] " + bridgetext::withoutControls(parts.method) + " " + loggedTarget(parts.target) +
                " body=" + std::to_string(screened ? *declared : static_cast<std::int64_t>(body.size())) + "B");

    // 5, 6: path and the pieces every later answer needs.
    parts.path = parts.target.substr(0, parts.target.find('?'));
    if (!startsWith(parts.path, "/")) return respond(emptyBadRequest());
    const auto query = queryParameters(parts.target);
    parts.origin = httpHeaderValue(head, "Origin");
    parts.marker = httpHeaderValue(head, "velmora");
    parts.fetchSite = httpHeaderValue(head, "Sec-Fetch-Site").has_value();
    const std::string own = ownOrigin(secure);
    const std::string method = parts.method;
    const std::string path = parts.path;
    std::weak_ptr<VelmoraServer> weak = weak_from_this();
    const std::optional<std::string> origin = parts.origin;
    // May be called later from another queue, so it holds copies and only a weak reference. If the
    // server is gone the answer is still sent, but without an event.
    const Reply reply = [weak, origin, method, path, respond](Bytes response) {
        auto self = weak.lock();
        if (!self) return respond(std::move(response));
        self->respondWithEvent(std::move(response), origin, method, path, respond);
    };

    // A page of another site that reached 127.0.0.1 under its own name (DNS rebinding) sends that
    // name in Host.
    if (!hostAllowed(head, secure)) {
        const auto hosts = headerValues(head, "host");
        // A missing or repeated Host is logged as "-".
        VmLog::info("[DENY] host " +
                    (hosts.size() == 1 ? bridgetext::withoutControls(hosts.front()) : std::string("-")));
        return reply(jsonError(403, "host not allowed", std::nullopt));
    }

    // 7: admission.
    if (auto refused = refusal(parts)) {
        VmLog::info("[DENY] origin " + (origin ? bridgetext::withoutControls(*origin) : std::string("-")));
        return reply(std::move(*refused));
    }
    // An empty Origin header takes this branch too, so such a client is not native and stays out
    // of the filesystem routes.
    if (origin) {
        parts.allowedOrigin = *origin;
    } else {
        // Without an Origin header there is nothing to echo, and admission has already required
        // the marker or a legacy route.
        parts.allowedOrigin = "*";
        parts.nativeClient = true;
    }
    // A reference into parts; the lambda for the certificate list below captures a copy, which it
    // needs because it runs after this method has returned.
    const std::optional<std::string>& allowed = parts.allowedOrigin;
    // A head taken over unread was refused there; should the answer differ now, the request still
    // has no body to route.
    if (screened) return respond(emptyBadRequest());

    // 8: preflight, on every path and before every gate.
    if (method == "OPTIONS")
        return reply(httpResponse(
            200, "", "text/plain", allowed,
            {"Access-Control-Allow-Methods: GET, POST, OPTIONS", "Access-Control-Allow-Private-Network: true"}));

    // 9: gates.
    if (previewCertificates_) {
        // Preview mode takes precedence over the filesystem setting: the greeting, the list and
        // its refresh remain, everything else gets 403.
        const bool demoRoute =
            (method == "GET" && (path == "/hello" || path == "/certificates" || path == "/certificates/")) ||
            (method == "POST" && path == "/certificates/refresh");
        if (!demoRoute) return reply(jsonError(403, "Demo identities: signing is disabled", allowed));
    } else if (!allowsFileSystemRoutes_) {
        // Here /hello and the refresh route are closed as well; what remains is the certificate
        // list and signing plain data with its polls.
        const bool open = path == "/certificates" || path == "/certificates/" || path == kDataRoute ||
                          startsWith(path, "/sign/data/PKCS11/");
        if (!open) return reply(jsonError(403, "filesystem routes disabled", allowed));
    }
    // Applies to polls below these paths too. Having no Origin is not enough, because browsers
    // omit it on some requests; Sec-Fetch-Site gives those away.
    if (isFileSystemPath(path) && !(parts.nativeClient && !parts.fetchSite))
        return reply(jsonError(403, "filesystem routes require a native client", allowed));

    // 10: routes.
    if (method == "GET" && path == "/hello") return reply(httpResponse(200, kGreeting, "text/plain", allowed));
    if (method == "POST" && path == "/certificates/refresh")
        return reply(httpResponse(200, "", "application/json", allowed));
    if (method == "GET" && (path == "/certificates" || path == "/certificates/")) {
        // Building the list is moved to the work queue, so the router can take further requests
        // meanwhile. If the server is gone by then no answer is sent.
        workQueue_->async([weak, reply, allowed] {
            auto self = weak.lock();
            if (!self) return;
            reply(httpResponse(200, self->certificateListJSON(), "application/json", allowed));
        });
        return;
    }
    // Stays absent unless the query names a session; lookUpPinSession then finds nothing and the
    // PIN is settled anew.
    std::optional<std::string> usePinSession;
    if (const auto named = query.find("use_pin_session"); named != query.end()) usePinSession = named->second;
    // This route also takes over request, the storage behind body, so that a large body can be
    // released early. The other routes get only the view.
    if (method == "POST" && path == kDataRoute)
        return reply(handleDataRoute(std::move(request), body, origin, *allowed, own, usePinSession));
    if (method == "POST" && path == "/sign/pdf")
        return reply(handlePDFRoute(body, origin, *allowed, own, usePinSession));
    if (method == "POST" && path == "/sign/file")
        return reply(handleFileRoute(body, origin, *allowed, own, usePinSession));
    if (method == "POST" && path == "/sign/file/verify") return reply(handleFileVerifyRoute(body, *allowed, own));
    // Two paths lead to the same handler.
    if (method == "POST" && (path == "/verify/pdf" || path == "/sign/pdf/verify"))
        return reply(handlePDFVerifyRoute(body, *allowed, own));
    if (method == "GET") {
        // Comes after the exact routes. The first prefix that fits decides, and pollSession gets
        // reply to answer with, so nothing is returned here.
        for (const char* prefix : kPollPrefixes) {
            if (!startsWith(path, prefix)) continue;
            // Only the exact value "1" counts; any other value is the same as leaving the
            // parameter out.
            const auto keep = query.find("keep_pin_session");
            return pollSession(path, *allowed, keep != query.end() && keep->second == "1", reply);
        }
    }
    // Also the answer for a known path with the wrong method, such as GET on /sign/data.
    reply(jsonError(404, "not found", allowed));
}

}  // namespace velmora
