/*
 * Runs signing jobs from start to finish: it gets the signature from a card or from a caller's
 * callback, lets the PDF or XAdES signer build the result around it, and reports steps on the way.
 * Card jobs run inside withCard; the PDF and DigestInfo ones compare the card's certificate with
 * what the caller expects before the PIN is sent. Listing cards fills a cache of certificates by
 * reader name, which the lookup by SHA-1 tries first. In the listing cardLock_ covers card access,
 * while cacheLock_ guards that cache and optionsLock_ the token setting. The last part picks
 * unused output names and passes documents to the validator.
 */
#include "signing/SigningService.hpp"

#include "core/CardError.hpp"
#include "core/CompilerQuirks.hpp"
#include "core/DER.hpp"
#include "core/OutputFile.hpp"
#include "core/PCSCTransport.hpp"
#include "core/TextEncoding.hpp"
#include "core/X509Name.hpp"
#include "phone/PhoneSignerFailure.hpp"
#include "signing/CertificateRendering.hpp"
#include "signing/PAdESSigner.hpp"
#include "signing/PhoneSignerDigestPolicy.hpp"
#include "signing/Validator.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace velmora {

namespace {

// Read in both directions by rawValue and stepFromRawValue, so both the steps and the names must
// stay unique. The order here is also the order allSteps returns.
constexpr std::array<std::pair<SigningService::Step, std::string_view>, 8> stepNames = {{
    {SigningService::Step::connecting, "connecting"},
    {SigningService::Step::authenticating, "authenticating"},
    {SigningService::Step::readingCertificate, "readingCertificate"},
    {SigningService::Step::verifyingPIN, "verifyingPIN"},
    {SigningService::Step::signing, "signing"},
    {SigningService::Step::timestamping, "timestamping"},
    {SigningService::Step::writing, "writing"},
    {SigningService::Step::done, "done"},
}};

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char holds for non-ASCII bytes on many platforms.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string lowerHex(ByteView bytes) { return lower(hexString(bytes)); }

// Progress is optional: readCertificate passes an empty callback, and calling that would throw.
void report(const SigningService::Progress& progress, SigningService::Step step) {
    if (progress) progress(step);
}

// (surname, givenNames) from the given ones or, without a surname, from the holder's first space.
std::pair<std::string, std::string> nameRule(const std::string& holder, const std::optional<std::string>& surname,
                                             const std::optional<std::string>& givenNames) {
    // Given names count only together with a surname; without one they are ignored and both parts
    // come from the holder. "DOE  John Paul" gives "DOE" and "John Paul": leading spaces and the
    // run of spaces after the first word are dropped, later ones stay.
    if (surname && !surname->empty()) return {*surname, givenNames.value_or("")};
    const std::size_t start = holder.find_first_not_of(' ');
    // A holder that is empty or all spaces is returned unchanged as the surname.
    if (start == std::string::npos) return {holder, ""};
    const std::size_t space = holder.find(' ', start);
    if (space == std::string::npos) return {holder.substr(start), ""};
    const std::size_t rest = holder.find_first_not_of(' ', space);
    if (rest == std::string::npos) return {holder.substr(start, space - start), ""};
    return {holder.substr(start, space - start), holder.substr(rest)};
}

// True for an empty string too, so callers check the length themselves. Signs and spaces fail,
// which std::stoi alone would let through.
bool digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// UTCTime "yyMMddHHmmssZ" (tag 0x17) or "yyyyMMddHHmmssZ"; exact, UTC.
std::optional<std::chrono::system_clock::time_point> parseTime(std::uint8_t tag, ByteView content) {
    const std::string text = text::utf8Lenient(content);
    const bool utc = tag == 0x17;
    const std::size_t yearDigits = utc ? 2 : 4;
    // The 11 stands for ten digits from month to second plus the Z, so UTCTime must have 13
    // characters and the long form 15. The size test comes first because back() needs a non-empty
    // string. After these tests std::stoi sees only digits and cannot throw.
    if (text.size() != yearDigits + 11 || text.back() != 'Z' ||
        !digits(std::string_view(text).substr(0, text.size() - 1)))
        return std::nullopt;
    auto num = [&](std::size_t at, std::size_t n) { return std::stoi(text.substr(at, n)); };
    std::tm tm{};
    int year = num(0, yearDigits);
    // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
    if (utc) year += year < 50 ? 2000 : 1900;
    const std::size_t p = yearDigits;
    tm.tm_year = year - 1900;
    tm.tm_mon = num(p, 2) - 1;
    tm.tm_mday = num(p + 2, 2);
    tm.tm_hour = num(p + 4, 2);
    tm.tm_min = num(p + 6, 2);
    tm.tm_sec = num(p + 8, 2);
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return std::nullopt;
    std::tm check = tm;
    // timegm reads the fields as UTC, whatever the local time zone, and normalises its argument in
    // place. That is why it works on a copy: 30 February 2023 turns into 2 March there, and the
    // difference from tm exposes the impossible date.
    const time_t t = timegm(&check);
    if (check.tm_mday != tm.tm_mday || check.tm_mon != tm.tm_mon) return std::nullopt;  // 31 April etc.
    return std::chrono::system_clock::from_time_t(t);
}

// The validity walk: headers read with the DER reader, tags not checked.
std::optional<std::chrono::system_clock::time_point> notAfterOf(ByteView der) {
    // Steps into the certificate and its to-be-signed part, then passes the optional version, the
    // serial number, the signature algorithm and the issuer to reach the validity, whose second
    // time is the expiry. Data that makes the DER reader throw a CardError gives no date instead
    // of an error.
    try {
        // Gives the lengths of the element at this position after checking that it ends inside the
        // buffer. The subspan at the end relies on this check.
        auto within = [&](std::ptrdiff_t at) {
            const DER::Length l = DER::parseLength(der, at);
            if (at + l.headerLength + l.contentLength > static_cast<std::ptrdiff_t>(der.size()))
                throw CardError::signFailed("DER truncated payload");
            return l;
        };
        std::ptrdiff_t pos = within(0).headerLength;
        pos += within(pos).headerLength;
        // The version is tagged 0xA0 and may be absent. The position is compared with the size
        // first, since an empty element can leave it at the very end of the data.
        if (pos < static_cast<std::ptrdiff_t>(der.size()) && der[static_cast<std::size_t>(pos)] == 0xA0) {
            const auto l = within(pos);
            pos += l.headerLength + l.contentLength;
        }
        // Serial number, signature algorithm and issuer, each passed over as a whole, header and
        // content.
        for (int skip = 0; skip < 3; ++skip) {
            const auto l = within(pos);
            pos += l.headerLength + l.contentLength;
        }
        pos += within(pos).headerLength;
        const auto before = within(pos);
        pos += before.headerLength + before.contentLength;
        const auto after = within(pos);
        return parseTime(der[static_cast<std::size_t>(pos)],
                         der.subspan(static_cast<std::size_t>(pos + after.headerLength),
                                     static_cast<std::size_t>(after.contentLength)));
    } catch (const CardError&) {
        return std::nullopt;
    }
}

// The PIN and the signature on an authenticated card whose certificate was read; the card's signature
// is checked against that certificate before anyone can embed it.
Bytes verifyPINAndSign(CosmoXCard& card, ByteView digestInfo, std::string_view pin, ByteView certificate,
                       const SigningService::Progress& progress) {
    // Both selections of the generic ADF belong to the sequence: one comes before the PIN and one,
    // by way of the MF, before the signature. In signPDF this runs from inside the signer's
    // callback, so the PIN is not sent until the signer has a DigestInfo to sign.
    card.selectGenericADF();
    report(progress, SigningService::Step::verifyingPIN);
    card.verifyPIN(pin);
    card.selectMF();
    card.selectGenericADF();
    report(progress, SigningService::Step::signing);
    Bytes signature = card.sign(digestInfo);
    if (!PhoneSignerDigestPolicy::verify(signature, digestInfo, certificate))
        throw CardError::signFailed("The card returned a signature that does not verify");
    return signature;
}

// The XAdES time-stamp from the configured authority, reported as a step.
XAdESSigner::TSABlock timestamping(const SigningService::Progress& progress) {
    // The callback is captured by copy because the returned block outlives this call. The step is
    // reported only if the signer really asks for a time-stamp.
    return [progress](ByteView signatureValue) {
        report(progress, SigningService::Step::timestamping);
        return PAdESSigner::fetchTimestampToken(signatureValue);
    };
}

// Without an expected value any certificate matches. Letter case is ignored but separators are
// not: "AB01" matches "ab01", while "AB:01" does not.
bool fingerprintMatches(const std::optional<std::string>& expected, ByteView actualDigest) {
    return !expected || lower(*expected) == lowerHex(actualDigest);
}

}  // namespace

// The view points to a string literal, so it stays valid for the life of the program. A value
// outside the table gives an empty view.
std::string_view SigningService::rawValue(Step step) noexcept {
    for (const auto& [s, name] : stepNames)
        if (s == step) return name;
    return "";
}

// The match is exact, including case: "signing" is found, "Signing" is not.
std::optional<SigningService::Step> SigningService::stepFromRawValue(std::string_view raw) noexcept {
    for (const auto& [s, name] : stepNames)
        if (name == raw) return s;
    return std::nullopt;
}

// Built on the first call and shared afterwards, so the returned reference stays valid; the
// language makes the initialisation safe under concurrent first calls.
const std::vector<SigningService::Step>& SigningService::allSteps() {
    static const std::vector<Step> steps = [] {
        std::vector<Step> v;
        for (const auto& entry : stepNames) v.push_back(entry.first);
        return v;
    }();
    return steps;
}

// The subject and the issuer are read in separate try blocks, so a CardError in one leaves its
// fields at their defaults and the other is still filled in.
SigningService::CertificateSummary::CertificateSummary(ByteView certificate)
    : der(certificate.begin(), certificate.end()) {
    // A dash stands in when the subject has no readable common name, and nameRule then uses it as
    // the surname if the subject gives none.
    holder = Validator::subjectCN(certificate).value_or("\u2014");
    std::optional<std::string> sn, gn;
    try {
        const Bytes subject = X509Name::extractName(certificate, true);
        subjectDN = X509Name::displayString(subject);
        // If an attribute type occurs more than once, the last one wins.
        for (const auto& a : X509Name::attributes(subject)) {
            if (a.type == "SN") sn = a.value;
            if (a.type == "GN") gn = a.value;
        }
    } catch (const CardError&) {}
    std::tie(surname, givenNames) = nameRule(holder, sn, gn);
    // This stands outside the try blocks, so an exception here would leave the constructor and no
    // summary would exist.
    serialDecimal = CertificateRendering::issuerSerial(certificate).serialDecimal;
    try {
        const Bytes issuerDER = X509Name::extractName(certificate, false);
        issuer = X509Name::displayString(issuerDER);
        // Without a common name the issuer's full display string is used.
        issuerName = X509Name::commonName(issuerDER).value_or(issuer);
    } catch (const CardError&) {}
    // Lower-case hex, the form readerForCertificateSHA1 converts its argument to before comparing.
    sha1Hex = lowerHex(sha1(certificate));
    notAfter = notAfterOf(certificate);
}

SigningService::CertificateSummary::CertificateSummary(Bytes der, std::string holder, std::string subjectDN,
                                                       std::string issuer, std::string issuerName,
                                                       std::string serialDecimal, std::string sha1Hex,
                                                       std::optional<std::chrono::system_clock::time_point> notAfter,
                                                       std::optional<std::string> surname,
                                                       std::optional<std::string> givenNames)
    : der(std::move(der)),
      holder(std::move(holder)),
      subjectDN(std::move(subjectDN)),
      issuer(std::move(issuer)),
      issuerName(std::move(issuerName)),
      serialDecimal(std::move(serialDecimal)),
      sha1Hex(std::move(sha1Hex)),
      notAfter(notAfter) {
    // The parameters hide the members of the same name, hence this->. The holder must be read from
    // the member, because the parameter was already moved from in the initialiser list.
    std::tie(this->surname, this->givenNames) = nameRule(this->holder, surname, givenNames);
}

// listCards reaches the readers through these two callables, one to open a transport and one to
// name the readers that hold a card.
SigningService::SigningService()
    : transportFactory([](const std::optional<std::string>& reader) -> std::shared_ptr<CardTransport> {
          return std::make_shared<PCSCTransport>(reader, false);
      }),
      readersWithCards([] { return CardTransports::readersWithCards(); }) {}

// One instance for the whole process, created on first use; concurrent first calls still create it
// once.
SigningService& SigningService::shared() {
    static SigningService instance;
    return instance;
}

bool SigningService::experimentalTokens() const {
    std::scoped_lock lock(optionsLock_);
    return tokensEnabled_;
}

void SigningService::setExperimentalTokens(bool enabled) {
    std::scoped_lock lock(optionsLock_);
    tokensEnabled_ = enabled;
}

// Takes optionsLock_ itself, so call it without holding that lock. listCards calls it while
// holding cardLock_, which fixes the order: cardLock_ first, then optionsLock_.
bool SigningService::tokensEnabledLocked() const {
    std::scoped_lock lock(optionsLock_);
    return tokensEnabled_;
}

// The setting is read at each call, so a change applies from the next transport checked.
void SigningService::refuseRecognizedToken(CardTransport& transport) {
    ExperimentalTokens::refuseRecognizedToken(transport, tokensEnabledLocked());
}

Bytes SigningService::signDigestInfo(ByteView digestInfo, std::string_view pin,
                                     const std::optional<std::string>& reader, ByteView expectedCertificateDER,
                                     const Progress& progress) {
    // Refused before withCard, so an unacceptable request never opens a card session or uses up a
    // PIN attempt.
    if (!PhoneSignerDigestPolicy::algorithm(digestInfo))
        throw PhoneSignerFailure(PhoneSignerFailureCode::invalidRequest);
    return withCard(reader, progress, [&](CosmoXCard& card) {
        card.selectMF();
        card.selectGenericADF();
        report(progress, Step::readingCertificate);
        const Bytes certificate = card.readCertificate();
        // The whole certificate is compared, length included, and this happens before the PIN is
        // sent. If another card was inserted in the meantime, its PIN counter is not touched.
        if (!std::equal(certificate.begin(), certificate.end(), expectedCertificateDER.begin(),
                        expectedCertificateDER.end()))
            throw CardError::cardChanged();
        Bytes signature = verifyPINAndSign(card, digestInfo, pin, expectedCertificateDER, progress);
        report(progress, Step::done);
        return signature;
    });
}

Bytes SigningService::signPDF(ByteView pdf, std::string_view pin, const std::optional<std::string>& reader,
                              const std::optional<std::string>& expectedCertificateSHA1,
                              const std::optional<PDFStampPlacement>& appearance,
                              const std::optional<std::string>& expectedCertificateSHA256, const Progress& progress) {
    return withCard(reader, progress, [&](CosmoXCard& card) {
        card.selectMF();
        card.selectGenericADF();
        report(progress, Step::readingCertificate);
        const Bytes certificate = card.readCertificate();
        // Each fingerprint is checked only if the caller gave it, and both must match if both are
        // given. As in signDigestInfo, this comes before the PIN.
        if (!fingerprintMatches(expectedCertificateSHA1, sha1(certificate)) ||
            !fingerprintMatches(expectedCertificateSHA256, sha256(certificate)))
            throw CardError::cardChanged();
        Bytes signedPDF = PAdESSigner().signPDF(pdf, certificate, std::nullopt, appearance, [&](ByteView digestInfo) {
            Bytes signature = verifyPINAndSign(card, digestInfo, pin, certificate, progress);
            // The return from this callback is the last point where this code has control before
            // the signer finishes, so the next step is announced here.
            report(progress, Step::timestamping);
            return signature;
        });
        report(progress, Step::done);
        return signedPDF;
    });
}

// Opens no card session: the certificate comes from the caller and the signature from
// remoteSignature. The steps reported here are signing, timestamping and done, without the
// connection, certificate and PIN steps.
Bytes SigningService::signPDF(ByteView pdf, ByteView certificateDER, const std::optional<PDFStampPlacement>& appearance,
                              const Progress& progress, const RemoteSignature& remoteSignature) {
    Bytes signedPDF = PAdESSigner().signPDF(pdf, certificateDER, std::nullopt, appearance, [&](ByteView digestInfo) {
        report(progress, Step::signing);
        Bytes signature = remoteSignature(digestInfo);
        report(progress, Step::timestamping);
        return signature;
    });
    report(progress, Step::done);
    return signedPDF;
}

Bytes SigningService::signXAdES(const std::vector<std::filesystem::path>& files, XAdESSigner::Format format,
                                XAdESSigner::SigType type, DigestAlgorithm digest, std::string_view pin,
                                const std::optional<std::string>& reader,
                                const std::optional<std::string>& expectedCertificateSHA1, const Progress& progress) {
    // Checked before the card is opened, so a bad file name costs no PIN entry.
    XAdESSigner::checkFileNames(files);
    return withCard(reader, progress, [&](CosmoXCard& card) {
        report(progress, Step::readingCertificate);
        // The PIN and the expected fingerprint go in together here, unlike in signPDF. The view
        // points into the caller's string, which outlives the call.
        const Bytes certificate = card.prepareForSigning(
            pin, expectedCertificateSHA1 ? std::optional<std::string_view>(*expectedCertificateSHA1) : std::nullopt);
        // The signer's callback only calls card.sign, so the generic ADF has to be selected again
        // before the signer starts.
        card.selectMF();
        card.selectGenericADF();
        report(progress, Step::signing);
        Bytes xml = XAdESSigner().sign(
            files, format, type, digest, certificate, XAdESSigner::builtInChain(),
            [&](ByteView signedInfo) { return card.sign(digestInfo(digest, signedInfo)); }, timestamping(progress),
            &XAdESSigner::fetchOCSPResponse);
        report(progress, Step::done);
        return xml;
    });
}

Bytes SigningService::signXAdES(const std::vector<std::filesystem::path>& files, XAdESSigner::Format format,
                                XAdESSigner::SigType type, DigestAlgorithm digest, ByteView certificateDER,
                                const Progress& progress, const RemoteSignature& remoteSignature) {
    Bytes xml = XAdESSigner().sign(
        files, format, type, digest, certificateDER, XAdESSigner::builtInChain(),
        [&](ByteView signedInfo) {
            // Reported inside the callback, so the step appears when a signature is really
            // requested, and again if the signer asks more than once.
            report(progress, Step::signing);
            return remoteSignature(digestInfo(digest, signedInfo));
        },
        timestamping(progress), &XAdESSigner::fetchOCSPResponse);
    report(progress, Step::done);
    return xml;
}

// Failures on one reader do not end the listing: that reader is left out and the next one is
// tried. If the readers cannot be listed at all, the result is empty and the cache is cleared.
std::vector<SigningService::CardEntry> SigningService::listCards() {
    std::vector<CardEntry> entries;
    std::vector<std::string> readers;
    try {
        readers = readersWithCards();
    } catch (...) {}
    for (const std::string& reader : readers) {
        std::optional<CertificateSummary> summary;
        {
            // Held for one reader at a time and released before the cache is updated, so other
            // card work can run between readers.
            std::scoped_lock lock(cardLock_);
            std::shared_ptr<CardTransport> transport;
            try {
                transport = transportFactory(reader);
            } catch (...) {
                continue;
            }
            if (!transport) continue;
            // With tokens enabled, a card whose ATR belongs to a known token family is
            // disconnected and left out before any card command is sent by this function. An ATR
            // that cannot be read does not exclude the card.
            if (tokensEnabledLocked()) {
                std::optional<Bytes> atr;
                try {
                    atr = transport->atr();
                } catch (...) {}
                if (atr && TokenRecognizer::family(atr)) {
                    transport->disconnect();
                    continue;
                }
            }
            try {
                // The frame lives inside the try block, so it is destroyed before the transport is
                // disconnected below, whether or not the reading succeeded.
                CardFrame frame(transport);
                CosmoXCard& card = frame.card();
                card.authenticate();
                card.selectMF();
                card.selectGenericADF();
                summary.emplace(card.readCertificate());
            } catch (...) {}
            transport->disconnect();
        }
        if (!summary) continue;
        {
            std::scoped_lock lock(cacheLock_);
            // The cache gets a copy; this must come before the summary is moved into the result.
            certificateByReader_.insert_or_assign(reader, *summary);
        }
        entries.push_back({reader, std::move(*summary)});
    }
    std::scoped_lock lock(cacheLock_);
    // Drops readers that no longer hold a card: with "A" and "B" cached and only "B" listed now,
    // "A" goes.
    std::erase_if(certificateByReader_, [&](const auto& entry) {
        return std::find(readers.begin(), readers.end(), entry.first) == readers.end();
    });
    return entries;
}

// Tries the cache first, which needs no card access, and reads all cards again only when that
// gives no usable reader.
std::optional<std::string> SigningService::readerForCertificateSHA1(std::string_view sha1Text) {
    const std::string wanted = lower(sha1Text);
    std::optional<std::string> cached;
    {
        // The lock ends with this block because listCards, called further down, takes cacheLock_
        // itself.
        std::scoped_lock lock(cacheLock_);
        for (const auto& [reader, summary] : certificateByReader_)
            if (summary.sha1Hex == wanted) {
                cached = reader;
                break;
            }
    }
    if (cached) {
        std::vector<std::string> readers;
        try {
            readers = readersWithCards();
        } catch (...) {}
        // This shows that the reader still holds a card, not that it is the same card. Pass the
        // fingerprint on to signPDF or signXAdES so that a swapped card is noticed there.
        if (std::find(readers.begin(), readers.end(), *cached) != readers.end()) return cached;
    }
    for (const auto& entry : listCards())
        if (entry.certificate.sha1Hex == wanted) return entry.reader;
    return std::nullopt;
}

SigningService::CertificateSummary SigningService::readCertificate(const std::optional<std::string>& reader) {
    CertificateSummary summary = withCard(reader, {}, [](CosmoXCard& card) {
        card.selectMF();
        card.selectGenericADF();
        return CertificateSummary(card.readCertificate());
    });
    // The cache is keyed by reader name, so a certificate read without a named reader is returned
    // but not stored.
    if (reader) {
        std::scoped_lock lock(cacheLock_);
        certificateByReader_.insert_or_assign(*reader, summary);
    }
    return summary;
}

namespace {

// Bounds the search in outputURL, and so the number of file system checks for one name.
constexpr int maxOutputCandidates = 10000;

// For "a.pdf" the first candidate is "a-semnat.pdf" and the second "a-semnat 2.pdf"; the number
// appears only from 2 on.
std::filesystem::path candidateName(const std::filesystem::path& folder, const std::string& stem,
                                    const std::string& ext, int n) {
    std::string name = stem + "-semnat";
    VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
    if (n > 1) name += " " + std::to_string(n);
    VELMORA_GCC12_BOGUS_RESTRICT_END
    if (!ext.empty()) name += "." + ext;
    return folder / name;
}

// Only "no such file" makes a name free; a dangling link is taken. Any other answer (a name too long,
// a loop, a folder that cannot be searched) would be the same for every candidate: it ends the search.
bool taken(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    throw Error("cannot name the output " + p.string() + ": " + std::strerror(errno));
}

// A given extension is used as it is, without a leading dot. Otherwise the input's last one is
// taken and its dot removed: "a.tar.gz" gives "gz", and the stem keeps "a.tar".
std::string extensionOf(const std::filesystem::path& input, const std::optional<std::string>& pathExtension) {
    if (pathExtension) return *pathExtension;
    std::string ext = input.filename().extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

}  // namespace

// Returns the first name that is free at the moment of the check. Nothing is created or reserved,
// so another process can still take the name afterwards.
std::filesystem::path SigningService::outputURL(const std::filesystem::path& input,
                                                const std::optional<std::string>& pathExtension) {
    const std::filesystem::path folder = input.parent_path();
    const std::string stem = input.filename().stem().string();
    const std::string ext = extensionOf(input, pathExtension);
    for (int n = 1; n <= maxOutputCandidates; ++n) {
        std::filesystem::path candidate = candidateName(folder, stem, ext, n);
        if (!taken(candidate)) return candidate;
    }
    throw Error("cannot name the output: every name up to \"" +
                candidateName({}, stem, ext, maxOutputCandidates).string() + "\" is taken in " +
                (folder.empty() ? std::string(".") : folder.string()));
}

std::filesystem::path SigningService::writeOutput(const std::filesystem::path& input,
                                                  const std::optional<std::string>& pathExtension, ByteView bytes) {
    // An input without a folder means the current directory. outputURL then returns a bare file
    // name, which refers to the same place.
    const std::filesystem::path folder = input.has_parent_path() ? input.parent_path() : ".";
    // The name is passed as a callback, not as a fixed path, so each call searches again from the
    // first candidate and sees files that have appeared since.
    return OutputFile::createNew(folder, bytes, [&] { return outputURL(input, pathExtension); });
}

// The detached files matter only for XAdES; for a PDF they are ignored.
std::vector<Validator::Report> SigningService::verify(ByteView document, bool isPDF,
                                                      const std::map<std::string, Bytes>& detached) {
    if (isPDF) return Validator::validatePDF(document);
    return Validator::validateXAdES(document, detached);
}

}  // namespace velmora
