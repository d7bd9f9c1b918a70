/*
 * Checks the record kept for a paired phone or computer: its identity, the JSON it is stored as,
 * and how that JSON is read back. The writing tests compare exact text, so field order and time
 * format are fixed as well as the values. The reading tests start from one good record and change
 * a single field at a time, and compare the full message of the error, which names the field at
 * fault. The JSON type keeps insertion order, which the exact comparison depends on.
 */
#include "phone/PhoneSignerPeer.hpp"

#include "VelmoraKit/phone/PhonePeers.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace std::chrono;
using json = nlohmann::ordered_json;

namespace {

const Bytes key = bytesFromHex("031F140146BFB1B251F84F4DDBE0D4CDCFD77AFD984A9520E35794021F8312BB9E");

// 2026-03-01T09:30:00.250Z
const system_clock::time_point pairedAt = system_clock::time_point(seconds(1772357400)) + milliseconds(250);

// Catches CodingError alone, so any other exception escapes and fails the test. "(read)" means the
// record was accepted.
std::string errorOf(const json& stored) {
    try {
        (void)PhoneSignerPeer::fromStoredForm(stored);
    } catch (const PhoneSignerPeer::CodingError& e) {
        return e.what();
    }
    return "(read)";
}

}  // namespace

// The id is the padded standard base64 of the key, 33 bytes giving 44 characters. Name, time and
// certificate have no part in it.
TEST(PhoneSignerPeer, IdentityIsTheKey) {
    const PhoneSignerPeer peer{key, "Telefon", pairedAt, std::nullopt};
    EXPECT_EQ(peer.id(), "Ax8UAUa/sbJR+E9N2+DUzc/Xev2YSpUg41eUAh+DErue");
    EXPECT_EQ(peer.id().size(), 44u);
    EXPECT_EQ(PhoneSignerPeer({key, "other", {}, Bytes{1}}).id(), peer.id());
    // The id is plain encoding with no check of the key's length: two bytes give three characters
    // and one "=".
    EXPECT_EQ(PhoneSignerPeer({Bytes{1, 2}, "", {}, {}}).id(), "AQI=");
}

TEST(PhoneSignerPeer, StoredForm) {
    const PhoneSignerPeer bare{key, "Telefonul Anei \u0103", pairedAt, std::nullopt};
    // Without a certificate the field is left out altogether, not written as null.
    EXPECT_EQ(
        bare.storedForm().dump(),
        R"({"key":"Ax8UAUa/sbJR+E9N2+DUzc/Xev2YSpUg41eUAh+DErue","name":"Telefonul Anei ă","pairedAt":"2026-03-01T09:30:00.250Z"})");
    // 999 microseconds on top of 250 milliseconds must still print as .250, so the time is cut and
    // not rounded to .251.
    const PhoneSignerPeer withCertificate{key, "T", pairedAt + microseconds(999), Bytes{0x30, 0x03, 0x02, 0x01, 0x05}};
    EXPECT_EQ(
        withCertificate.storedForm().dump(),
        R"({"key":"Ax8UAUa/sbJR+E9N2+DUzc/Xev2YSpUg41eUAh+DErue","name":"T","pairedAt":"2026-03-01T09:30:00.250Z","certificate":"MAMCAQU="})");
    EXPECT_EQ(PhoneSignerPeer::fromStoredForm(bare.storedForm()), bare);
    // Milliseconds are what the form keeps.
    EXPECT_EQ(PhoneSignerPeer::fromStoredForm(withCertificate.storedForm()).pairedAt, pairedAt);

    // A list of peers through nlohmann's conversions.
    const std::vector<PhoneSignerPeer> peers{bare, {key, "T", pairedAt, Bytes{1}}};
    const json list = peers;
    EXPECT_EQ(list.get<std::vector<PhoneSignerPeer>>(), peers);
    // One millisecond before the epoch must round downwards in seconds. Cutting towards zero would
    // give second 0 with a negative fraction.
    EXPECT_EQ(PhoneSignerPeer({key, "x", system_clock::time_point(milliseconds(-1)), {}}).storedForm()["pairedAt"],
              "1969-12-31T23:59:59.999Z");
}

TEST(PhoneSignerPeer, ReadingTheStoredForm) {
    const json good = PhoneSignerPeer{key, "T", pairedAt, std::nullopt}.storedForm();
    // Works on a copy of `good`, so each case differs from a valid record in one field and the
    // error can only come from that field.
    auto changed = [&](const char* field, json value) {
        json j = good;
        j[field] = std::move(value);
        return j;
    };
    // A null certificate reads as none, whereas a null key further down counts as missing and is
    // an error.
    EXPECT_EQ(PhoneSignerPeer::fromStoredForm(changed("certificate", nullptr)).certificate, std::nullopt);
    // Lower-case "t" and "z" are accepted, ".25" means 250 milliseconds, and offsets are
    // subtracted: 11:30 at +02:00 and 09:00 at -00:30 are both 09:30 UTC. The last row, on a leap
    // day, needs a system_clock that counts nanoseconds.
    const std::pair<std::string, system_clock::time_point> times[] = {
        {"2026-03-01T09:30:00.250Z", pairedAt},
        {"2026-03-01t09:30:00.25z", pairedAt},
        {"2026-03-01T11:30:00.250+02:00", pairedAt},
        {"2026-03-01T09:00:00.250-00:30", pairedAt},
        {"2026-03-01T09:30:00Z", pairedAt - milliseconds(250)},
        {"2024-02-29T00:00:00.000000001Z", system_clock::time_point(seconds(1709164800)) + nanoseconds(1)},
    };
    for (const auto& [text, time] : times)
        EXPECT_EQ(PhoneSignerPeer::fromStoredForm(changed("pairedAt", text)).pairedAt, time) << text;

    // With all fields missing, the key is the one reported.
    EXPECT_EQ(errorOf(json::object()), "The stored phone record has no \"key\".");
    json noName = good;
    noName.erase("name");
    EXPECT_EQ(errorOf(noName), "The stored phone record has no \"name\".");
    json noDate = good;
    noDate.erase("pairedAt");
    EXPECT_EQ(errorOf(noDate), "The stored phone record has no \"pairedAt\".");
    EXPECT_EQ(errorOf(changed("key", nullptr)), "The stored phone record has no \"key\".");
    EXPECT_EQ(errorOf(json::array()), "The stored phone record is not a JSON object.");
    // A space inside the text, missing padding and values that are not strings all give the same
    // message.
    for (const json& bad : {json("Ax8U AUa="), json("Ax8"), json(12), json::array()})
        EXPECT_EQ(errorOf(changed("key", bad)), "The stored phone record holds no base64 bytes in \"key\".");
    EXPECT_EQ(errorOf(changed("certificate", "%%")),
              "The stored phone record holds no base64 bytes in \"certificate\".");
    EXPECT_EQ(errorOf(changed("name", 5)), "The stored phone record holds no text in \"name\".");
    // Refused in turn: a space for the "T", a leap day in a common year, month 13, hour 24, no
    // zone, a point without digits, an offset without its colon, trailing text, and a number.
    for (const json& bad : {json("2026-03-01 09:30:00Z"), json("2026-02-29T00:00:00Z"), json("2026-13-01T00:00:00Z"),
                            json("2026-03-01T24:00:00Z"), json("2026-03-01T09:30:00"), json("2026-03-01T09:30:00.Z"),
                            json("2026-03-01T09:30:00+0200"), json("2026-03-01T09:30:00Zjunk"), json(1772357400)})
        EXPECT_EQ(errorOf(changed("pairedAt", bad)),
                  "The stored phone record holds no RFC 3339 date and time in \"pairedAt\".")
            << bad;
}
