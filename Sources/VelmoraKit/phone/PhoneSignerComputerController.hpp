// The computer side of the phone signer for a graphical front end: owns the radio scanner, keeps the
// paired phones, reconnects to one whenever it comes into range and the front end wants it, holds the
// live session, remembers the certificate the phone announces, pairs new phones from a QR code, and
// publishes its state for the front end's screens. It has no lock: every call and every callback runs
// on the front end's home executor, and work from other threads (scanner callbacks, sessions,
// reconnection, pairing, the pairing timer) reaches it only by hopping there, holding it weakly.
#pragma once

#include "core/Clock.hpp"
#include "core/Task.hpp"
#include "phone/PhoneSignerComputerPairing.hpp"
#include "phone/PhoneSignerComputerSession.hpp"
#include "phone/PhoneSignerPeer.hpp"
#include "phone/PhoneSignerScanning.hpp"
#include "phone/PhoneSignerStage.hpp"
#include "signing/SigningService.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

class PhoneSignerComputerController : public std::enable_shared_from_this<PhoneSignerComputerController> {
public:
    // `searching` while scanning with the radio usable or not yet known; the last three while
    // scanning is wanted but the radio is off, denied or missing.
    enum class Connection { off, searching, connected, bluetoothOff, bluetoothDenied, unsupported };

    // The pairing shown to the user.
    struct Pairing {
        struct Code {
            std::string phone;
            std::string code;
            std::optional<int> attemptsLeft;  // once the phone reports one
            bool operator==(const Code&) const = default;
        };
        struct Connected {
            std::string name;
            bool operator==(const Connected&) const = default;
        };
        struct Waiting {
            bool operator==(const Waiting&) const = default;
        };
        struct Expired {
            bool operator==(const Expired&) const = default;
        };
        struct Failed {
            bool operator==(const Failed&) const = default;
        };
        using Stage = std::variant<Code, Connected, Waiting, Expired, Failed>;

        std::optional<std::string> url;  // none when the pairing did not start
        Stage stage;
        bool operator==(const Pairing&) const = default;
    };

    // Runs a unit of work on the home context, in order. Work it drops (a stopped executor) is
    // treated like work for a controller that is gone. The controller's tasks keep a copy and may
    // call it after the controller is gone, until the links they carry have ended.
    using Home = std::function<void(std::function<void()>)>;
    using MakeCentral = std::function<std::shared_ptr<PhoneSignerScanning>()>;

    // No scanner is made yet. `pairingLifetime` is a finite number of seconds from 0 to below
    // 1.8e10. Sessions' time limits and the pairing timer run on `clock`.
    static std::shared_ptr<PhoneSignerComputerController> make(std::shared_ptr<PhoneSignerPeerStoring> store,
                                                               MakeCentral makeCentral, std::string computerName,
                                                               double pairingLifetime, Home home,
                                                               std::shared_ptr<Clock> clock = Clock::system());
    PhoneSignerComputerController(const PhoneSignerComputerController&) = delete;
    PhoneSignerComputerController& operator=(const PhoneSignerComputerController&) = delete;
    ~PhoneSignerComputerController();

    // Paired phones, most recently connected first.
    const std::vector<PhoneSignerPeer>& phones() const noexcept { return phones_; }
    Connection connection() const noexcept { return connection_; }
    // The signing certificate of the current or last phone.
    const std::optional<SigningService::CertificateSummary>& certificate() const noexcept { return certificate_; }
    // Progress of the signing request in hand, as the front end reported it.
    const std::optional<PhoneSignerStage>& stage() const noexcept { return stage_; }
    const std::optional<Pairing>& pairing() const noexcept { return pairing_; }
    // Called on home after every change of the state above.
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    std::optional<PhoneSignerPeer> phone() const;
    bool canSign() const noexcept { return connection_ == Connection::connected && certificate_.has_value(); }
    std::shared_ptr<PhoneSignerComputerSession> liveSession() const;

    void setWanted(bool wanted);
    void report(std::optional<PhoneSignerStage> stage);
    void forget(const PhoneSignerPeer& phone);
    // Starts a new pairing, replacing a running one (and closing a live session).
    void beginPairing();
    void endPairing();

    // How long a device is left alone after every stored phone has rejected this computer, after a
    // pairing attempt failed before a code was shown, and at most after failed reconnections.
    static constexpr double rejectedBackOff = 300;
    static constexpr double pairingBackOff = 3;
    static constexpr double longestBackOff = 120;

private:
    struct Private {};
    class Hop;

public:
    PhoneSignerComputerController(Private, std::shared_ptr<PhoneSignerPeerStoring> store, MakeCentral makeCentral,
                                  std::string computerName, double pairingLifetime, Home home,
                                  std::shared_ptr<Clock> clock);

private:
    Hop hop();
    void refresh();
    void changed();
    Connection fromRadio() const noexcept;
    void radioStep(PhoneSignerRadio radio);
    void connectionStep(std::shared_ptr<PhoneSignerCarrierLink> link, const std::string& device);
    std::vector<PhoneSignerPeer> reconnectionOrder(const std::string& device) const;
    void reconnectionResult(std::shared_ptr<PhoneSignerComputerSession> session,
                            std::shared_ptr<PhoneSignerCarrierLink> link, const std::string& device,
                            const std::vector<Bytes>& rejectedBy, bool otherFailure);
    void adopt(std::shared_ptr<PhoneSignerComputerSession> session, const std::string& device);
    void remember(const std::optional<Bytes>& certificate, const PhoneSignerComputerSession& session);
    void sessionEnded(const std::shared_ptr<PhoneSignerComputerSession>& session);
    bool isStored(const Bytes& key) const;

    void resetPairing();
    void expiryStep(std::uint64_t round);
    void pairingAttempt(std::shared_ptr<PhoneSignerCarrierLink> link, const std::string& device);
    void showCode(std::uint64_t round, const PhoneSignerPairingPrompt& prompt);
    void pairingResult(std::shared_ptr<PhoneSignerComputerSession> session,
                       std::shared_ptr<PhoneSignerCarrierLink> link, std::uint64_t round, const std::string& device);

    std::vector<PhoneSignerPeer> phones_;
    Connection connection_ = Connection::off;
    std::optional<SigningService::CertificateSummary> certificate_;
    std::optional<PhoneSignerStage> stage_;
    std::optional<Pairing> pairing_;
    std::function<void()> onChange_;

    const std::shared_ptr<PhoneSignerPeerStoring> store_;
    const MakeCentral makeCentral_;
    const std::string computerName_;
    const double pairingLifetime_;
    const Home home_;
    const std::shared_ptr<Clock> clock_;

    std::shared_ptr<PhoneSignerScanning> central_;
    std::shared_ptr<PhoneSignerComputerSession> session_;
    std::shared_ptr<const PhoneSignerComputerPairing> handshake_;
    bool wanted_ = false;
    bool connecting_ = false;
    PhoneSignerRadio radio_ = PhoneSignerRadio::unknown;
    Task expiry_;
    std::uint64_t pairingRound_ = 0;
    std::shared_ptr<PhoneSignerCarrierLink> pairingLink_;
    // Per device: failed reconnections since its last success; the phone last adopted from it, tried
    // first; the stored phones that rejected it since its last success (a phone that does not know
    // this computer refuses and closes the link, so each link reaches one phone).
    std::map<std::string, int> misses_;
    std::map<std::string, Bytes> lastAdopted_;
    std::map<std::string, std::vector<Bytes>> rejected_;
};

}  // namespace velmora
