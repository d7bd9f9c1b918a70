/*
 * Builds a complete XAdES signature document as text, leaving the signing operation, the
 * time-stamp and the OCSP query to callbacks. The path-based sign checks names, reads the files
 * and hands over to the in-memory sign, which digests the files and the signed properties into
 * SignedInfo, has that signed, and then adds the properties that depend on the signature value.
 * Each XML fragment that is digested or signed goes into the document as the same string, so it
 * must not change once its canonical form was taken. One UUID per signature ties the Ids and their
 * references together.
 */
#include "signing/XAdESSigner.hpp"

#include "core/Base64.hpp"
#include "core/CardError.hpp"
#include "core/ChainCerts.hpp"
#include "core/DER.hpp"
#include "signing/CertificateRendering.hpp"
#include "signing/DetachedDocumentAccess.hpp"
#include "signing/TrustRequests.hpp"
#include "signing/TrustServices.hpp"
#include "signing/XMLCanonicalization.hpp"
#include "signing/XMLEscaping.hpp"

#include <uuid/uuid.h>

#include <cstring>
#include <set>

namespace velmora {

namespace {

namespace c14n = XMLCanonicalization;

constexpr const char* xmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>";
constexpr const char* c14nURI = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr const char* c14nWithCommentsURI = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments";

struct SignedFile {
    std::string name;  // last path component
    std::string path;  // absolute file-system path
    ByteView bytes;    // the caller's, alive for the whole signing
};

std::string nameOf(const std::filesystem::path& file) { return file.filename().string(); }
std::string pathOf(const std::filesystem::path& file) { return std::filesystem::absolute(file).string(); }

std::string mediaType(const std::string& name) {
    // Folding ASCII letters by hand keeps the result independent of the locale; NOTE.TXT gives
    // text/plain.
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.ends_with(".txt") ? "text/plain" : "application/octet-stream";
}

std::string element(const std::string& name, const std::string& content) {
    // Neither argument is escaped here, so text from outside has to pass through XMLEscaping
    // first.
    return "<" + name + ">" + content + "</" + name + ">";
}

std::string digestOf(DigestAlgorithm digest, ByteView data) {
    return XAdESProperties::digestPair(digest, hash(digest, data));
}

}  // namespace

XAdESSigner::XAdESSigner()
    : XAdESSigner(Environment{&XAdESSigner::randomUUID, [] { return std::chrono::system_clock::now(); }}) {}

XAdESSigner::XAdESSigner(Environment environment) : environment_(std::move(environment)) {}

std::string XAdESSigner::randomUUID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

void XAdESSigner::checkFileNames(const std::vector<std::filesystem::path>& files) {
    std::set<std::string> names;
    for (const auto& file : files)
        if (!XMLEscaping::canCarry(nameOf(file)) || !XMLEscaping::canCarry(pathOf(file)))
            throw CardError::signFailed("This file name cannot be written into an XML signature");
    for (const auto& file : files)
        if (!names.insert(nameOf(file)).second)
            throw CardError::signFailed("Two files with the same name cannot be signed together");
}

Bytes XAdESSigner::digestInfoForSHA256(ByteView digest) {
    static constexpr std::uint8_t sha256Algorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
    // For a 32-byte digest the content is 15 + 2 + 32 = 49 bytes and the whole DigestInfo 51. The
    // digest's length is not checked here.
    Bytes content(std::begin(sha256Algorithm), std::end(sha256Algorithm));
    append(content, DER::encodeTLV(0x04, digest));
    return DER::encodeTLV(0x30, content);
}

std::vector<Bytes> XAdESSigner::builtInChain() {
    // Passed on as the chain, an empty list makes completeReferences skip the OCSP query, as no
    // issuer is at hand.
    if (ChainCerts::mdQSign().empty()) return {};
    return {ChainCerts::mdQSign()};
}

std::optional<Bytes> XAdESSigner::fetchOCSPResponse(const std::optional<Bytes>& issuerDER, ByteView certDER) {
    if (!issuerDER) return std::nullopt;
    return TrustServices::fetchOCSP(*issuerDER, certDER, TrustServices::ocspURL());
}

Bytes XAdESSigner::sign(const std::vector<std::filesystem::path>& files, Format format, SigType type,
                        DigestAlgorithm digest, ByteView certDER, const std::vector<Bytes>& chainDER,
                        const SignBlock& signBlock, const TSABlock& tsaBlock, const OCSPBlock& ocspDerBlock) const {
    checkFileNames(files);
    std::vector<File> read;
    // The other overload keeps only views of the file contents in its SignedFile list, so read
    // must live until that call returns.
    for (const auto& file : files) read.push_back({file, DetachedDocumentAccess::readNamedFile(file.string())});
    return sign(read, format, type, digest, certDER, chainDER, signBlock, tsaBlock, ocspDerBlock);
}

Bytes XAdESSigner::sign(const std::vector<File>& files, Format format, SigType type, DigestAlgorithm digest,
                        ByteView certDER, const std::vector<Bytes>& chainDER, const SignBlock& signBlock,
                        const TSABlock& tsaBlock, const OCSPBlock& ocspDerBlock) const {
    std::vector<std::filesystem::path> paths;
    for (const auto& file : files) paths.push_back(file.path);
    // Repeated for callers that come straight to this overload; the Ids below rely on unique
    // names.
    checkFileNames(paths);
    const std::string U = environment_.uuid();
    const auto names = CertificateRendering::issuerSerial(certDER);

    std::vector<SignedFile> signedFiles;
    for (const auto& file : files) signedFiles.push_back({nameOf(file.path), pathOf(file.path), file.bytes});

    std::string references, formats, fileObjects;
    for (std::size_t i = 0; i < signedFiles.size(); ++i) {
        const SignedFile& f = signedFiles[i];
        // Kept unescaped here and escaped at both places of use, so the Reference Id and the
        // ObjectReference that points to it agree.
        const std::string referenceId = "SignedFile-Reference-" + U + "-" + f.name;
        std::string uri, digestElements;
        if (type == SigType::detached) {
            // A detached file is digested over its raw bytes, and its reference carries just the
            // name, as in file:/x.txt.
            uri = "file:/" + f.name;
            digestElements = digestOf(digest, f.bytes);
        } else {
            // Each enveloped file has an Id of its own.
            const std::string id =
                signedFiles.size() == 1 ? "FileObject-" + U : "FileObject-" + U + "-" + std::to_string(i + 1);
            // The Object has no xmlns of its own because it ends up inside ds:Signature;
            // canonicalForm is given ds so that the digest fits the element in that place. A
            // single file's Id ends with the UUID, while two files get -1 and -2 after it.
            const std::string object =
                "<ds:Object Encoding=\"UTF-8\" Id=\"" + id + "\">" + base64Encode(f.bytes) + "</ds:Object>";
            digestElements = digestOf(digest, c14n::canonicalForm(object, "ds:Object", {c14n::ds()}));
            uri = "#" + id;
            fileObjects += object;
        }
        references += "<ds:Reference Id=\"" + XMLEscaping::attribute(referenceId) + "\" URI=\"" +
                      XMLEscaping::attribute(uri) + "\">" + digestElements + "</ds:Reference>";
        // The description holds the absolute path, so the file's location on this computer becomes
        // part of the signed data.
        formats += "<xades:DataObjectFormat ObjectReference=\"" + XMLEscaping::attribute(referenceId) + "\">" +
                   element("xades:Description", XMLEscaping::text(f.path)) +
                   element("xades:MimeType", mediaType(f.name)) + "</xades:DataObjectFormat>";
    }

    const std::string signingTime = XAdESProperties::localTimeText(environment_.now());
    const std::string signedProperties =
        "<xades:SignedProperties Id=\"SignedProperties-" + U + "\">" +
        element("xades:SignedSignatureProperties",
                element("xades:SigningTime", signingTime) +
                    element("xades:SigningCertificate",
                            element("xades:Cert",
                                    element("xades:CertDigest", digestOf(digest, certDER)) +
                                        element("xades:IssuerSerial",
                                                element("ds:X509IssuerName", XMLEscaping::text(names.issuerXML)) +
                                                    element("ds:X509SerialNumber", names.serialDecimal))))) +
        "<xades:SignedDataObjectProperties Id=\"SignedDataObjectProperties-" + U + "\">" + formats +
        "</xades:SignedDataObjectProperties></xades:SignedProperties>";

    // signedProperties must be final by now, as its digest goes in here. Both namespaces are in
    // scope where it ends up, ds from Signature and xades from QualifyingProperties, so both are
    // given to canonicalForm; SignedInfo itself sits outside the xades scope and takes ds alone.
    const std::string signedInfo =
        "<ds:SignedInfo Id=\"SignedInfo-" + U + "\"><ds:CanonicalizationMethod Algorithm=\"" +
        (type == SigType::detached ? c14nURI : c14nWithCommentsURI) +
        "\"></ds:CanonicalizationMethod><ds:SignatureMethod Algorithm=\"" + std::string(signatureURI(digest)) +
        "\"></ds:SignatureMethod><ds:Reference Id=\"SignedProperties-Reference-" + U +
        "\" Type=\"http://uri.etsi.org/01903#SignedProperties\" URI=\"#SignedProperties-" + U + "\">" +
        digestOf(digest, c14n::canonicalForm(signedProperties, "xades:SignedProperties", {c14n::ds(), c14n::xades()})) +
        "</ds:Reference>" + references + "</ds:SignedInfo>";

    // The callback receives the canonical bytes themselves, not their digest, so hashing with the
    // chosen algorithm is left to it.
    const Bytes signature = signBlock(c14n::canonicalForm(signedInfo, "ds:SignedInfo", {c14n::ds()}));
    const std::string signatureValue =
        "<ds:SignatureValue Id=\"SignatureValue-" + U + "\">" + base64Encode(signature) + "</ds:SignatureValue>";
    const std::string keyInfo = "<ds:KeyInfo Id=\"KeyInfo-" + U + "\">" +
                                element("ds:X509Data", element("ds:X509Certificate", base64Encode(certDER))) +
                                "</ds:KeyInfo>";

    std::string unsignedProperties;
    if (format != Format::bes) {
        // The time-stamp covers the whole canonical ds:SignatureValue element, not the bare
        // signature bytes, so it can be requested only after signing. Format::bes skips this block
        // and calls neither of the two remaining callbacks.
        const Bytes token = tsaBlock(c14n::canonicalForm(signatureValue, "ds:SignatureValue", {c14n::ds()}));
        unsignedProperties = XAdESProperties::signatureTimeStamp(U, token);
        if (format == Format::c)
            unsignedProperties += XAdESProperties::completeReferences(U, certDER, chainDER, ocspDerBlock);
    }
    if (!unsignedProperties.empty())
        unsignedProperties =
            element("xades:UnsignedProperties", element("xades:UnsignedSignatureProperties", unsignedProperties));

    const std::string qualifyingObject = "<ds:Object><xades:QualifyingProperties xmlns:xades=\"" +
                                         std::string(c14n::xadesNamespace) + "\" Target=\"#Signature-" + U + "\">" +
                                         signedProperties + unsignedProperties +
                                         "</xades:QualifyingProperties></ds:Object>";
    // KeyInfo and the unsigned properties are under no reference in SignedInfo, which is why they
    // can be added after signing. Nothing, not even a line break, is put into the digested
    // fragments on the way.
    const std::string document = std::string(xmlDeclaration) + "<ds:Signature xmlns:ds=\"" +
                                 std::string(c14n::dsNamespace) + "\" Id=\"Signature-" + U + "\">" + signedInfo +
                                 signatureValue + keyInfo + qualifyingObject + fileObjects + "</ds:Signature>";
    return bytesOf(document);
}

}  // namespace velmora
