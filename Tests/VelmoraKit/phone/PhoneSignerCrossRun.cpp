// Cross-runs with the Python reference of the wire core (Tests/Fixtures/phone, transcript format in
// its README), both ways: its transcripts replayed here through the draw seam (our phone answers
// its offer, our computer finishes with its answer, our ends open every record it sealed and seal
// the same records), and transcripts of our random runs checked by its `check` command.
#include "core/Base64.hpp"
#include "phone/PhoneSigner.hpp"
#include "phone/PhoneSignerChannel.hpp"
#include "phone/PhoneSignerComputerHandshake.hpp"
#include "phone/PhoneSignerComputerPairing.hpp"
#include "phone/PhoneSignerKeySchedule.hpp"
#include "phone/PhoneSignerPhoneHandshake.hpp"
#include "phone/PhoneSignerRecordStream.hpp"

#include "Support/TestSupport.hpp"
#include "VelmoraKit/phone/PhonePeers.hpp"
#include "VelmoraKit/phone/ScriptedDraws.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

using namespace velmora;
using namespace velmora::test;
using json = nlohmann::json;
using Message = PhoneSignerMessage;
using detail::PhoneSignerDraw;

namespace {

// Script path built from the fixtures directory the build defines. The first test runs it with
// "transcript", the second with "check".
const std::string phoneref = std::string(VELMORA_FIXTURES_DIR) + "/phone/phoneref.py";

// std::toupper is undefined for a negative char, hence the cast through unsigned char before each
// call. Comparisons pass just the transcript's hex through this, so hx has to give upper-case
// digits for equal bytes to compare equal.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string hx(ByteView b) { return hexString(b); }
Bytes bytesAt(const json& v) { return unhex(v.get<std::string>()); }
// Treats a null member like a missing one, so a transcript may write an absent optional either
// way. The contains test comes first because at() throws on a missing key.
bool has(const json& object, const char* key) { return object.contains(key) && !object.at(key).is_null(); }

// ---- Message descriptions ---------------------------------------------------------------------

// As a caller builds it: names as given, a sign request through its cleaning initialiser. Nothing for
// a stage or failure code outside our enumerations: a message our types cannot hold.
std::optional<Message> messageFrom(const json& d) {
    // Members are read with at(), so a description that lacks a required one throws and fails the
    // test instead of giving a half-filled message. Optional members go through has() first and
    // become nullopt.
    const std::string c = d.at("case");
    if (c == "hello") return Message::hello(d.at("name"), d.at("version").get<std::int64_t>());
    // An absent or null certificate becomes nullopt, while an empty string still counts as a
    // present certificate of no bytes. The two are different messages and must stay apart here.
    if (c == "identity")
        return Message::identity(has(d, "certificate") ? std::optional(bytesAt(d["certificate"])) : std::nullopt,
                                 d.at("name"));
    if (c == "pair") return Message::pair(d.at("name"));
    if (c == "pairingCode") return Message::pairingCode(d.at("code"));
    if (c == "paired")
        return Message::paired(has(d, "nonce") ? std::optional(toSecure(bytesAt(d["nonce"]))) : std::nullopt);
    if (c == "sign")
        return Message::sign(PhoneSignerSignRequest(
            d.at("id"), d.at("batch"), d.at("index").get<std::int64_t>(),
            d.at("documents").get<std::vector<std::string>>(),
            has(d, "origin") ? std::optional<std::string>(d["origin"].get<std::string>()) : std::nullopt,
            d.at("certificateSHA256").get<std::string>(), bytesAt(d.at("digestInfo"))));
    // The stage is looked up by its text, and a text without a match gives nullopt rather than an
    // exception. replayRecords and replaySamples count that case in unbuildable and carry on; the
    // failure code below works the same way.
    if (c == "progress") {
        const auto stage = phoneSignerStageFromRawValue(d.at("stage").get<std::string>());
        if (!stage) return std::nullopt;
        return Message::progress(d.at("id"), *stage);
    }
    if (c == "signature")
        return Message::signature(d.at("id"), bytesAt(d.at("signature")), bytesAt(d.at("certificate")));
    if (c == "failure") {
        const auto code = phoneSignerFailureCodeFromRawValue(d.at("code").get<std::string>());
        if (!code) return std::nullopt;
        return Message::failure(
            d.at("id"), PhoneSignerFailure(*code, has(d, "attemptsLeft") ? std::optional(d["attemptsLeft"].get<int>())
                                                                         : std::nullopt));
    }
    if (c == "cancel") return Message::cancel(d.at("id"));
    // An unknown case is an error in the transcript, not a message our types lack, so it throws.
    // Returning nullopt would let the callers count it as unbuildable and pass.
    throw std::invalid_argument("unknown case " + c);
}

// Joins the lambdas given to std::visit into one callable by inheriting from each. The using
// declaration brings their call operators into one overload set; without it the call would be
// ambiguous between the bases. A variant alternative that no lambda accepts stops the build, so a
// new message kind cannot be forgotten in describe.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduction guide that lets Overloaded{...} take its base types from the lambdas passed in, whose
// types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The reverse of messageFrom: the same member names, with bytes as hex through hx. An optional
// that is not set is left out rather than written as null, which is the form normalised brings the
// other side to, so the two can be compared directly.
json describe(const Message& m) {
    json d;
    std::visit(Overloaded{
                   [&](const Message::Hello& v) {
                       d = {{"case", "hello"}, {"name", v.name}, {"version", v.version}};
                   },
                   [&](const Message::Identity& v) {
                       d = {{"case", "identity"}, {"name", v.name}};
                       if (v.certificate) d["certificate"] = hx(*v.certificate);
                   },
                   [&](const Message::Pair& v) {
                       d = {{"case", "pair"}, {"name", v.name}};
                   },
                   [&](const Message::PairingCode& v) {
                       d = {{"case", "pairingCode"}, {"code", v.code}};
                   },
                   [&](const Message::Paired& v) {
                       d = {{"case", "paired"}};
                       if (v.nonce) d["nonce"] = hx(*v.nonce);
                   },
                   [&](const Message::Sign& v) {
                       const auto& r = v.request;
                       d = {{"case", "sign"},
                            {"id", r.id},
                            {"batch", r.batch},
                            {"index", r.index},
                            {"documents", r.documents},
                            {"certificateSHA256", r.certificateSHA256},
                            {"digestInfo", hx(r.digestInfo)}};
                       // Left out when not set, so a request without an origin differs from one
                       // whose origin is an empty string.
                       if (r.origin) d["origin"] = *r.origin;
                   },
                   [&](const Message::Progress& v) {
                       d = {{"case", "progress"}, {"id", v.id}, {"stage", std::string(rawValue(v.stage))}};
                   },
                   [&](const Message::Signature& v) {
                       d = {{"case", "signature"},
                            {"id", v.id},
                            {"signature", hx(v.signature)},
                            {"certificate", hx(v.certificate)}};
                   },
                   [&](const Message::Failure& v) {
                       d = {{"case", "failure"}, {"id", v.id}, {"code", std::string(rawValue(v.failure.code))}};
                       if (v.failure.attemptsLeft) d["attemptsLeft"] = *v.failure.attemptsLeft;
                   },
                   [&](const Message::Cancel& v) {
                       d = {{"case", "cancel"}, {"id", v.id}};
                   },
               },
               m.value);
    return d;
}

// A description with its byte members in upper case and null members left out, for comparing.
json normalised(const json& d) {
    // Anything that is not an object passes unchanged. A refused pairing offer relies on this: it
    // is null on both sides and has to compare equal.
    if (!d.is_object()) return d;
    json out = json::object();
    for (const auto& [k, v] : d.items()) {
        if (v.is_null()) continue;
        // Picks the hex members by key, since a JSON string does not tell whether it holds bytes
        // or text. Names, ids and error texts keep their case, because a difference there is a
        // real one. A new byte member in describe needs its key added here if the other side may
        // write it in lower case.
        const bool bytes = k == "certificate" || k == "nonce" || k == "digestInfo" || k == "signature";
        out[k] = bytes ? json(upper(v.get<std::string>())) : v;
    }
    return out;
}

// Turns a refusal into a value, {"error": text}, so that refusals are compared like decoded
// messages and the wording has to agree with the reference too. Other exceptions pass through and
// fail the test.
json decodingOf(ByteView bytes) {
    try {
        return describe(Message::fromEncoded(bytes));
    } catch (const Message::CodingFailure& f) {
        return {{"error", f.what()}};
    }
}

// Null stands for a URL that was refused, so whether a URL is accepted is compared along with the
// contents of the offer.
json offerOf(const std::optional<PhoneSignerPairingOffer>& offer) {
    if (!offer) return nullptr;
    return {
        {"computerKey", hx(offer->computerKey)}, {"secret", hx(offer->secret)}, {"computerName", offer->computerName}};
}

// The expected nonce of a record: four zero bytes, then the counter as eight bytes with the
// highest first. For counter 258, which is 0x0102, i = 0 puts 0x02 into n[11], i = 1 puts 0x01
// into n[10], and the rest stays zero. Worked out here apart from the channel, it checks the
// transcript's nonce member.
Bytes nonceOf(std::uint64_t counter) {
    Bytes n(12, 0);
    for (int i = 0; i < 8; ++i) n[11 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return n;
}

// Keeps the order of the list, because the handshake code takes its draws one after another. The
// kind goes along with the value, so a script records what sort of draw each value answers;
// whatever is not "key" becomes random bytes.
std::vector<Draw> drawsFrom(const json& list) {
    std::vector<Draw> draws;
    for (const auto& d : list)
        draws.emplace_back(d.at("kind") == "key" ? PhoneSignerDraw::keyScalar : PhoneSignerDraw::randomBytes,
                           bytesAt(d.at("value")));
    return draws;
}

// The reverse of drawsFrom. Order matters here too: the first entry of each side's list is later
// read back as that side's ephemeral scalar.
json drawsJSON(const std::vector<Draw>& draws) {
    json list = json::array();
    for (const auto& [kind, bytes] : draws)
        list.push_back({{"kind", kind == PhoneSignerDraw::keyScalar ? "key" : "bytes"}, {"value", hx(bytes)}});
    return list;
}

// ---- Replaying a transcript -------------------------------------------------------------------

// Compares what we compute with a transcript's member, reporting the member's path on a difference.
class Comparison {
public:
    explicit Comparison(std::string name) : name_(std::move(name)) {}
    // The string test comes first, so a missing or null member is reported as a difference instead
    // of throwing in get. ADD_FAILURE does not stop the test, so one replay lists every value that
    // differs, and the first differing step of the key schedule can be seen.
    void bytes(const json& theirs, ByteView ours, const std::string& path) {
        ++compared_;
        if (!theirs.is_string() || upper(theirs.get<std::string>()) != hx(ours))
            ADD_FAILURE() << name_ << ": " << path << "\n  theirs: " << theirs.dump() << "\n  ours:   " << hx(ours);
    }
    // Compares as JSON, where numbers are equal by value whether they are stored signed or
    // unsigned. That is why a std::size_t index can be compared with a parsed counter.
    void value(const json& theirs, const json& ours, const std::string& path) {
        ++compared_;
        if (theirs != ours)
            ADD_FAILURE() << name_ << ": " << path << "\n  theirs: " << theirs.dump() << "\n  ours:   " << ours.dump();
    }
    // The first test demands a minimum of this count, so a transcript with hardly anything in it
    // cannot pass merely because nothing differed.
    std::size_t compared() const { return compared_; }

private:
    std::string name_;
    std::size_t compared_ = 0;
};

// The two channels of one finished handshake. Each seals in one direction and opens in the other,
// so the pair covers both directions of a run.
struct Ends {
    std::shared_ptr<PhoneSignerChannel> computer, phone;
};

// Messages of theirs that our types cannot hold (their record is still opened and compared).
std::size_t unbuildable = 0;

// Every record of both directions: our sender seals the same record, our receiver opens theirs.
void replayRecords(const json& t, Ends ends, Comparison& cmp) {
    // The two directions can be replayed one after the other because each has its own counter from
    // zero. Within a direction the order of the list is binding: neither seal nor open is told a
    // counter, so entry i is right only if exactly i records went before it on both the sender and
    // the receiver.
    for (const char* direction : {"computerToPhone", "phoneToComputer"}) {
        const bool fromComputer = std::string(direction) == "computerToPhone";
        PhoneSignerChannel& sender = fromComputer ? *ends.computer : *ends.phone;
        PhoneSignerChannel& receiver = fromComputer ? *ends.phone : *ends.computer;
        const json& inputs = t["inputs"][direction];
        const json& outputs = t["outputs"][direction];
        // The loop indexes outputs by the position in inputs, so a shorter list must stop it here.
        // A fatal assertion returns from this function alone, which is also why the replay helpers
        // that use one return void.
        ASSERT_EQ(inputs.size(), outputs.size()) << direction;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::string path = std::string(direction) + "[" + std::to_string(i) + "]";
            const json& entry = outputs[i];
            const auto message = messageFrom(inputs[i]);
            cmp.value(entry.at("counter"), i, path + ".counter");
            cmp.bytes(entry.at("nonce"), nonceOf(i), path + ".nonce");
            if (message) {
                cmp.bytes(entry.at("encoded"), message->encoded(), path + ".encoded");
                cmp.bytes(entry.at("record"), sender.seal(*message), path + ".record");
            } else {
                // Not a message our types can hold (a stage we do not have): its record still counts.
                ++unbuildable;
                (void)sender.seal(Message::cancel("-"));
            }
            // Opens their record rather than ours, so the receiver is tested against the
            // reference's bytes. A CodingFailure means that the record opened but its message was
            // refused, and the refusal is compared as text. The loop then goes on, so a refused
            // message has to use up its counter like any other. A failure of another type escapes
            // and ends the test.
            cmp.value(
                normalised(entry.at("opened")),
                [&] {
                    try {
                        return describe(receiver.open(bytesAt(entry.at("record"))));
                    } catch (const Message::CodingFailure& f) {
                        return json{{"error", f.what()}};
                    }
                }(),
                path + ".opened");
        }
    }
}

// Replays a reconnect between ends that already know each other's keys. Each step gets the
// transcript's bytes, not our own previous result: the phone answers their offer and the computer
// finishes with their answer. A difference in one step is thus reported there and does not upset
// the next. The key schedule is then recomputed value by value, and the records come last because
// they need both channels.
void replayKnown(const json& t, Comparison& cmp) {
    const json& in = t["inputs"];
    const json& h = t["outputs"]["handshake"];
    const auto computer = PhoneSignerIdentityKey::fromRawRepresentation(bytesAt(in["computerIdentity"]));
    const auto phone = PhoneSignerIdentityKey::fromRawRepresentation(bytesAt(in["phoneIdentity"]));
    std::vector<Bytes> computers;
    for (const auto& c : in["phoneComputers"]) computers.push_back(bytesAt(c));

    // The script has to be in place before the handshake is constructed, since the constructor
    // already makes the offer from these draws. The phone's draws are set only after that, so
    // neither side can take the other's values.
    scriptDraws(drawsFrom(in["computerDraws"]));
    const PhoneSignerComputerHandshake handshake(computer, phone.publicKey());
    cmp.bytes(h["offer"], handshake.offer(), "handshake.offer");
    scriptDraws(drawsFrom(in["phoneDraws"]));
    auto answered = PhoneSignerPhoneHandshake::answer(bytesAt(h["offer"]), phone, computers);
    // A draw left over means that we drew less than the reference did. It would also be handed to
    // whatever draws next, so the replay stops here.
    ASSERT_EQ(pendingDraws(), 0u);
    cmp.bytes(h["answer"], answered.answer, "handshake.answer");
    // The position of the computer the phone recognised. If the key is not in the list, std::find
    // gives the end and this becomes computers.size(), which is no valid position and so shows up
    // as a difference.
    const auto matched = std::find(computers.begin(), computers.end(), answered.computer) - computers.begin();
    cmp.value(h["matchedComputer"], matched, "handshake.matchedComputer");
    auto computerChannel = handshake.finish(bytesAt(h["answer"]));

    // Every intermediate value, from the two ephemeral scalars the run drew.
    const auto ephemeral = PhoneSignerECKey::fromRawRepresentation(bytesAt(in["computerDraws"][0]["value"]));
    const auto phoneEphemeral = PhoneSignerECKey::fromRawRepresentation(bytesAt(in["phoneDraws"][0]["value"]));
    // The four shared secrets, computed from the computer's private keys and the phone's public
    // points. Here es joins the computer's ephemeral key with the phone's identity key, and se the
    // computer's identity key with the phone's ephemeral one. Diffie-Hellman gives the same value
    // from either side, so these also check what the phone used.
    const SecureBytes es = ephemeral.sharedSecret(phone.publicKey());
    const SecureBytes ss = computer.key.sharedSecret(phone.publicKey());
    const SecureBytes ee = ephemeral.sharedSecret(phoneEphemeral.publicPoint);
    const SecureBytes se = computer.key.sharedSecret(phoneEphemeral.publicPoint);
    const Bytes type01{0x01};
    const Bytes T = detail::reconnectTranscript(handshake.offer(), phoneEphemeral.publicPoint);
    // The order of the secrets is part of the derivation: es, ss, ee, se, and then the transcript
    // T. Exchanging two of them gives other keys.
    const SecureBytes okm = detail::reconnectKeys(es, ss, ee, se, T);
    cmp.bytes(h["E_c"], ephemeral.publicPoint, "handshake.E_c");
    cmp.bytes(h["es"], es, "handshake.es");
    cmp.bytes(h["salt1"], detail::labelledHash({type01, ephemeral.publicPoint}), "handshake.salt1");
    cmp.bytes(h["k1"], detail::reconnectOfferKey(es, ephemeral.publicPoint), "handshake.k1");
    cmp.bytes(h["computerHash"], phoneSignerSHA256(computer.publicKey()), "handshake.computerHash");
    cmp.bytes(h["E_p"], phoneEphemeral.publicPoint, "handshake.E_p");
    cmp.bytes(h["T"], T, "handshake.T");
    cmp.bytes(h["ss"], ss, "handshake.ss");
    cmp.bytes(h["ee"], ee, "handshake.ee");
    cmp.bytes(h["se"], se, "handshake.se");
    cmp.bytes(h["OKM"], okm, "handshake.OKM");
    const json& channel = t["outputs"]["channel"];
    // The computer sends with bytes 32 to 63 of the key material and receives with bytes 64 to 95.
    // The first 32 bytes are neither of these keys, so the offsets differ from those of a pairing,
    // where the channel keys start at 0.
    cmp.bytes(channel["computerSendKey"], ByteView(okm).subspan(32, 32), "channel.computerSendKey");
    cmp.bytes(channel["computerReceiveKey"], ByteView(okm).subspan(64, 32), "channel.computerReceiveKey");
    // Both ends have to bind the same associated data, so each channel is checked on its own
    // against the one value in the transcript.
    cmp.bytes(channel["associatedData"], computerChannel->associatedData(), "channel.associatedData");
    cmp.bytes(channel["associatedData"], answered.channel->associatedData(), "channel.associatedData (phone)");
    replayRecords(t, {computerChannel, answered.channel}, cmp);
}

// Replays a first pairing. The phone learns the computer's key and the secret from the scanned
// URL, and so needs the offer parsed from that URL before it can answer. As in replayKnown, each
// step is fed the transcript's bytes, then the derivation is recomputed and the records are
// replayed.
void replayPairing(const json& t, Comparison& cmp) {
    const json& in = t["inputs"];
    const json& p = t["outputs"]["pairing"];
    const auto computerKey = PhoneSignerIdentityKey::fromRawRepresentation(bytesAt(in["computerIdentity"]));
    const auto phoneKey = PhoneSignerIdentityKey::fromRawRepresentation(bytesAt(in["phoneIdentity"]));

    scriptDraws(drawsFrom(in["computerDraws"]));
    const PhoneSignerComputerPairing computer(computerKey, in["computerName"].get<std::string>());
    const ByteView ourOffer = computer.offer();
    // The offer is one leading byte, the computer's ephemeral point in bytes 1 to 33, and the
    // commitment from byte 34 to the end. The subspans below and in RunWriter depend on this
    // layout.
    cmp.bytes(p["E_c"], ourOffer.subspan(1, 33), "pairing.E_c");
    cmp.bytes(p["secret"], computer.pairing().secret, "pairing.secret");
    cmp.bytes(p["nonce"], computer.nonce(), "pairing.nonce");
    cmp.bytes(p["commitment"], ourOffer.subspan(34), "pairing.commitment");
    cmp.bytes(p["offer"], ourOffer, "pairing.offer");
    cmp.bytes(p["computerKey"], computer.pairing().computerKey, "pairing.computerKey");
    cmp.value(p["computerName"], computer.pairing().computerName, "pairing.computerName");
    cmp.value(p["url"], computer.pairing().url(), "pairing.url");
    // Parses their URL, not ours, so the parser is tested on text the reference wrote even if our
    // own URL differs.
    const auto scanned = PhoneSignerPairingOffer::fromURL(p["url"].get<std::string>());
    cmp.value(normalised(p["scannedOffer"]), normalised(offerOf(scanned)), "pairing.scannedOffer");
    // The offer is dereferenced just below, so a refused URL has to end the replay here.
    ASSERT_TRUE(scanned);

    scriptDraws(drawsFrom(in["phoneDraws"]));
    auto phone = PhoneSignerPhoneHandshake::answerPairing(bytesAt(p["offer"]), phoneKey, *scanned,
                                                          in["phoneName"].get<std::string>());
    ASSERT_EQ(pendingDraws(), 0u);
    cmp.bytes(p["answer"], phone.answer, "pairing.answer");
    const auto answer = computer.finish(bytesAt(p["answer"]));
    cmp.value(p["code"], answer.code, "pairing.code");
    cmp.bytes(p["phoneKey"], answer.phoneKey, "pairing.phoneKey");
    cmp.value(p["phoneName"], answer.phoneName, "pairing.phoneName");
    // Puts their code and their nonce to the phone's check and compares the verdict, so a
    // transcript in which the reference expects a refusal would work as well.
    cmp.value(p["accepts"], phone.check.accepts(p["code"].get<std::string>(), bytesAt(p["nonce"])), "pairing.accepts");
    cmp.bytes(p["codeKey"], phone.check.key, "pairing.codeKey");

    const auto ephemeral = PhoneSignerECKey::fromRawRepresentation(bytesAt(in["computerDraws"][0]["value"]));
    const auto phoneEphemeral = PhoneSignerECKey::fromRawRepresentation(bytesAt(in["phoneDraws"][0]["value"]));
    const SecureBytes ee = ephemeral.sharedSecret(phoneEphemeral.publicPoint);
    // The names es and se are exchanged compared with replayKnown. Here es joins the computer's
    // identity key with the phone's ephemeral key, and se the computer's ephemeral key with the
    // phone's identity key. Copying the lines from one function to the other would give the wrong
    // keys.
    const SecureBytes es = computerKey.key.sharedSecret(phoneEphemeral.publicPoint);
    const SecureBytes se = ephemeral.sharedSecret(phoneKey.publicKey());
    const Bytes T = detail::pairingTranscript(ourOffer, phoneEphemeral.publicPoint);
    // The second transcript extends T with the answer from byte 34 on, that is, what follows the
    // leading byte and the phone's 33-byte point. The point itself is already part of T.
    const Bytes T2 = detail::pairingSecondTranscript(T, ByteView(phone.answer).subspan(34));
    const auto keys = detail::pairingKeys(computer.pairing().secret, ee, es, se, T2);
    cmp.bytes(p["E_p"], phoneEphemeral.publicPoint, "pairing.E_p");
    cmp.bytes(p["T"], T, "pairing.T");
    cmp.bytes(p["ee"], ee, "pairing.ee");
    cmp.bytes(p["es"], es, "pairing.es");
    cmp.bytes(p["se"], se, "pairing.se");
    // The answer key depends on the secret, ee, es and the first transcript, but not on se or T2.
    // T2 covers the rest of the answer, so it can enter only the final keys.
    cmp.bytes(p["k2"], detail::pairingAnswerKey(computer.pairing().secret, ee, es, T), "pairing.k2");
    cmp.bytes(p["T2"], T2, "pairing.T2");
    cmp.bytes(p["material"], keys.material, "pairing.material");
    cmp.bytes(p["codeMAC"], phoneSignerHMAC(keys.codeKey, computer.nonce()), "pairing.codeMAC");
    const json& channel = t["outputs"]["channel"];
    // The material holds just the two channel keys: the first 32 bytes are the computer's sending
    // key and the remainder its receiving key. The code key is a separate member of the result.
    cmp.bytes(channel["computerSendKey"], ByteView(keys.material).first(32), "channel.computerSendKey");
    cmp.bytes(channel["computerReceiveKey"], ByteView(keys.material).subspan(32), "channel.computerReceiveKey");
    cmp.bytes(channel["associatedData"], answer.channel->associatedData(), "channel.associatedData");
    replayRecords(t, {answer.channel, phone.channel}, cmp);
}

// Samples are single cases outside any channel, each given with its expected result or error. They
// come from the reference or from RunWriter::samples, and both must use the member names read
// here.
void replaySamples(const json& samples, Comparison& cmp) {
    // A list that is missing counts as empty, so a transcript may carry only some kinds of
    // samples.
    for (std::size_t i = 0; i < samples.value("messages", json::array()).size(); ++i) {
        const json& s = samples["messages"][i];
        const std::string path = "samples.messages[" + std::to_string(i) + "]";
        const auto message = messageFrom(s["message"]);
        if (!message) {
            ++unbuildable;
            continue;
        }
        try {
            const Bytes encoded = message->encoded();
            // If the sample has no encoding although we produced one, an error was expected. The
            // whole sample is then compared with our result, which cannot be equal, so the report
            // shows both sides.
            if (has(s, "encoded"))
                cmp.bytes(s["encoded"], encoded, path);
            else
                cmp.value(s, json{{"message", s["message"]}, {"encoded", hx(encoded)}}, path);
        } catch (const Message::CodingFailure& f) {
            // The opposite case: we refused the message. If the sample has no error, null is
            // compared with our text, which always differs and so reports the refusal.
            cmp.value(s.value("error", json()), f.what(), path);
        }
    }
    for (std::size_t i = 0; i < samples.value("decodings", json::array()).size(); ++i) {
        const json& s = samples["decodings"][i];
        const json theirs = has(s, "error") ? json{{"error", s["error"]}} : normalised(s["message"]);
        // The path carries the start of the input, cut to 160 characters, so a failing case can be
        // recognised without flooding the output.
        cmp.value(theirs, decodingOf(bytesAt(s["input"])),
                  "samples.decodings[" + std::to_string(i) + "] " + s["input"].get<std::string>().substr(0, 160));
    }
    for (std::size_t i = 0; i < samples.value("texts", json::array()).size(); ++i) {
        const json& s = samples["texts"][i];
        const std::string text = s["text"], path = "samples.texts[" + std::to_string(i) + "]";
        cmp.value(s["documentName"], PhoneSigner::documentName(text), path + ".documentName");
        cmp.value(s["displayName"], PhoneSigner::displayName(text), path + ".displayName");
        cmp.value(s["wireName"], PhoneSigner::wireName(text), path + ".wireName");
    }
    for (std::size_t i = 0; i < samples.value("urls", json::array()).size(); ++i) {
        const json& s = samples["urls"][i];
        cmp.value(normalised(s["offer"]),
                  normalised(offerOf(PhoneSignerPairingOffer::fromURL(s["url"].get<std::string>()))),
                  "samples.urls[" + std::to_string(i) + "] " + s["url"].get<std::string>().substr(0, 160));
    }
    for (std::size_t i = 0; i < samples.value("frames", json::array()).size(); ++i) {
        const json& s = samples["frames"][i];
        json ours;
        try {
            // Ours is either the list of chunks in hex or, if chunks throws, the plain text
            // "oversized". Both share one variable so that one comparison covers splitting and
            // refusal alike.
            ours = json::array();
            for (const auto& c : PhoneSignerRecordStream::chunks(bytesAt(s["record"]), s["size"].get<std::int64_t>()))
                ours.push_back(hx(c));
        } catch (const PhoneSignerRecordStream::Failure&) {
            ours = "oversized";
        }
        // Brings their side to the same two forms: the error text, or the chunks in upper-case
        // hex. An empty list stays different from an error.
        json theirs = has(s, "error") ? s["error"] : json::array();
        if (!has(s, "error"))
            for (const auto& c : s["chunks"]) theirs.push_back(upper(c.get<std::string>()));
        cmp.value(theirs, ours, "samples.frames[" + std::to_string(i) + "]");
    }
}

// Entry point for one transcript, whether the reference wrote it or RunWriter did. It uses EXPECT
// because a function that returns a value cannot contain fatal assertions; those are in the void
// helpers, and after one of them stops, the samples are still replayed.
std::size_t replay(const json& t, const std::string& name) {
    Comparison cmp(name);
    EXPECT_EQ(t["format"], "orlenda-phone-transcript/1");
    const auto computer = PhoneSignerIdentityKey::fromRawRepresentation(bytesAt(t["inputs"]["computerIdentity"]));
    const auto phone = PhoneSignerIdentityKey::fromRawRepresentation(bytesAt(t["inputs"]["phoneIdentity"]));
    // Checks the public keys derived from the two private ones before the handshake. If these
    // differ, every later difference follows from them.
    cmp.bytes(t["outputs"]["computerIdentityPublic"], computer.publicKey(), "computerIdentityPublic");
    cmp.bytes(t["outputs"]["phoneIdentityPublic"], phone.publicKey(), "phoneIdentityPublic");
    if (t["kind"] == "known")
        replayKnown(t, cmp);
    else
        replayPairing(t, cmp);
    if (t.contains("samples")) replaySamples(t["samples"], cmp);
    return cmp.compared();
}

// ---- Writing a transcript of our own run ------------------------------------------------------

class RunWriter {
public:
    // The seed fixes the names, the random messages and the place of the computer in the phone's
    // list. Keys, secrets and nonces are not taken from this generator, so two runs with one seed
    // differ in them, and the transcript has to record them.
    explicit RunWriter(unsigned seed) : random_(seed) {}

    // Runs a complete handshake between two ends of ours and writes down what a replay needs
    // (inputs) and what it should arrive at (outputs). Each branch fills in the draws, the
    // intermediate values, the two channels and the opening messages. The common end then adds
    // random messages and seals them all. The member names must match those that replayKnown and
    // replayPairing read.
    json write(bool pairing) {
        (void)takeRealDraws();
        // The recorded draws are taken and dropped on both sides of this line. Otherwise the
        // identity scalars would head computerDraws, whose first entry has to be the handshake's
        // ephemeral scalar.
        const PhoneSignerIdentityKey computer, phone;
        (void)takeRealDraws();
        // The inputs keep the names exactly as they were generated, while the pairing outputs hold
        // what each side reports afterwards. A replay can therefore pass in the same raw text and
        // check the result.
        json in = {{"computerIdentity", hx(computer.rawRepresentation())},
                   {"phoneIdentity", hx(phone.rawRepresentation())},
                   {"computerName", name()},
                   {"phoneName", name()}};
        json out = {{"computerIdentityPublic", hx(computer.publicKey())},
                    {"phoneIdentityPublic", hx(phone.publicKey())}};
        std::vector<Message> toPhone, toComputer;
        Ends ends;
        if (!pairing) {
            // Two other computers surround ours in the phone's list. random_() % 3 gives position
            // 0, 1 or 2, where 2 appends at the end, so the phone has to find the match in any
            // place. The draws behind the two extra keys are dropped before the handshake starts.
            std::vector<Bytes> computers{PhoneSignerIdentityKey().publicKey(), PhoneSignerIdentityKey().publicKey()};
            computers.insert(computers.begin() + static_cast<std::ptrdiff_t>(random_() % 3), computer.publicKey());
            (void)takeRealDraws();
            const PhoneSignerComputerHandshake handshake(computer, phone.publicKey());
            // Taken right after the constructor and before the phone answers, so that each side's
            // draws end up in its own list.
            in["computerDraws"] = drawsJSON(takeRealDraws());
            auto answered = PhoneSignerPhoneHandshake::answer(handshake.offer(), phone, computers);
            in["phoneDraws"] = drawsJSON(takeRealDraws());
            in["phoneComputers"] = json::array();
            for (const auto& c : computers) in["phoneComputers"].push_back(hx(c));
            ends = {handshake.finish(answered.answer), answered.channel};
            const auto ephemeral = PhoneSignerECKey::fromRawRepresentation(bytesAt(in["computerDraws"][0]["value"]));
            // Views into the offer and the answer: the byte at 0 is skipped and the next 33 are
            // the ephemeral point. The answer has to outlive Ep, which owns nothing.
            const ByteView offer = handshake.offer(), Ep = ByteView(answered.answer).subspan(1, 33);
            const SecureBytes es = ephemeral.sharedSecret(phone.publicKey()),
                              ss = computer.key.sharedSecret(phone.publicKey());
            const SecureBytes ee = ephemeral.sharedSecret(Ep), se = computer.key.sharedSecret(Ep);
            const Bytes T = detail::reconnectTranscript(offer, Ep), type01{0x01};
            const SecureBytes okm = detail::reconnectKeys(es, ss, ee, se, T);
            out["handshake"] = {{"E_c", hx(offer.subspan(1, 33))},
                                {"es", hx(es)},
                                {"salt1", hx(detail::labelledHash({type01, offer.subspan(1, 33)}))},
                                {"k1", hx(detail::reconnectOfferKey(es, offer.subspan(1, 33)))},
                                {"computerHash", hx(phoneSignerSHA256(computer.publicKey()))},
                                {"offer", hx(offer)},
                                {"E_p", hx(Ep)},
                                {"T", hx(T)},
                                {"ss", hx(ss)},
                                {"ee", hx(ee)},
                                {"se", hx(se)},
                                {"OKM", hx(okm)},
                                {"answer", hx(answered.answer)},
                                {"matchedComputer",
                                 std::find(computers.begin(), computers.end(), answered.computer) - computers.begin()}};
            out["channel"] = {{"computerSendKey", hx(ByteView(okm).subspan(32, 32))},
                              {"computerReceiveKey", hx(ByteView(okm).subspan(64, 32))},
                              {"associatedData", hx(T)}};
            toPhone.push_back(Message::hello(in["computerName"], 1));
            toComputer.push_back(
                Message::identity(random_() % 2 ? std::optional(bytes(300)) : std::nullopt, in["phoneName"]));
        } else {
            const PhoneSignerComputerPairing computerSide(computer, in["computerName"].get<std::string>());
            in["computerDraws"] = drawsJSON(takeRealDraws());
            // The phone's offer goes through the URL text and back instead of being copied from
            // the computer's side, so the recorded run covers writing and parsing the URL as well.
            const auto scanned = PhoneSignerPairingOffer::fromURL(computerSide.pairing().url());
            auto phoneSide = PhoneSignerPhoneHandshake::answerPairing(computerSide.offer(), phone, *scanned,
                                                                      in["phoneName"].get<std::string>());
            in["phoneDraws"] = drawsJSON(takeRealDraws());
            const auto answer = computerSide.finish(phoneSide.answer);
            ends = {answer.channel, phoneSide.channel};
            const auto ephemeral = PhoneSignerECKey::fromRawRepresentation(bytesAt(in["computerDraws"][0]["value"]));
            const ByteView offer = computerSide.offer(), Ep = ByteView(phoneSide.answer).subspan(1, 33);
            const SecureBytes ee = ephemeral.sharedSecret(Ep), es = computer.key.sharedSecret(Ep);
            const SecureBytes se = ephemeral.sharedSecret(phone.publicKey());
            const Bytes T = detail::pairingTranscript(offer, Ep);
            const Bytes T2 = detail::pairingSecondTranscript(T, ByteView(phoneSide.answer).subspan(34));
            const auto keys = detail::pairingKeys(computerSide.pairing().secret, ee, es, se, T2);
            out["pairing"] = {
                {"E_c", hx(offer.subspan(1, 33))},
                {"secret", hx(computerSide.pairing().secret)},
                {"nonce", hx(computerSide.nonce())},
                {"commitment", hx(offer.subspan(34))},
                {"offer", hx(offer)},
                {"computerKey", hx(computerSide.pairing().computerKey)},
                {"computerName", computerSide.pairing().computerName},
                {"url", computerSide.pairing().url()},
                {"scannedOffer", offerOf(scanned)},
                {"E_p", hx(Ep)},
                {"T", hx(T)},
                {"ee", hx(ee)},
                {"es", hx(es)},
                {"se", hx(se)},
                {"k2", hx(detail::pairingAnswerKey(computerSide.pairing().secret, ee, es, T))},
                {"answer", hx(phoneSide.answer)},
                {"T2", hx(T2)},
                {"material", hx(keys.material)},
                {"codeKey", hx(keys.codeKey)},
                {"codeMAC", hx(phoneSignerHMAC(keys.codeKey, computerSide.nonce()))},
                {"code", answer.code},
                {"phoneKey", hx(answer.phoneKey)},
                {"phoneName", answer.phoneName},
                {"accepts", phoneSide.check.accepts(answer.code, answer.nonce)},
            };
            out["channel"] = {{"computerSendKey", hx(ByteView(keys.material).first(32))},
                              {"computerReceiveKey", hx(ByteView(keys.material).subspan(32))},
                              {"associatedData", hx(T2)}};
            // A pairing opens with its own messages: the computer sends its name and then the
            // nonce, the phone the code and then a paired message without a nonce. With the eight
            // random ones below, each direction has ten records, against nine in a reconnect.
            toPhone.push_back(Message::pair(in["computerName"]));
            toPhone.push_back(Message::paired(answer.nonce));
            toComputer.push_back(Message::pairingCode(answer.code));
            toComputer.push_back(Message::paired(std::nullopt));
        }
        for (int i = 0; i < 8; ++i) toPhone.push_back(randomMessage());
        for (int i = 0; i < 8; ++i) toComputer.push_back(randomMessage());
        in["computerToPhone"] = json::array();
        in["phoneToComputer"] = json::array();
        out["computerToPhone"] = json::array();
        out["phoneToComputer"] = json::array();
        // One direction is sealed completely before the other. This is possible because the
        // counters of the two directions are independent, and replayRecords goes through them in
        // the same order.
        seal(toPhone, *ends.computer, *ends.phone, in["computerToPhone"], out["computerToPhone"]);
        seal(toComputer, *ends.phone, *ends.computer, in["phoneToComputer"], out["phoneToComputer"]);
        return {{"format", "orlenda-phone-transcript/1"},
                {"kind", pairing ? "pairing" : "known"},
                {"producer", "orlenda C++ phone_replay_tests"},
                {"inputs", in},
                {"outputs", out},
                {"samples", samples()}};
    }

private:
    // Builds a name from 0 to 11 pieces, so an empty one occurs as well. The pieces mix plain
    // words with control and invisible characters, a direction override, a combining accent, and
    // the characters that JSON or a URL has to escape.
    std::string name() {
        static const std::vector<std::string> pieces = {
            "Birou", " ",      "PC",     "\u202E",  "\u0103", "\u0219", "\U0001F600", "\u200B",
            "\t",    "\n",     "/",      "&",       "+",      "#",      "%",          "\"",
            "\\",    "\u00A0", "\u2028", "e\u0301", "\u0007", "x",      "Telefonul",  "\u4E2D"};
        std::string out;
        const std::size_t count = random_() % 12;
        for (std::size_t i = 0; i < count; ++i) out += pieces[random_() % pieces.size()];
        return out;
    }
    // The length runs from 0 to max inclusive, so empty byte members are covered too.
    Bytes bytes(std::size_t max) {
        Bytes out(random_() % (max + 1));
        for (auto& b : out) b = static_cast<std::uint8_t>(random_());
        return out;
    }
    // About one id in five is an awkward one. The slash at its end keeps it from being empty when
    // name() returns nothing, and adds a character that the encoding writes as two bytes.
    std::string id() { return random_() % 5 == 0 ? name() + "/" : "R-" + std::to_string(random_() % 100000); }

    Message randomMessage() {
        // The 19 bytes given here are filled up to 51 with 32 copies of one random byte. This
        // draws from the generator on every call, also when the message turns out to be of another
        // kind.
        Bytes digestInfo = bytesFromHex("3031300D060960864801650304020105000420");
        digestInfo.resize(51, static_cast<std::uint8_t>(random_()));
        // Values 10 and 11 have no case of their own and reach the default, so a cancel with an id
        // comes up twice as often as any other single case.
        switch (random_() % 12) {
            case 0: return Message::hello(name(), static_cast<std::int64_t>(random_() % 3));
            case 1: return Message::identity(bytes(40), name());
            case 2: return Message::pair(name());
            case 3: return Message::pairingCode(random_() % 2 ? "012345" : "12");  // the second: refused on receipt
            case 4: return Message::paired(random_() % 2 ? std::optional(toSecure(bytes(16))) : std::nullopt);
            case 5: {
                std::vector<std::string> documents;
                for (std::size_t n = random_() % 4 + 1; n > 0; --n) documents.push_back(name() + ".pdf");
                // The arguments draw from random_ in an order that C++ leaves to the compiler, so
                // one seed need not give the same messages everywhere. Nothing depends on that,
                // since the transcript records the messages that were built.
                return Message::sign(PhoneSignerSignRequest(
                    id(), "batch-" + std::to_string(random_() % 9), 0, documents,
                    random_() % 2 ? std::optional<std::string>(name()) : std::nullopt,
                    "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", digestInfo));
            }
            case 6: return Message::progress(id(), allPhoneSignerStages[random_() % 3]);
            case 7: return Message::signature(id(), bytes(256), bytes(60));
            case 8:
                // The index goes up to 11, so the list of failure codes needs at least twelve
                // entries; the stages above need at least three in the same way.
                return Message::failure(
                    id(), PhoneSignerFailure(allPhoneSignerFailureCodes[random_() % 12],
                                             random_() % 2 ? std::optional(int(random_() % 4)) : std::nullopt));
            case 9: return Message::cancel("");  // encodes; refused on receipt
            default: return Message::cancel(id());
        }
    }

    // Writes one direction into the transcript while running it. The channels must be fresh,
    // because position i is written down as the counter of record i. Sealing is outside the try
    // block, so randomMessage may build only messages that can be encoded; a refusal on receipt is
    // allowed and recorded.
    static void seal(const std::vector<Message>& messages, PhoneSignerChannel& sender, PhoneSignerChannel& receiver,
                     json& inputs, json& outputs) {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const Bytes record = sender.seal(messages[i]);
            inputs.push_back(describe(messages[i]));
            outputs.push_back({{"counter", i},
                               {"nonce", hx(nonceOf(i))},
                               {"encoded", hx(messages[i].encoded())},
                               {"record", hx(record)},
                               {"opened", [&] {
                                    // The lambda runs once, while the entry is being built, so
                                    // each record is opened straight after it was sealed and the
                                    // receiver's counter keeps pace with the sender's.
                                    try {
                                        return describe(receiver.open(record));
                                    } catch (const Message::CodingFailure& f) {
                                        return json{{"error", f.what()}};
                                    }
                                }()}});
        }
    }

    // Our own edge cases for the reference to recompute.
    json samples() {
        // These cases do not use the generator, so they are the same in every transcript whatever
        // its seed or kind.
        json s = {{"messages", json::array()},
                  {"decodings", json::array()},
                  {"texts", json::array()},
                  {"urls", json::array()},
                  {"frames", json::array()}};
        const std::vector<Message> messages = {
            Message::hello("  Birou\u202E PC \n", 1),
            Message::identity(Bytes(1000, 0xFF), "\u0000\u200B"),
            Message::sign(PhoneSignerSignRequest("a/b", "\t", 2, {std::string(70, 'x'), "", "\u0007"}, "\u0007",
                                                 "\u00C4BC", Bytes(35, 1))),
            Message::failure("pair", PhoneSignerFailure(PhoneSignerFailureCode::wrongCode, -2)),
            Message::signature("x", Bytes(11'400, 0xFF), {}),  // the "/" of base64 costs two bytes
            Message::cancel("\u0001\u001F\u007F\u2028"),
        };
        // Either outcome is worth recording, the encoding or the error text. The large signature
        // shows how sizes grow: 11,400 bytes become 15,200 base64 characters, all of them slashes
        // here, and 30,400 bytes once each slash takes two.
        for (const auto& m : messages) {
            try {
                s["messages"].push_back({{"message", describe(m)}, {"encoded", hx(m.encoded())}});
            } catch (const Message::CodingFailure& f) {
                s["messages"].push_back({{"message", describe(m)}, {"error", f.what()}});
            }
        }
        const std::vector<std::string> inputs = {
            R"({"type":"hello","name":"\u202E  x ","version":1})",
            R"({"type":"hello","name":"a","version":1.0})",
            R"({"type":"failure","id":"x","attemptsLeft":2147483648})",
            R"({"type":"cancel","id":"AB","deep":)" + repeated("[", 31) + repeated("]", 31) + "}",
            R"({"type":"cancel","id":"AB","deep":)" + repeated("[", 32) + repeated("]", 32) + "}",
            "\xEF\xBB\xBF{\"type\":\"cancel\",\"id\":\"AB\"}",
            R"({"type":"cancel","id":"AB","nonce":"!!!!"})",
            R"({"type":"paired","nonce":"0dLT1NXW19jZ2tvc3d7f"})",
            R"({"type":"sign","id":"i","batch":"b","index":0,"documents":["a\u200Bb"],"certificateSHA256":"x","digestInfo":"AA=="})",
            R"({"type":"sign","id":"I","batch":"B","index":-4,"documents":[],"certificateSHA256":"ABC\u00C9","digestInfo":"AA=="})",
            R"({"type":"pairCode","code":"01234a"})",
            R"({"type":"identity","name":"p","certificate":"QR=="})",
            "{\"type\":\"cancel\",\"id\":\"" + repeated("\u0103", 201) + "\"}",
        };
        for (const auto& input : inputs) {
            // The input is stored as hex, not as a JSON string, so its exact bytes survive,
            // including the byte order mark and the original escapes.
            json d = decodingOf(bytesOf(input));
            json entry = {{"input", hx(bytesOf(input))}};
            if (d.contains("error"))
                entry["error"] = d["error"];
            else
                entry["message"] = d;
            s["decodings"].push_back(entry);
        }
        // One text is not valid UTF-8, which a JSON string cannot carry, so the repaired text is
        // stored. The three results are computed from the raw bytes, however. The replay starts
        // from the stored text, so cleaning raw bytes has to give the same as cleaning their
        // repaired form.
        for (const std::string& text :
             std::vector<std::string>{"  Birou\u202E PC \n", "", "\u3000\u2028a\u00A0b\u2029\u0085", "bad\xFF\xE0\xA0",
                                      repeated("\U0001F600", 70), std::string(198, 'a') + "  " + std::string(50, 'b')})
            s["texts"].push_back({{"text", text::utf8Lenient(bytesOf(text))},
                                  {"documentName", PhoneSigner::documentName(text)},
                                  {"displayName", PhoneSigner::displayName(text)},
                                  {"wireName", PhoneSigner::wireName(text)}});
        // One fixed key and secret shared by the URLs below, which therefore differ only in the
        // parts under test: a plus sign, user, port, path and fragment, padding, a v without a
        // value, an escaped byte that is not UTF-8, and a bare space. The names of 200 and 201
        // accented letters use two code points and three bytes for each letter.
        const std::string k = "AlFcPW6545a5BNP-yn9U_c0MwemXvzddylFa0KbDtANf", sec = "wcLDxMXGx8jJysvMzc7P0A";
        for (const std::string& url : std::vector<std::string>{
                 "orlenda://pair?v=1&k=" + k + "&s=" + sec + "&n=a+b",
                 "orlenda://user@pair:4711/p?v=1&k=" + k + "&s=" + sec + "==&n=%20%20#f",
                 "orlenda://pair?v&v=1&k=" + k + "&s=" + sec + "&n=x",
                 "orlenda://pair?v=1&k=" + k + "&s=" + sec + "&n=%FF",
                 "orlenda://pair?v=1&k=" + k + "&s=" + sec + "&n=" + repeated("e%CC%81", 200),
                 "orlenda://pair?v=1&k=" + k + "&s=" + sec + "&n=" + repeated("e%CC%81", 201),
                 "orlenda://pair?v=1&k=" + k + "&s=" + sec + "&n=a b",
             })
            s["urls"].push_back({{"url", url}, {"offer", offerOf(PhoneSignerPairingOffer::fromURL(url))}});
        // Sizes 0 and -5 cover a chunk size that allows no progress if taken literally. 16,384 is
        // not a multiple of 4000: four times 4000 is 16,000, which leaves 384 bytes over.
        for (const auto& [length, size] :
             std::vector<std::pair<std::size_t, std::int64_t>>{{3, 2}, {3, 0}, {3, -5}, {16'384, 4000}}) {
            const Bytes record(length, 0x5A);
            json chunks = json::array();
            for (const auto& c : PhoneSignerRecordStream::chunks(record, size)) chunks.push_back(hx(c));
            s["frames"].push_back({{"record", hx(record)}, {"size", size}, {"chunks", chunks}});
        }
        // The error is written down as expected without calling chunks; the replay that follows in
        // the test makes the call. An empty record is refused under the same name as one of 16,385
        // bytes, a single byte more than the longest record split above.
        for (std::size_t length : {std::size_t{0}, std::size_t{16'385}})
            s["frames"].push_back({{"record", hx(Bytes(length, 1))}, {"size", 10}, {"error", "oversized"}});
        return s;
    }

    // The one generator behind names, ids, bytes and messages. Each call moves it on, so adding a
    // draw anywhere changes everything generated after it for the same seed.
    std::mt19937 random_;
};

}  // namespace

// Sixteen transcripts from the reference, eight seeds of each kind, each replayed in full. The
// seed is passed on the command line and also appears in the name, so a failing run can be made
// again by hand.
TEST(PhoneSignerCrossRun, PythonTranscriptsReplayInOurs) {
    TempDir dir;
    for (const char* kind : {"known", "pairing"}) {
        for (int seed = 1; seed <= 8; ++seed) {
            const auto file = dir / (std::string(kind) + std::to_string(seed) + ".json");
            runChecked({"/usr/bin/python3", phoneref, "transcript", "--seed", std::to_string(seed), "--kind", kind,
                        "--out", file.string()});
            const std::string name = std::string(kind) + " seed " + std::to_string(seed);
            // Requires more than 100 comparisons for each transcript, so one with missing records
            // or samples does not count as a pass.
            EXPECT_GT(replay(json::parse(readText(file)), name), 100u) << name;
        }
    }
    std::cout << "messages our types cannot hold, opened but not sealed: " << unbuildable << "\n";
}

// The other direction: the reference recomputes runs that our two ends made. Its exit code is the
// verdict, with 0 meaning that it agreed.
TEST(PhoneSignerCrossRun, OurTranscriptsCheckInPython) {
    TempDir dir;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        for (bool pairing : {false, true}) {
            // A new writer for each kind starts the generator afresh, so both kinds of one seed
            // begin with the same two names.
            const json transcript = RunWriter(seed).write(pairing);
            // Our own replay first: the writer and the replay must agree before Python is asked.
            (void)replay(transcript, "ours");
            const auto file = dir / ("ours" + std::to_string(seed) + (pairing ? "p" : "k") + ".json");
            writeText(file, transcript.dump());
            // Uses run rather than runChecked, so that a non-zero exit comes back as a result and
            // the script's output can be printed with the failure. The loop then continues with
            // the remaining seeds.
            const auto result = run({"/usr/bin/python3", phoneref, "check", file.string()});
            EXPECT_EQ(result.exitCode, 0) << (pairing ? "pairing" : "known") << " seed " << seed << "\n"
                                          << result.out << result.err;
        }
    }
}
