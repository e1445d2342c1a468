/*
 * Holds one general name, whose tag octet selects the alternative in force. Each setter stores its
 * value and switches the tag; encodedLength, encode and decode then branch on that tag, first for
 * the text alternatives and then by a switch. Members of other alternatives are left as they were
 * and are ignored when writing. A new alternative therefore needs a branch in all three methods,
 * and the length and the writing must agree.
 */
#include "GeneralName.h"

#include "Buffer.h"
#include "EDIPartyName.h"
#include "Name.h"
#include "ObjectIdentifier.h"
#include "OtherName.h"
#include "derElement.h"
#include "ownedCopy.h"
#include "pkiText.h"

#include <cstring>
#include <string>

namespace {

// Names the tags whose value lives in the shared text member; encodedLength, encode and decode all
// test this before their switch.
bool isTextTag(unsigned char tag) {
    return tag == GeneralName::tagRfc822Name || tag == GeneralName::tagDnsName ||
           tag == GeneralName::tagX400Address || tag == GeneralName::tagUri;
}

bool keptInUri(unsigned char c) {
    // The test for a zero byte is needed because strchr also finds the terminator of the string it
    // searches.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c && std::strchr("!$&'()*+,-./:;?_@", c));
}

}  // namespace

GeneralName::GeneralName() = default;

GeneralName::~GeneralName() = default;

// Copies every member, including those the tag does not select at present.
GeneralName* GeneralName::clone() const {
    auto* copy = new GeneralName();
    copy->tag = tag;
    copy->registeredId.reset(cloneOf(registeredId));
    copy->text = textCopy(text.get());
    copy->directoryName.reset(cloneOf(directoryName));
    copy->ediPartyName.reset(cloneOf(ediPartyName));
    copy->otherName.reset(cloneOf(otherName));
    copy->ipAddress = ipAddress;
    return copy;
}

void GeneralName::setText(unsigned char newTag, const char* value) {
    // The tag changes even for a null value, so the alternative is then selected with no text. Any
    // text set under another of the text alternatives is replaced.
    tag = newTag;
    text = textCopy(value);
}

void GeneralName::setRfc822Name(const char* value) {
    setText(tagRfc822Name, value);
}

void GeneralName::setDnsName(const char* value) {
    setText(tagDnsName, value);
}

void GeneralName::setX400Address(const char* value) {
    setText(tagX400Address, value);
}

void GeneralName::setURI(const char* value) {
    if (!value) {
        setText(tagUri, nullptr);
        return;
    }
    std::string escaped;
    static const char digits[] = "0123456789ABCDEF";
    // Bytes are taken as unsigned so that values from 0x80 up give a table index of 0 to 15 after
    // the shift. A space, 0x20, splits into 2 and 0 and becomes %20; the two UTF-8 bytes C3 A9
    // become %C3%A9.
    for (const auto* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
        if (keptInUri(*p)) {
            escaped += char(*p);
        } else {
            escaped += '%';
            escaped += digits[*p >> 4];
            escaped += digits[*p & 0x0F];
        }
    }
    setText(tagUri, escaped.c_str());
}

char* GeneralName::getRfc822Name() const {
    return newTextCopy(text.get());
}

char* GeneralName::getDnsName() const {
    return newTextCopy(text.get());
}

char* GeneralName::getX400Address() const {
    return newTextCopy(text.get());
}

char* GeneralName::getURI() const {
    return newTextCopy(text.get());
}

void GeneralName::setDirectoryName(const Name* name) {
    // Null still selects this alternative but leaves it empty; encodedLength then gives 0 and
    // encode writes nothing. The setters for ediPartyName and otherName work the same way.
    tag = tagDirectoryName;
    directoryName.reset(name ? name->clone() : nullptr);
}

Name* GeneralName::getDirectoryName() const {
    return cloneOf(directoryName);
}

void GeneralName::setEdiPartyName(const EDIPartyName* name) {
    tag = tagEdiPartyName;
    ediPartyName.reset(name ? name->clone() : nullptr);
}

EDIPartyName* GeneralName::getEdiPartyName() const {
    return cloneOf(ediPartyName);
}

void GeneralName::setOtherName(const OtherName* name) {
    tag = tagOtherName;
    otherName.reset(name ? name->clone() : nullptr);
}

OtherName* GeneralName::getOtherName() const {
    return cloneOf(otherName);
}

void GeneralName::setIpAddress(const unsigned char* bytes, uint32_t n) {
    tag = tagIpAddress;
    ipAddress.set(bytes, n);
}

unsigned char* GeneralName::getIpAddress() const {
    return ipAddress.copy();
}

void GeneralName::setRegisteredId(const char* oidText) {
    tag = tagRegisteredId;
    // The text is parsed into an identifier here, so getRegisteredId gives text made from that
    // identifier, not the caller's string.
    registeredId.reset(oidText ? new ObjectIdentifier(oidText) : nullptr);
}

char* GeneralName::getRegisteredId() const {
    return registeredId ? registeredId->toText() : nullptr;
}

// ---- DER ----------------------------------------------------------------------------------------

uint32_t GeneralName::encodedLength(Buffer* b) const {
    if (isTextTag(tag))
        return b->textTaggedEncodedLength(text.get(), tag);
    switch (tag) {
    case tagIpAddress:
        return b->octetStringTaggedEncodedLength(ipAddress.get(), ipAddress.size(), tag);
    case tagRegisteredId:
        // The same size as the universal OBJECT IDENTIFIER: one tag octet.
        return b->objectIdentifierEncodedLength(registeredId.get());
    case tagOtherName:
        // The implicit tag replaces the one-octet tag of the inner structure, so its ordinary
        // length is right for the tagged form too. The same holds for ediPartyName.
        return otherName ? otherName->encodedLength(b) : 0;
    case tagEdiPartyName:
        return ediPartyName ? ediPartyName->encodedLength(b) : 0;
    case tagDirectoryName:
        if (!directoryName)
            return 0;
        // The explicit tag wraps the whole Name, so its header is added to the Name's own length.
        // A Name of 20 octets gives A4 14 in front and 22 in all.
        return b->headerLength(tag, directoryName->encodedLength(b)) +
               directoryName->encodedLength(b);
    default:
        return 0;
    }
}

void GeneralName::encode(Buffer* b) const {
    if (isTextTag(tag)) {
        b->writeTextTagged(text.get(), tag);
        return;
    }
    switch (tag) {
    case tagIpAddress:
        b->writeOctetStringTagged(ipAddress.get(), ipAddress.size(), tag);
        break;
    case tagRegisteredId:
        b->writeObjectIdentifierTagged(registeredId.get(), tag);
        break;
    case tagOtherName:
        if (otherName)
            otherName->encodeTagged(tag, b);
        break;
    case tagEdiPartyName:
        if (ediPartyName)
            ediPartyName->encodeTagged(tag, b);
        break;
    case tagDirectoryName:
        if (directoryName) {
            // The Name keeps its own header inside this one, unlike the implicit alternatives
            // above, whose tag is passed to encodeTagged.
            b->writeHeader(tag, directoryName->encodedLength(b));
            directoryName->encode(b);
        }
        break;
    default:
        break;
    }
}

int GeneralName::decode(Buffer* b) {
    uint32_t length;
    // The tag is peeked straight into the member, leaving the header for the reader chosen below.
    // A later failure therefore leaves the new tag in place, whatever was held before.
    if (!b->peekHeader(&tag, &length))
        return 0;
    if (isTextTag(tag)) {
        char* read = nullptr;
        int ok = b->readTextTagged(&read, tag);
        // The text member takes ownership of the array that was read and frees the earlier one.
        text.reset(read);
        return ok;
    }
    switch (tag) {
    case tagIpAddress: {
        unsigned char* read = nullptr;
        uint32_t n = 0;
        int ok = b->readOctetStringTagged(&read, &n, tag);
        ipAddress.adopt(read, n);
        return ok;
    }
    case tagRegisteredId:
        // A new object is installed before reading, so what was held for this alternative is gone
        // even when the read fails. The structured alternatives below do the same.
        registeredId.reset(new ObjectIdentifier());
        return b->readObjectIdentifierTagged(registeredId.get(), tag);
    case tagOtherName:
        otherName.reset(new OtherName());
        return otherName->decodeTagged(tag, b);
    case tagEdiPartyName:
        ediPartyName.reset(new EDIPartyName());
        return ediPartyName->decodeTagged(tag, b);
    case tagDirectoryName: {
        directoryName.reset(new Name());
        uint32_t end;
        // The Name must end exactly where the explicit wrapper ends. With a wrapper of 20 octets
        // and a Name of 18, the position stops 2 short of end and the result is 0.
        return readElementHeader(b, tag, &end) && directoryName->decode(b) &&
                       b->getPosition() == end
                   ? 1
                   : 0;
    }
    default:
        return 0;
    }
}
