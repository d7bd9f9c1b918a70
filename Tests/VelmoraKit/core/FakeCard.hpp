// A card double for the card application's tests: answers the authentication sequence with the
// card-protocol cross-check vectors, then wraps scripted answers with its own copy of the session.
#pragma once

#include "core/AES.hpp"
#include "core/CardTransport.hpp"
#include "core/SecureChannel.hpp"

#include "Support/TestSupport.hpp"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// Queues bytes that the test program's host randomness hands out first (RND.IFD, K.IFD).
void scriptRandom(const std::string& hexBytes);

// The card-protocol cross-check vectors.
inline const char* const kMaster = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
inline const char* const kHostSerial = "0102030405060708";
inline const char* const kEFD003 = "AABB101112131415161718191A1B1C1D1E1F";
inline const char* const kSeed = "202122232425262728292A2B2C2D2E2F";
inline const char* const kRndICC = "303132333435363738393A3B3C3D3E3F";
inline const char* const kRndIFD = "404142434445464748494A4B4C4D4E4F";
inline const char* const kKIFD = "505152535455565758595A5B5C5D5E5F606162636465666768696A6B6C6D6E6F";
inline const char* const kHostCryptogram =
    "22B0AABCDA06110F1880017E7345F50785924595AB030E5A0DDD9A04FDD48403FC4D55AC67B90443C591810CC0D20718219D916628F80F0B1F"
    "DD03DCE064F6CDC5C5A264B25934EBDC4C1AB834C1A622";
inline const char* const kHostMAC = "B5521E3A980AF5D5B422A34610714779";
inline const char* const kCardCryptogram =
    "3CE369B628A817CAF0060D5C7790BD26EEE00D1EE85C780B6A02532792A315805CDC9A0D47FBB3B1CB6E7132385054F42A624383D5ACB20D"
    "190CD6CC0D2CE86F93D2B5236121E34BB5D569FD440A435B";
inline const char* const kCardMAC = "0F3166878D8F114B10041A1E7DAB3B27";
inline const char* const kSessENC = "9C2D504DF8E5FAD626DC6765793B040E1DAD1C505B6E2B3FAA84D1B2A4A8AB72";
inline const char* const kSessMAC = "30B13FB4C41BD88052BDFC0081D66407F5192B08D6E997BA7CAE9AAFB48048FB";
inline const char* const kSSC0 = "38393A3B3C3D3E3F48494A4B4C4D4E4F";

// A card double: answers the authentication sequence with the vectors' values, then wraps scripted
// answers with its own copy of the session, so that the host's counter handling is exercised.
class FakeCard : public CardTransport {
public:
    struct Answer {
        SecureBytes data;         // wiped, so a test can watch released memory for the plaintext
        Bytes status;             // inside DO'99 (protected) or the raw status (unprotected)
        bool bareStatus = false;  // answer with the status word only, unprotected
    };

    std::vector<Bytes> commands;
    std::deque<Bytes> plainAnswers;  // raw answers for the plain phase
    std::deque<Answer> secureAnswers;
    std::optional<SecureChannel> session;
    bool disconnected = false;

    FakeCard() { scriptAuthentication(); }

    void scriptAuthentication(const std::string& efD003 = kEFD003) {
        for (const std::string& a : {std::string("9000"), std::string("9000"), std::string("9000"), efD003 + "9000",
                                     std::string("9000"), std::string(kSeed) + "9000", std::string("9000"),
                                     std::string(kRndICC) + "9000", std::string(kCardCryptogram) + kCardMAC + "9000"})
            plainAnswers.push_back(unhex(a));
        session = SecureChannel::make(toSecure(unhex(kSessENC)), toSecure(unhex(kSessMAC)), unhex(kSSC0));
    }

    std::string readerName() const override { return "Fake reader"; }
    void disconnect() noexcept override { disconnected = true; }

    Bytes transmit(ByteView apdu) override {
        commands.emplace_back(apdu.begin(), apdu.end());
        if (!plainAnswers.empty()) {
            Bytes a = plainAnswers.front();
            plainAnswers.pop_front();
            return a;
        }
        if (secureAnswers.empty()) return unhex("6D00");
        Answer a = secureAnswers.front();
        secureAnswers.pop_front();
        session->incrementSSC();  // the command's counter value
        if (a.bareStatus) {
            session->incrementSSC();
            return a.status;
        }
        return wrap(a.data, a.status);
    }

    Bytes wrap(ByteView plain, const Bytes& status) {
        const Bytes counter = session->incrementSSC();
        Bytes body;
        if (!plain.empty()) {
            SecureBytes p(plain.begin(), plain.end());
            p.push_back(0x80);
            while (p.size() % 16) p.push_back(0);
            Bytes value{0x01};
            append(value, session->aesENC.cbcEncrypt(p, session->aesENC.encryptBlock(counter)));
            body = SecureChannel::encodeTLV(0x87, value);
        }
        append(body, SecureChannel::encodeTLV(0x99, status));
        Bytes macInput = counter;
        append(macInput, body);
        macInput.push_back(0x80);
        while (macInput.size() % 16) macInput.push_back(0);
        Bytes mac = AES::cmac(session->sessMAC, macInput);
        mac.resize(8);
        append(body, SecureChannel::encodeTLV(0x8E, mac));
        append(body, unhex("9000"));
        return body;
    }

    void ok(ByteView data = {}) { secureAnswers.push_back({toSecure(data), unhex("9000")}); }
    void status(const char* sw) { secureAnswers.push_back({{}, unhex(sw)}); }
    void bare(const char* sw) { secureAnswers.push_back({{}, unhex(sw), true}); }
};

// Scripts the vectors' RND.IFD and K.IFD for the next authentication.
inline void scriptVectorRandom() { scriptRandom(std::string(kRndIFD) + kKIFD); }

}  // namespace velmora::test
