// The server's life: construction, the TLS identity and its search, start, run and stop.
#include "bridge/VelmoraServer.hpp"

#include "bridge/BridgeSettings.hpp"
#include "core/VmLog.hpp"

#include "cpcsc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

namespace velmora {

namespace {

// Handed to each listener by makeListener, so the server's limit holds even if the listener's own
// default changes.
constexpr std::size_t kMaxRequestBytes = 64 * 1024 * 1024;
// Identity files are small; anything bigger is not one.
constexpr off_t kMaxIdentityBytes = 1024 * 1024;

// Returns null when the native layer cannot build a context from the bytes and the password;
// callers treat that as an unusable identity. A missing password goes in as an empty string. The
// shared pointer frees the context with c_tls_server_free once the last holder lets go, which can
// be a connection that outlives its listener.
std::shared_ptr<c_tls_server> tlsContext(ByteView p12, const std::optional<SecureString>& password) {
    SecureString secret = password ? *password : SecureString();
    c_tls_server* server = c_tls_server_new(p12.data(), p12.size(), secret.c_str());
    if (server == nullptr) return nullptr;
    return std::shared_ptr<c_tls_server>(server, c_tls_server_free);
}

// The whole file when it is a regular file of at most 1 MiB; nothing otherwise.
std::optional<Bytes> readIdentityFile(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
    // below then turns it away. O_NOCTTY keeps a terminal path from becoming the controlling
    // terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<Bytes> result;
    // The test is made on the open descriptor, not the path, so the file that was measured is the
    // file that is read. Exactly 1048576 bytes still passes.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxIdentityBytes) {
        Bytes bytes(static_cast<std::size_t>(info.st_size));
        std::size_t have = 0;
        bool failed = false;
        // read may return less than asked, so the loop goes on from `have`. An interrupted read is
        // retried, an error discards everything, and an early end keeps what arrived: with a size
        // of 3000, reads of 2000 and then 0 give a 2000-byte result. Bytes added after fstat are
        // not read.
        while (have < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = n < 0;
                break;
            }
            have += static_cast<std::size_t>(n);
        }
        if (!failed) {
            bytes.resize(have);
            result = std::move(bytes);
        }
    }
    ::close(fd);
    return result;
}

// The order is the priority, since defaultTLSP12 takes the first file it can read. Nothing is
// checked for existence here. The HOME path is added only when XDG_DATA_HOME is not set.
std::vector<std::string> identityCandidates() {
    std::vector<std::string> paths;
    if (const char* env = std::getenv("KAVRO_TLS_P12")) paths.emplace_back(env);
    paths.emplace_back("/Applications/Durnhal/Velmora/VelmoraData/Server/localhost.p12");
    if (const char* data = std::getenv("XDG_DATA_HOME"))
        paths.push_back(std::string(data) + "/velmora/localhost.p12");
    else if (const char* home = std::getenv("HOME"))
        paths.push_back(std::string(home) + "/.local/share/velmora/localhost.p12");
    // The program's own folder, from the kernel: argv[0] may be a bare name found on PATH.
    std::error_code error;
    // The error_code form does not throw, so a system without /proc/self/exe merely skips these
    // candidates.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && !program.empty()) {
        const std::filesystem::path folder = program.parent_path();
        const std::filesystem::path parent = folder.parent_path();
        // For a program at /opt/v/bin/tool this tries /opt/v/bin/share/... first and
        // /opt/v/share/... next, which covers both a flat folder and a bin/share layout.
        for (const auto& base : {folder, parent})
            for (const char* share : {"share/velmora/localhost.p12", "share/velmora-cli/localhost.p12"})
                paths.push_back((base / share).string());
    }
    for (const char* fixed : {"/app/share/velmora/localhost.p12", "/usr/local/share/velmora/localhost.p12",
                              "/usr/share/velmora/localhost.p12", "/usr/local/share/velmora-cli/localhost.p12",
                              "/usr/share/velmora-cli/localhost.p12"})
        paths.emplace_back(fixed);
    return paths;
}

// A password with a reported problem is named as such and not also as missing. The password itself
// is not written to the log here.
void logPasswordHint(const BridgeSettings::Password& password) {
    if (password.problem)
        VmLog::info("WARNING: " + *password.problem + " — it is not used");
    else if (!password.value)
        VmLog::info(
            "The TLS identity password is not set: build with -DVELMORA_TLS_P12_PASSWORD or set "
            "KAVRO_TLS_P12_PASSWORD");
}

}  // namespace

// The constructor is private, so the object is made with new here. It must be owned by a
// shared_ptr because makeListener and stop rely on weak_from_this.
std::shared_ptr<VelmoraServer> VelmoraServer::create(
    BridgeOriginPolicy policy, std::optional<Bytes> tlsP12, std::uint16_t httpPort, std::uint16_t httpsPort,
    bool allowsFileSystemRoutes, bool allowsLegacyDesktopClient,
    std::optional<std::vector<SigningService::CertificateSummary>> previewCertificates, std::shared_ptr<Clock> clock) {
    return std::shared_ptr<VelmoraServer>(new VelmoraServer(std::move(policy), std::move(tlsP12), httpPort, httpsPort,
                                                            allowsFileSystemRoutes, allowsLegacyDesktopClient,
                                                            std::move(previewCertificates), std::move(clock)));
}

// A null clock falls back to the system clock. The bound ports start as the configured ones, so
// ownOrigin and the port getters have a value before any listener exists.
VelmoraServer::VelmoraServer(BridgeOriginPolicy policy, std::optional<Bytes> tlsP12, std::uint16_t httpPort,
                             std::uint16_t httpsPort, bool allowsFileSystemRoutes, bool allowsLegacyDesktopClient,
                             std::optional<std::vector<SigningService::CertificateSummary>> previewCertificates,
                             std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : Clock::system()),
      policy_(std::move(policy)),
      tlsP12_(std::move(tlsP12)),
      httpPortSetting_(httpPort),
      httpsPortSetting_(httpsPort),
      allowsFileSystemRoutes_(allowsFileSystemRoutes),
      allowsLegacyDesktopClient_(allowsLegacyDesktopClient),
      previewCertificates_(std::move(previewCertificates)),
      boundHTTPPort_(httpPort),
      boundHTTPSPort_(httpsPort),
      workQueue_(std::make_unique<SerialQueue>("kavro-server-work")),
      queue_(std::make_unique<SerialQueue>("kavro-server")) {}

// By now weak references to the server no longer lock, so a connection still open finds no server
// and its request is dropped unanswered.
VelmoraServer::~VelmoraServer() {
    if (httpListener_) httpListener_->stop();
    if (httpsListener_) httpsListener_->stop();
    // The last reference may be dropped by work on one of the server's own queues; such a queue is
    // ended from another thread, after that work has returned.
    for (auto* queue : {&queue_, &workQueue_}) {
        // Moving the queue out leaves the member null, so the later destruction of the members
        // skips it. A queue that is not current stays in place and ends with the other members.
        if (*queue && (*queue)->isCurrent()) std::thread([q = std::move(*queue)]() mutable { q.reset(); }).detach();
    }
}

// Being readable is the only test here; whether the bytes open as an identity is decided by
// validateTLSP12 or at start.
std::optional<Bytes> VelmoraServer::defaultTLSP12() {
    for (const auto& path : identityCandidates())
        if (auto bytes = readIdentityFile(path)) return bytes;
    return std::nullopt;
}

void VelmoraServer::validateTLSP12(ByteView p12) {
    if (!tlsContext(p12, BridgeSettings::identityPassword().value))
        throw TLSIdentityError(TLSIdentityError::Kind::invalid);
}

// Rethrowing is how the type behind an exception_ptr is reached. A null pointer or any other
// exception gives false.
bool VelmoraServer::isAddressInUse(const std::exception_ptr& error) noexcept {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return e.code() == std::errc::address_in_use;
    } catch (...) {}
    return false;
}

std::string VelmoraServer::ownOrigin(bool secure) const {
    return std::string(secure ? "https://" : "http://") + bridgeHost() + ":" +
           std::to_string(secure ? boundHTTPSPort_.load() : boundHTTPPort_.load());
}

// The check comes before the assignment, so a rejected name leaves the previous host in place. An
// empty setting means 127.0.0.1.
void VelmoraServer::checkSettings() {
    const BridgeSettings::Setting host = BridgeSettings::portalHost();
    if (!host.value.empty() && !BridgeSettings::isPlainDNSName(host.value))
        throw SettingError(host.name + " is not a plain DNS name: \"" + host.value + "\"");
    std::scoped_lock guard(settingsLock_);
    bridgeHost_ = host.value.empty() ? "127.0.0.1" : host.value;
}

// Settings and a required identity are checked before any socket is opened, so those failures need
// no cleanup.
void VelmoraServer::start(bool requireHTTPS) {
    if (isRunning_) return;
    checkSettings();
    if (requireHTTPS) {
        if (!tlsP12_) throw TLSIdentityError(TLSIdentityError::Kind::missing);
        if (!tlsContext(*tlsP12_, BridgeSettings::identityPassword().value))
            throw TLSIdentityError(TLSIdentityError::Kind::invalid);
    }
    try {
        startListeners(requireHTTPS);
    } catch (...) {
        // HTTP may already be listening when a required HTTPS listener fails; stop closes it
        // before the error goes on to the caller.
        stop();
        throw;
    }
    isRunning_ = true;
}

void VelmoraServer::run() {
    if (!isRunning_) {
        try {
            checkSettings();
            startListeners(false);
        } catch (...) {
            stop();
            throw;
        }
        isRunning_ = true;
    }
    VmLog::info("Ctrl+C to stop. Card operations will be performed on demand.");
    // pause returns after each handled signal, so the loop puts the thread back to sleep.
    for (;;) ::pause();
}

// The callbacks hold the server weakly because accepted connections outlive their listener and
// must not keep the server alive. With the server gone, the screen declines the connection and the
// handler drops `respond`, which closes it without an answer.
std::unique_ptr<POSIXHTTPListener> VelmoraServer::makeListener(std::uint16_t port, std::shared_ptr<c_tls_server> tls,
                                                               bool secure) {
    std::weak_ptr<VelmoraServer> weak = weak_from_this();
    auto handler = [weak, secure](Bytes request, POSIXHTTPListener::Respond respond) {
        if (auto self = weak.lock()) self->handleRequest(std::move(request), secure, std::move(respond));
    };
    auto screen = [weak, secure](const std::string& head, const POSIXHTTPListener::Respond& respond) {
        auto self = weak.lock();
        return self && self->screenHead(head, secure, respond);
    };
    POSIXHTTPListener::Limits limits;
    limits.maxRequestBytes = kMaxRequestBytes;
    return std::make_unique<POSIXHTTPListener>(port, std::move(tls), handler, screen, limits, clock_);
}

// An HTTP failure is always thrown. An HTTPS failure is thrown only when HTTPS is required;
// otherwise it is logged and HTTP keeps running.
void VelmoraServer::startListeners(bool requireHTTPS) {
    try {
        httpListener_ = makeListener(httpPortSetting_, nullptr, false);
    } catch (...) {
        const auto error = std::current_exception();
        VmLog::info("[ERR] listener :" + std::to_string(httpPortSetting_) + " failed: " + defaultErrorText(error));
        if (onListenerError) onListenerError(httpPortSetting_, error);
        throw;
    }
    // With a configured port of 0 this replaces the 0 with the port really bound, which ownOrigin
    // needs.
    boundHTTPPort_ = httpListener_->port();
    VmLog::info("Velmora server replica (http) on http://127.0.0.1:" + std::to_string(boundHTTPPort_.load()));

    // Reached only when HTTPS is optional, since start has already refused a required HTTPS
    // without an identity.
    if (!tlsP12_) {
        VmLog::info("WARNING: localhost.p12 not found — https listener disabled");
        return;
    }
    const BridgeSettings::Password password = BridgeSettings::identityPassword();
    std::shared_ptr<c_tls_server> context = tlsContext(*tlsP12_, password.value);
    if (!context) {
        VmLog::info("WARNING: could not load the TLS identity — https listener disabled");
        logPasswordHint(password);
        if (requireHTTPS) throw TLSIdentityError(TLSIdentityError::Kind::invalid);
        return;
    }
    try {
        httpsListener_ = makeListener(httpsPortSetting_, std::move(context), true);
    } catch (...) {
        const auto error = std::current_exception();
        VmLog::info("[ERR] listener :" + std::to_string(httpsPortSetting_) + " failed: " + defaultErrorText(error));
        if (onListenerError) onListenerError(httpsPortSetting_, error);
        if (requireHTTPS) throw;
        return;
    }
    boundHTTPSPort_ = httpsListener_->port();
    VmLog::info("Velmora server replica (https) on https://" + bridgeHost() + ":" +
                std::to_string(boundHTTPSPort_.load()));
}

// Works on a server that never started or only half started, because missing listeners are
// skipped. The listeners go first, so no new connection is accepted while the state is cleared.
void VelmoraServer::stop() {
    for (auto* listener : {&httpListener_, &httpsListener_}) {
        if (*listener) (*listener)->stop();
        listener->reset();
    }
    {
        std::scoped_lock guard(pinLock_);
        pinSessions_.clear();
        remoteBatches_.clear();
        // Raised under the same lock as the clearing, so a job cannot see emptied maps together
        // with the old epoch.
        ++pinEpoch_;
    }
    {
        std::scoped_lock guard(stampStateLock_);
        ++stampEpoch_;
    }
    std::weak_ptr<VelmoraServer> weak = weak_from_this();
    // stampSessions_ has no lock and belongs to the work queue, so it is cleared there, possibly
    // after stop has returned. The weak reference keeps the queued task from prolonging the
    // server's life, though its brief lock may turn out to be the last reference; the destructor
    // handles that case.
    workQueue_->async([weak] {
        if (auto self = weak.lock()) self->stampSessions_.clear();
    });
    isRunning_ = false;
}

}  // namespace velmora
