/*
 * Joins three ASN.1 directories into the list of card keys usable for file decryption. `parse`
 * decodes them, and `keyOf` checks one private key record at a time, following its identifier to a
 * certificate record and its authentication identifier to a PIN record. A record that `keyOf`
 * refuses yields no key but does not stop the others. Identifiers have to be unambiguous at each
 * lookup, and keys that share one are left out together. Helpers hand out pointers into the
 * decoded lists, which `parse` keeps alive until it returns.
 */
#include "protection/CardEncryptionDirectory.hpp"

#include "core/TextEncoding.hpp"
#include "protection/FileProtectionError.hpp"
#include "protection/ProtectionASN1.hpp"

#include <algorithm>
#include <optional>

namespace velmora {

namespace {

using Element = ProtectionASN1;

constexpr std::uint8_t tagInteger = 0x02, tagBitString = 0x03, tagOctetString = 0x04, tagEnumerated = 0x0A,
                       tagUTF8String = 0x0C, tagSequence = 0x30, tagTypeAttributes = 0xA1, tagPINReference = 0x80;

const Element* firstWithTag(const std::vector<Element>& list, std::uint8_t tag, std::size_t from = 0) {
    for (std::size_t i = from; i < list.size(); ++i)
        if (list[i].tag == tag) return &list[i];
    return nullptr;
}

// Turns the decoder's FileProtectionError into an empty value, so an unreadable number rejects one
// record and not the whole directory.
std::optional<std::int32_t> integerOf(const Element& e) {
    try {
        return e.integerValue();
    } catch (const FileProtectionError&) {
        return std::nullopt;
    }
}

// A directory object: SEQUENCE { common object attributes, class attributes SEQUENCE { identifier
// OCTET STRING, ... }, ... }. The identifier, or nothing when the record has another shape.
const Bytes* identifierOf(const Element& record) {
    if (record.tag != tagSequence || record.children.size() < 3) return nullptr;
    const Element& classAttributes = record.children[1];
    if (classAttributes.tag != tagSequence || classAttributes.children.empty() ||
        classAttributes.children[0].tag != tagOctetString)
        return nullptr;
    return &classAttributes.children[0].content;
}

// The one record that carries the identifier; nothing for none or several.
const Element* uniqueRecord(const std::vector<Element>& records, const Bytes& identifier) {
    const Element* found = nullptr;
    for (const Element& record : records) {
        const Bytes* id = identifierOf(record);
        if (id == nullptr || *id != identifier) continue;
        // A second match ends the search with nothing, since there is no telling which of the two
        // records is meant.
        if (found != nullptr) return nullptr;
        found = &record;
    }
    return found;
}

std::optional<Bytes> certificatePath(const std::vector<Element>& certificates, const Bytes& id) {
    const Element* record = uniqueRecord(certificates, id);
    if (record == nullptr) return std::nullopt;
    const Element* type = firstWithTag(record->children, tagTypeAttributes);
    if (type == nullptr || type->children.empty()) return std::nullopt;
    const Element& attributes = type->children[0];
    if (attributes.tag != tagSequence || attributes.children.empty()) return std::nullopt;
    const Element& path = attributes.children[0];
    // Just one path component is accepted, and below it must have two bytes; a path of several
    // steps drops the key.
    if (path.tag != tagSequence || path.children.size() != 1) return std::nullopt;
    const Element& fid = path.children[0];
    if (fid.tag != tagOctetString || fid.content.size() != 2) return std::nullopt;
    return fid.content;
}

struct PINRules {
    int minimum = 0;
    int maximum = 0;
};

std::optional<PINRules> pinRules(const std::vector<Element>& authObjects, const Bytes& authId) {
    const Element* record = uniqueRecord(authObjects, authId);
    if (record == nullptr) return std::nullopt;
    const Element* type = firstWithTag(record->children, tagTypeAttributes);
    if (type == nullptr || type->children.empty()) return std::nullopt;
    const Element& pin = type->children[0];
    if (pin.tag != tagSequence || pin.children.size() < 4) return std::nullopt;
    // The first content byte of a BIT STRING counts its unused bits, so the flags start at
    // content[1], highest bit first; 0x07 covers flags 5 to 7.
    const Element& flags = pin.children[0];
    // needs-padding, unblockingPin and soPin make the PIN unusable here.
    if (flags.tag != tagBitString || flags.content.size() < 2 || (flags.content[1] & 0x07) != 0) return std::nullopt;
    const Element& pinType = pin.children[1];
    if (pinType.tag != tagEnumerated) return std::nullopt;
    const auto typeValue = integerOf(pinType);
    // An empty optional compares unequal to a number, so an unreadable type is rejected here as
    // well.
    if (typeValue != 1 && typeValue != 2) return std::nullopt;  // ascii-numeric, utf8
    if (pin.children[2].tag != tagInteger || pin.children[3].tag != tagInteger) return std::nullopt;
    const auto minimum = integerOf(pin.children[2]);
    const auto stored = integerOf(pin.children[3]);
    if (!minimum || !stored) return std::nullopt;
    const Element* reference = firstWithTag(pin.children, tagPINReference);
    if (reference == nullptr || integerOf(*reference) != 3) return std::nullopt;
    std::optional<std::int32_t> maximum = stored;
    // The search starts after the four fixed elements, so it cannot pick up the minimum or the
    // stored length. A maximum that is present but unreadable empties the value and rejects the
    // record; it does not fall back to the stored length.
    if (const Element* given = firstWithTag(pin.children, tagInteger, 4)) maximum = integerOf(*given);
    // Minimum 6 and stored length 12 fail without a maximum, since 12 exceeds 8; with a maximum of
    // 8 the range 6 to 8 is accepted.
    if (!maximum || *minimum < 4 || *maximum < *minimum || *maximum > 8) return std::nullopt;
    return PINRules{*minimum, *maximum};
}

std::optional<CardEncryptionDirectory::Key> keyOf(const Element& record, const std::vector<Element>& certificates,
                                                  const std::vector<Element>& authObjects) {
    if (record.tag != tagSequence || record.children.size() < 3) return std::nullopt;
    const Element& common = record.children[0];
    const Element& keyAttributes = record.children[1];
    if (common.tag != tagSequence || keyAttributes.tag != tagSequence) return std::nullopt;

    // A user-consent count other than 0 asks for the PIN before every use: not for file decryption.
    for (const Element& c : common.children)
        if (c.tag == tagInteger && std::any_of(c.content.begin(), c.content.end(), [](auto b) { return b != 0; }))
            return std::nullopt;
    // Names the PIN record to look up; without it the PIN lengths would be unknown, so the key is
    // dropped.
    const Element* authId = firstWithTag(common.children, tagOctetString);
    if (authId == nullptr) return std::nullopt;

    const auto& k = keyAttributes.children;
    if (k.size() < 3 || k[0].tag != tagOctetString || k[1].tag != tagBitString) return std::nullopt;
    if (k[1].content.size() < 2 || (k[1].content[1] & 0x40) == 0) return std::nullopt;  // decrypt usage
    // Searched for and not taken at a fixed index, so other elements may stand between the usage
    // and the reference.
    const Element* referenceElement = firstWithTag(k, tagInteger, 2);
    if (referenceElement == nullptr) return std::nullopt;
    const auto reference = integerOf(*referenceElement);
    // This range keeps the later cast to one byte exact.
    if (!reference || *reference < 1 || *reference > 255) return std::nullopt;

    const Element* type = firstWithTag(record.children, tagTypeAttributes);
    if (type == nullptr || type->children.empty()) return std::nullopt;
    const Element& rsa = type->children[0];
    if (rsa.tag != tagSequence || rsa.children.size() < 2) return std::nullopt;
    const Element& keyPath = rsa.children[0];
    if (keyPath.tag != tagSequence || keyPath.children.empty() || keyPath.children[0].tag != tagOctetString)
        return std::nullopt;
    if (rsa.children[1].tag != tagInteger) return std::nullopt;
    const auto bits = integerOf(rsa.children[1]);
    // Sizes are matched exactly, and an unreadable one is rejected too; 3072 bits later give 384
    // modulus bytes.
    if (bits != 2048 && bits != 3072 && bits != 4096 && bits != 8192) return std::nullopt;

    const auto path = certificatePath(certificates, k[0].content);
    if (!path) return std::nullopt;
    const auto rules = pinRules(authObjects, authId->content);
    if (!rules) return std::nullopt;

    CardEncryptionDirectory::Key key;
    key.id = k[0].content;
    // A missing or ill-formed label does not cost the key; only the assignment is left out.
    if (const Element* label = firstWithTag(common.children, tagUTF8String);
        label != nullptr && text::isValidUTF8(label->content))
        key.label.assign(label->content.begin(), label->content.end());
    key.reference = static_cast<std::uint8_t>(*reference);
    key.modulusBytes = *bits / 8;
    // pinRules has accepted no other reference than 3.
    key.pinReference = 3;
    key.minimumPINLength = rules->minimum;
    key.maximumPINLength = rules->maximum;
    key.certificatePath = *path;
    return key;
}

}  // namespace

std::vector<CardEncryptionDirectory::Key> CardEncryptionDirectory::parse(ByteView privateKeys, ByteView certificates,
                                                                         ByteView authObjects) {
    const std::vector<Element> auth = ProtectionASN1::elements(authObjects);
    const std::vector<Element> certs = ProtectionASN1::elements(certificates);
    const std::vector<Element> keys = ProtectionASN1::elements(privateKeys);
    std::vector<Key> built;
    for (const Element& record : keys)
        if (auto key = keyOf(record, certs, auth)) built.push_back(std::move(*key));
    std::vector<Key> unique;
    // Counts in `built` and not in `unique`, or the first of two equal identifiers would survive.
    // Identifiers A, B, A leave just B. Records that keyOf refused are not counted.
    for (const Key& key : built)
        if (std::count_if(built.begin(), built.end(), [&](const Key& other) { return other.id == key.id; }) == 1)
            unique.push_back(key);
    return unique;
}

// Depends on the certificate bytes alone, so two identities with the same certificate share it.
std::string CardEncryptionIdentity::fingerprint() const { return hexString(sha256(certificate)); }

}  // namespace velmora
