// The local bridge server: web pages reach the card through HTTP and HTTPS on 127.0.0.1. One server
// owns an HTTP listener and, with a usable TLS identity, an HTTPS listener; both hand every request
// to one router on the serial queue "kavro-server". Card and document work runs on the serial queue
// "kavro-server-work". Host callbacks are set before start and not changed while running.
#pragma once

#include "bridge/BridgeOriginPolicy.hpp"
#include "bridge/BridgeRequest.hpp"
#include "bridge/ContactlessBridgeTransport.hpp"
#include "bridge/POSIXHTTPListener.hpp"
#include "core/Bytes.hpp"
#include "core/CardTransport.hpp"
#include "core/Clock.hpp"
#include "core/CosmoXCard.hpp"
#include "core/Error.hpp"
#include "core/SecureBytes.hpp"
#include "core/WorkQueue.hpp"
#include "phone/PhoneSignerStage.hpp"
#include "signing/PDFStampPlacement.hpp"
#include "signing/SigningService.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct c_tls_server;

namespace velmora {

struct XAdESChoice;
class PhoneSignerComputerSession;
struct XAdESInputFile;

class VelmoraServer : public std::enable_shared_from_this<VelmoraServer> {
public:
    static constexpr std::uint16_t defaultHTTPPort = 18480;
    static constexpr std::uint16_t defaultHTTPSPort = 18443;

    // A card that is not in a reader of this computer: the certificate every signature must belong
    // to, and a blocking signing function (DigestInfo, request, batch identifier) -> signature.
    struct RemoteCard {
        SigningService::CertificateSummary certificate;
        std::function<Bytes(ByteView digestInfo, const BridgeRequest& request, const std::string& batch)> sign;

        // A card held by a paired phone: each signature goes to the phone as one request and blocks
        // until the phone answers, fails, its 180 seconds run out or the session closes; the error
        // is passed on as thrown. `stage` (thread-safe) gets each stage the phone reports and, when
        // the attempt is over, one call with none. Not to be called on the session's receive loop.
        static RemoteCard phone(std::shared_ptr<PhoneSignerComputerSession> session,
                                SigningService::CertificateSummary certificate,
                                std::function<void(std::optional<PhoneSignerStage>)> stage);
    };

    // An asynchronous result, fetched by a GET on its poll path.
    struct Session {
        std::string origin;  // the allowed origin of the request that opened it
        bool ready = false;
        std::string payload;
        std::string contentType = "application/json";
        std::optional<std::string> error;
    };

    // A job fills the session it is given (payload, content type, error); it never throws.
    using Job = std::function<void(const std::string& sessionIdentifier, Session& session)>;

    class TLSIdentityError : public std::exception {
    public:
        enum class Kind { missing, invalid };
        explicit TLSIdentityError(Kind kind) noexcept : kind_(kind) {}
        Kind kind() const noexcept { return kind_; }
        const char* what() const noexcept override {
            return kind_ == Kind::missing ? "The HTTPS listener needs a TLS identity (localhost.p12)."
                                          : "The TLS identity (localhost.p12) cannot be opened.";
        }
        bool operator==(const TLSIdentityError& other) const noexcept { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    // The host or its user refused a request.
    class Denied : public std::exception {
    public:
        const char* what() const noexcept override { return "user denied the signing request"; }
    };

    // A bridge setting that cannot be used; the message names the setting.
    class SettingError : public Error {
    public:
        using Error::Error;
    };

    // Opens nothing. `clock` drives every lifetime and time limit of the server and its listeners.
    static std::shared_ptr<VelmoraServer> create(
        BridgeOriginPolicy policy, std::optional<Bytes> tlsP12, std::uint16_t httpPort, std::uint16_t httpsPort,
        bool allowsFileSystemRoutes, bool allowsLegacyDesktopClient,
        std::optional<std::vector<SigningService::CertificateSummary>> previewCertificates,
        std::shared_ptr<Clock> clock = Clock::system());
    ~VelmoraServer();
    VelmoraServer(const VelmoraServer&) = delete;
    VelmoraServer& operator=(const VelmoraServer&) = delete;

    // Host callbacks.
    std::function<BridgeDecision(const BridgeRequest&)> authorize;
    std::function<bool()> readerCertificatesEnabled = [] { return true; };
    std::function<std::vector<SigningService::CertificateSummary>()> contactlessCertificates;
    std::function<std::shared_ptr<CardTransport>(ByteView certificateDER)> openContactlessCard;
    std::function<std::optional<RemoteCard>()> remoteCard;
    std::function<bool()> previewPDFEnabled;
    std::function<PDFStampDecision(const BridgeRequest&, ByteView pdf)> previewPDF;
    std::function<void(const BridgeEvent&)> onEvent;
    std::function<std::string(const std::exception_ptr&)> errorMessage;
    std::function<void(const BridgeRequest&, const std::exception_ptr&)> onSignResult;
    std::function<void(std::uint16_t port, const std::exception_ptr&)> onListenerError;
    // The folder that the file routes' paths must lie beneath (a relative path is taken beneath
    // it); unset, every page-named path is refused.
    std::optional<std::filesystem::path> fileFolder;

    bool isRunning() const noexcept { return isRunning_; }

    // The first readable identity file on the search path (KAVRO_TLS_P12 first), or nothing.
    static std::optional<Bytes> defaultTLSP12();
    // Throws TLSIdentityError::invalid when no TLS server context can be built from the bytes.
    static void validateTLSP12(ByteView p12);
    // True for a std::system_error with the code EADDRINUSE.
    static bool isAddressInUse(const std::exception_ptr& error) noexcept;

    // Starts the listeners; throws (and leaves nothing open) when HTTP cannot start, or HTTPS is
    // required and cannot. A second start while running does nothing.
    void start(bool requireHTTPS);
    // Starts when not running, then blocks the calling thread until the process ends.
    [[noreturn]] void run();
    // Closes the listeners and forgets PIN sessions, remote batches and stamp decisions.
    void stop();

    // The ports the listeners are bound to (the configured ones until started; 0 picks a free port).
    std::uint16_t httpPort() const noexcept { return boundHTTPPort_.load(); }
    std::uint16_t httpsPort() const noexcept { return boundHTTPSPort_.load(); }
    bool httpsRunning() const noexcept { return httpsListener_ != nullptr; }
    // "http://" or "https://", the portal's loopback host name, ":" and the listener's port.
    std::string ownOrigin(bool secure) const;

    // The session machinery the asynchronous routes share (on "kavro-server"): stores a new pending
    // session, schedules its job on "kavro-server-work" and returns the 201 answer whose Location is
    // ownOrigin + pollPrefix + identifier (+ locationSuffix).
    Bytes openBridgeSession(const std::string& allowedOrigin, Job job, const std::string& ownOrigin,
                            const std::string& pollPrefix, const std::string& locationSuffix = "");
    // A job's failure: the text for the page in the session's error and payload (JSON or XML form),
    // reported to onSignResult.
    enum class AnswerForm { json, xml };
    void recordJobFailure(Session& session, const std::exception_ptr& error, const BridgeRequest& request,
                          AnswerForm form);

    // The PIN of the environment (KAVRO_PIN when present and not empty), read at each call.
    static std::optional<SecureString> environmentPIN();

    // A request as a listener delivers it; the router runs on "kavro-server".
    void handleRequest(Bytes request, bool secure, POSIXHTTPListener::Respond respond);

    SerialQueue& queue() { return *queue_; }
    SerialQueue& workQueue() { return *workQueue_; }

private:
    struct PinSession {
        SecureString pin;
        std::string certificateSHA1;
        std::optional<std::string> origin;
        Clock::TimePoint lastUse;
        bool contactless = false;
    };
    struct RemoteBatch {
        std::optional<std::string> origin;
        std::string certificateSHA1;
        Clock::TimePoint lastUse;
    };
    struct StampSession {
        std::optional<std::string> origin;
        std::optional<std::string> certificateSHA1;
        std::optional<PDFStampPlacement> placement;
        Clock::TimePoint time;
    };
    struct RequestParts;
    using Reply = std::function<void(Bytes)>;

    // The PIN a signing job uses and the certificate (lower-case SHA-1) the card must hold.
    struct ResolvedPIN {
        SecureString pin;
        std::optional<std::string> certificateSHA1;
        bool contactless = false;
    };
    // What a card body produced: the signed document and the card certificate's lower-case SHA-1.
    struct CardResult {
        Bytes document;
        std::string certificateSHA1;
    };
    using CardBody = std::function<CardResult(CosmoXCard&)>;
    // The values every signing worker starts from.
    struct JobContext {
        std::string identifier;
        BridgeRequest request;
        std::optional<std::string> usePinSession;
        std::optional<std::string> origin;
        std::uint64_t epoch = 0;  // PIN sessions and batches of a job begun before a stop are dropped
    };
    struct DataJob;
    struct PDFJob;
    struct FileJob;

    VelmoraServer(BridgeOriginPolicy policy, std::optional<Bytes> tlsP12, std::uint16_t httpPort,
                  std::uint16_t httpsPort, bool allowsFileSystemRoutes, bool allowsLegacyDesktopClient,
                  std::optional<std::vector<SigningService::CertificateSummary>> previewCertificates,
                  std::shared_ptr<Clock> clock);

    void startListeners(bool requireHTTPS);
    std::unique_ptr<POSIXHTTPListener> makeListener(std::uint16_t port, std::shared_ptr<c_tls_server> tls, bool secure);
    void checkSettings();

    // Router.
    void routeRequest(Bytes request, bool secure, const POSIXHTTPListener::Respond& respond, bool screened = false);
    bool screenHead(const std::string& head, bool secure, const POSIXHTTPListener::Respond& respond);
    std::optional<Bytes> refusal(const RequestParts& parts) const;
    void respondWithEvent(Bytes response, const std::optional<std::string>& origin, const std::string& method,
                          const std::string& path, const Reply& respond);
    bool hostAllowed(const std::string& head, bool secure) const;
    std::string bridgeHost() const {
        std::scoped_lock guard(settingsLock_);
        return bridgeHost_;
    }
    bool legacyMode() const { return allowsLegacyDesktopClient_ && allowsFileSystemRoutes_ && bool(authorize); }

    // Sessions.
    void pollSession(const std::string& path, const std::string& allowedOrigin, bool keep, const Reply& reply);
    void runBridgeJob(const std::string& allowedOrigin, const Job& job, const std::string& identifier);
    void completeBridgeSession(const std::string& identifier, Session session);
    void deliverSessionResult(const Session& session, const std::string& identifier, bool keep,
                              const std::string& allowedOrigin, const Reply& reply);
    void pruneReadySessions();

    // Certificate listing (on "kavro-server-work").
    std::string certificateListJSON();

    // PIN sessions, remote batches, PIN resolution and reader choice (on "kavro-server-work").
    std::uint64_t currentEpoch();
    std::optional<ResolvedPIN> lookUpPinSession(const std::optional<std::string>& key,
                                                const std::optional<std::string>& origin);
    void storePinSession(const JobContext& job, const ResolvedPIN& resolved, const std::string& cardSHA1);
    std::string remoteBatchID(const JobContext& job, const SigningService::CertificateSummary& certificate);
    ResolvedPIN resolveSigningPIN(const BridgeRequest& request, const std::optional<SecureString>& pagePIN);
    // A PIN session named by the job, else the PIN resolution.
    ResolvedPIN signingPIN(const JobContext& job, const std::optional<SecureString>& pagePIN);
    std::optional<std::string> chooseReader(const std::optional<std::string>& preferredSHA1, bool contactless,
                                            const BridgeRequest& request);

    // Stamp previews (on "kavro-server-work").
    std::optional<PDFStampPlacement> stampPlacement(const BridgeRequest& request, ByteView pdf, const std::string& key);

    // Card, contactless and remote signing (on "kavro-server-work").
    std::optional<RemoteCard> signingSource();
    BridgeRequest remoteRequest(const BridgeRequest& request, const RemoteCard& card) const;
    CardResult withBridgeCard(const std::optional<std::string>& reader, const std::optional<Bytes>& pageCertificate,
                              const CardBody& body);
    CardResult signPDFOnCard(CosmoXCard& card, const ResolvedPIN& resolved,
                             const std::optional<std::string>& expectedSHA1, ByteView pdf,
                             const std::optional<Bytes>& pageCertificate,
                             const std::optional<PDFStampPlacement>& placement,
                             const std::optional<std::string>& reader);
    CardResult signXAdESOnCard(CosmoXCard& card, const ResolvedPIN& resolved,
                               const std::optional<std::string>& expectedSHA1, const std::vector<XAdESInputFile>& files,
                               const XAdESChoice& choice, const std::optional<Bytes>& pageCertificate,
                               const std::optional<std::string>& reader);

    // The signing routes (on "kavro-server") and their workers (on "kavro-server-work").
    // Takes the whole request message whose body `body` is, so that its bytes go as soon as the
    // body is parsed.
    Bytes handleDataRoute(Bytes message, ByteView body, const std::optional<std::string>& origin,
                          const std::string& allowedOrigin, const std::string& ownOrigin,
                          const std::optional<std::string>& usePinSession);
    Bytes handlePDFRoute(ByteView body, const std::optional<std::string>& origin, const std::string& allowedOrigin,
                         const std::string& ownOrigin, const std::optional<std::string>& usePinSession);
    Bytes handleFileRoute(ByteView body, const std::optional<std::string>& origin, const std::string& allowedOrigin,
                          const std::string& ownOrigin, const std::optional<std::string>& usePinSession);
    void runDataJob(DataJob& job, const std::string& identifier, Session& session);
    void runDataXAdES(DataJob& job, const JobContext& context, Session& session, BridgeRequest& reported);
    void runPDFJob(PDFJob& job, const std::string& identifier, Session& session);
    void runFileJob(FileJob& job, const std::string& identifier, Session& session);

    // The verification routes (on "kavro-server"); their workers need nothing of the server.
    Bytes handlePDFVerifyRoute(ByteView body, const std::string& allowedOrigin, const std::string& ownOrigin);
    Bytes handleFileVerifyRoute(ByteView body, const std::string& allowedOrigin, const std::string& ownOrigin);

    const std::shared_ptr<Clock> clock_;
    const BridgeOriginPolicy policy_;
    const std::optional<Bytes> tlsP12_;
    const std::uint16_t httpPortSetting_;
    const std::uint16_t httpsPortSetting_;
    const bool allowsFileSystemRoutes_;
    const bool allowsLegacyDesktopClient_;
    const std::optional<std::vector<SigningService::CertificateSummary>> previewCertificates_;

    // Written by start and stop only (the host's thread); read by the router and the connections.
    bool isRunning_ = false;
    mutable std::mutex settingsLock_;  // guards bridgeHost_
    std::string bridgeHost_ = "127.0.0.1";
    std::atomic<std::uint16_t> boundHTTPPort_;
    std::atomic<std::uint16_t> boundHTTPSPort_;
    std::unique_ptr<POSIXHTTPListener> httpListener_;
    std::unique_ptr<POSIXHTTPListener> httpsListener_;

    // On "kavro-server" only.
    std::map<std::string, Session> sessions_;
    std::map<std::string, Clock::TimePoint> readySince_;
    std::map<std::string, std::vector<std::function<void(const Session&)>>> waiters_;

    // On "kavro-server-work" only.
    std::map<std::string, StampSession> stampSessions_;

    std::mutex pinLock_;  // guards pinSessions_, remoteBatches_, pinEpoch_; never held with stampStateLock_
    std::map<std::string, PinSession> pinSessions_;
    std::map<std::string, RemoteBatch> remoteBatches_;
    std::uint64_t pinEpoch_ = 0;  // raised by every stop
    std::mutex stampStateLock_;   // guards stampEpoch_
    long long stampEpoch_ = 0;

    // Last: their threads end before the state above goes.
    std::unique_ptr<SerialQueue> workQueue_;
    std::unique_ptr<SerialQueue> queue_;
};

// The request with certificateSHA1 (lower-case SHA-1) and certificateHolder (the subject's common
// name, if any) of the page's certificate; unchanged without one.
BridgeRequest applyPageCertificate(BridgeRequest request, const std::optional<Bytes>& certificate);
// An error's own text (what()), or "unknown error".
std::string defaultErrorText(const std::exception_ptr& error);
// The text a page gets for an error that ended a signing job.
std::string bridgeErrorText(const std::exception_ptr& error);
// The text as a JSON string's inside ("/" written "\/"); empty when it cannot be written.
std::string jsonEscaped(std::string_view text);
// "&", "<" and ">" as entities, in that order.
std::string xmlEscaped(std::string_view text);
// Every scalar below U+0020 or above U+007F as one space.
std::string headerSafeText(std::string_view text);

}  // namespace velmora
