// Sessions and long poll, the jobs behind them, and the texts a failed job leaves for the page.
#include "bridge/HTTPWire.hpp"
#include "bridge/VelmoraServer.hpp"
#include "core/Cancellation.hpp"
#include "core/TextEncoding.hpp"
#include "core/VmLog.hpp"
#include "phone/PhoneSignerFailure.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"
#include "phone/PhoneSignerLinkFailure.hpp"

#include <nlohmann/json.hpp>
#include <uuid/uuid.h>

namespace velmora {

namespace {

// A ready result nobody fetches is dropped after this long; pending ones wait for their job.
constexpr std::chrono::seconds kReadySessionLifetime{300};

// Takes the first 24 hex digits of a random UUID, skipping its hyphens. The text form has 36
// characters and a closing NUL, hence the 37-byte buffer; of its 32 digits the last 8 are dropped.
std::string newSessionIdentifier() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37] = {};
    uuid_unparse_upper(uuid, text);
    std::string identifier;
    for (const char* c = text; *c != '\0' && identifier.size() < 24; ++c)
        if (*c != '-') identifier.push_back(*c);
    return identifier;
}

// A session with an error set becomes a 400 whose text is also sent in a header. That text may
// hold line breaks, which would end the header early, so it passes through headerSafeText first.
Bytes sessionResponse(const VelmoraServer::Session& session, const std::string& allowedOrigin) {
    if (!session.error) return httpResponse(200, session.payload, session.contentType, allowedOrigin);
    return httpResponse(400, session.payload, session.contentType, allowedOrigin,
                        {"error: " + headerSafeText(*session.error)});
}

}  // namespace

// Registers a pending session, queues its job and answers at once with the address to poll.
// pollSession reads the identifier from the fourth non-empty piece of the path, so pollPrefix has
// to put exactly three pieces before it.
Bytes VelmoraServer::openBridgeSession(const std::string& allowedOrigin, Job job, const std::string& ownOrigin,
                                       const std::string& pollPrefix, const std::string& locationSuffix) {
    pruneReadySessions();
    const std::string identifier = newSessionIdentifier();
    // The pending record exists before the job is queued and before the page learns the address,
    // so an early poll finds it and waits instead of getting a 404.
    sessions_[identifier] = Session{allowedOrigin, false, "", "application/json", std::nullopt};
    std::weak_ptr<VelmoraServer> weak = weak_from_this();
    // The weak pointer keeps a queued job from extending the server's life; if the server is gone
    // by then, the job is not run.
    workQueue_->async([weak, allowedOrigin, job = std::move(job), identifier] {
        if (auto self = weak.lock()) self->runBridgeJob(allowedOrigin, job, identifier);
    });
    return httpCreatedResponse(identifier, allowedOrigin, ownOrigin + pollPrefix + identifier + locationSuffix);
}

// Runs on workQueue_ and fills a local Session, leaving the session maps alone. The finished
// result travels to queue_, where completeBridgeSession stores or delivers it.
void VelmoraServer::runBridgeJob(const std::string& allowedOrigin, const Job& job, const std::string& identifier) {
    Session session{allowedOrigin, false, "", "application/json", std::nullopt};
    try {
        job(identifier, session);
    } catch (...) {
        // Jobs record their own failures; one that escapes still ends its session with a text.
        const std::string message = bridgeErrorText(std::current_exception());
        session.error = message;
        session.payload = "{\"error\":\"" + jsonEscaped(message) + "\"}";
    }
    // Set after the try block so that a failed job also counts as finished and its error reaches
    // the page.
    session.ready = true;
    std::weak_ptr<VelmoraServer> weak = weak_from_this();
    // The lambda is mutable because a captured session would otherwise be const and could not be
    // moved on.
    queue_->async([weak, identifier, session = std::move(session)]() mutable {
        if (auto self = weak.lock()) self->completeBridgeSession(identifier, std::move(session));
    });
}

// Polls already waiting all get the result now and the session ends there. With none waiting, the
// result replaces the pending record and its lifetime starts to run.
void VelmoraServer::completeBridgeSession(const std::string& identifier, Session session) {
    pruneReadySessions();
    std::vector<std::function<void(const Session&)>> waiting;
    if (auto it = waiters_.find(identifier); it != waiters_.end()) {
        // The waiters are taken out of the map before any is called, so a reply that leads back
        // into the server does not meet the list being walked.
        waiting = std::move(it->second);
        waiters_.erase(it);
    }
    if (!waiting.empty()) {
        sessions_.erase(identifier);
        for (const auto& waiter : waiting) waiter(session);
        return;
    }
    sessions_[identifier] = std::move(session);
    readySince_[identifier] = clock_->now();
}

// No timer drives this: it runs when a session is opened, completed or polled. A result ready at
// second 10 is still served at second 309 and is dropped by the first such call from second 310
// on. Pending sessions have no entry in readySince_ and are not touched.
void VelmoraServer::pruneReadySessions() {
    const Clock::TimePoint now = clock_->now();
    for (auto it = readySince_.begin(); it != readySince_.end();) {
        if (now - it->second >= kReadySessionLifetime) {
            sessions_.erase(it->first);
            it = readySince_.erase(it);
        } else {
            ++it;
        }
    }
}

// Answers at once if the result is ready, and otherwise holds the reply until the job ends. An
// identifier asked for from another origin gets the same 404 as one that does not exist.
void VelmoraServer::pollSession(const std::string& path, const std::string& allowedOrigin, bool keep,
                                const Reply& reply) {
    pruneReadySessions();
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Empty pieces are skipped, so "/a/b/c/ID/x" and "/a//b/c/ID" both give ID as pieces[3]. A
    // shorter path leaves the identifier empty, which matches no session.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    const std::string identifier = pieces.size() > 3 ? pieces[3] : std::string();
    const auto it = sessions_.find(identifier);
    if (it == sessions_.end() || it->second.origin != allowedOrigin)
        return reply(httpResponse(404, "{\"error\":\"unknown session\"}", "application/json", allowedOrigin,
                                  {"error: unknown session"}));
    if (it->second.ready) {
        // The result is moved out and both map entries erased before delivery, so it can be
        // fetched once; a later poll gets the 404.
        const Session session = std::move(it->second);
        sessions_.erase(it);
        readySince_.erase(identifier);
        return deliverSessionResult(session, identifier, keep, allowedOrigin, reply);
    }
    std::weak_ptr<VelmoraServer> weak = weak_from_this();
    // Several polls may wait on one session; each adds its own reply here with its own keep flag.
    waiters_[identifier].push_back([weak, identifier, keep, allowedOrigin, reply](const Session& session) {
        if (auto self = weak.lock()) self->deliverSessionResult(session, identifier, keep, allowedOrigin, reply);
    });
}

void VelmoraServer::deliverSessionResult(const Session& session, const std::string& identifier, bool keep,
                                         const std::string& allowedOrigin, const Reply& reply) {
    // Unless the caller keeps the session, the state stored under its identifier goes too. The
    // lock is released before the reply is sent.
    if (!keep) {
        std::scoped_lock guard(pinLock_);
        pinSessions_.erase(identifier);
        remoteBatches_.erase(identifier);
    }
    reply(sessionResponse(session, allowedOrigin));
}

// The log gets the exception's own text, while the page gets the one from the errorMessage hook
// or, without a hook, from bridgeErrorText. Only the payload's form is chosen here; contentType
// stays as the caller set it.
void VelmoraServer::recordJobFailure(Session& session, const std::exception_ptr& error, const BridgeRequest& request,
                                     AnswerForm form) {
    VmLog::info("[ERR] " + defaultErrorText(error));
    const std::string message = errorMessage ? errorMessage(error) : bridgeErrorText(error);
    session.error = message;
    session.payload = form == AnswerForm::json ? "{\"error\":\"" + jsonEscaped(message) + "\"}"
                                               : "<error>" + xmlEscaped(message) + "</error>";
    if (onSignResult) onSignResult(request, error);
}

// Rethrowing is how the stored exception's type is recovered. The pointer must not be null, as
// rethrow_exception requires.
std::string defaultErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Maps failures to the texts a page sees. Handlers are tried in order, so the specific types stand
// before std::exception, and a refusal, a cancellation and a decline on the phone all read the
// same.
std::string bridgeErrorText(const std::exception_ptr& error) {
    constexpr const char* kDenied = "user denied the signing request";
    constexpr const char* kNotConnected = "The phone that holds the card is not connected";
    try {
        std::rethrow_exception(error);
    } catch (const VelmoraServer::Denied&) {
        return kDenied;
    } catch (const CancellationError&) {
        return kDenied;
    } catch (const PhoneSignerFailure& failure) {
        switch (failure.code) {
            case PhoneSignerFailureCode::declined:
            case PhoneSignerFailureCode::cancelled: return kDenied;
            case PhoneSignerFailureCode::busy: return "The phone is busy with another card operation";
            case PhoneSignerFailureCode::noCard: return "No card is chosen on the phone";
            case PhoneSignerFailureCode::connectionLost: return kNotConnected;
            case PhoneSignerFailureCode::invalidRequest:
            case PhoneSignerFailureCode::unsupported: return "The app on the phone cannot sign this request";
            default: return "Signing on the phone failed";
        }
    } catch (const PhoneSignerLinkFailure&) {
        return kNotConnected;
    } catch (const PhoneSignerHandshakeFailure&) {
        return kNotConnected;
    } catch (const std::exception& e) {
        // An exception with an empty text still yields a message, so the page is not shown a blank
        // error.
        const std::string text = e.what();
        return text.empty() ? "unknown error" : text;
    } catch (...) {
        return "unknown error";
    }
}

// Escapes text for use between quotes that the caller writes. The library's dump adds its own
// quotes, which the loop leaves off, and each slash gains a backslash: a/b becomes a\/b. Text that
// dump rejects, such as invalid UTF-8, gives an empty string.
std::string jsonEscaped(std::string_view text) {
    std::string written;
    try {
        written = nlohmann::json(std::string(text)).dump();
    } catch (const std::exception&) {
        return "";
    }
    std::string out;
    out.reserve(written.size());
    for (std::size_t i = 1; i + 1 < written.size(); ++i) {
        if (written[i] == '/') out.push_back('\\');
        out.push_back(written[i]);
    }
    return out;
}

// Covers the characters that matter in element content, where recordJobFailure puts the text;
// quotes pass unchanged.
std::string xmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out.push_back(c);
    }
    return out;
}

// Replaces each character outside 0x20 to 0x7F, line breaks included, with one space.
std::string headerSafeText(std::string_view text) {
    const std::string valid = text::utf8Lenient(bytesOf(text));
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const auto b = static_cast<unsigned char>(valid[i]);
        // The lead byte tells how long the sequence is, so a multi-byte character becomes one
        // space, not one per byte: C3 A9 has lead C3, below E0, so the length is 2. This relies on
        // valid being well-formed UTF-8.
        const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        out.push_back(b >= 0x20 && b <= 0x7F ? valid[i] : ' ');
        i += length;
    }
    return out;
}

}  // namespace velmora
