/*
 * Encodes and decodes the outer message envelope with its controls, and works out a message's size
 * from its first bytes. Each header is written before its content, so every length method must
 * count exactly the elements that the matching encode writes. In decoding, a nested Reader covers
 * each element, the tag after the message ID picks the operation class, and that operation then
 * reads itself. The size methods look at header bytes alone, so a receiver can learn how much to
 * fetch before it calls decode.
 */
#include "LDAPMessage.h"

#include "Buffer.h"

using namespace ldapCodec;

namespace {

constexpr unsigned char tagControls = 0xA0;

}  // namespace

// ---- Control ----------------------------------------------------------------------------------

void Control::setControlValue(const unsigned char* bytes, uint32_t length) {
    // A null pointer removes the value, while a non-null one with length 0 stores an empty value,
    // which is still written.
    if (bytes)
        controlValue.emplace(bytes, bytes + length);
    else
        controlValue.reset();
}

uint32_t Control::contentLength() const {
    return textLength(controlType) + (criticality ? byteLength : 0) +
           (controlValue ? bytesLength(*controlValue) : 0);
}

uint32_t Control::encodedLength() const {
    return elementLength(contentLength());
}

void Control::encode(Buffer& out) const {
    writeHeader(out, tagSequence, contentLength());
    writeText(out, controlType);
    // Any nonzero criticality counts as true and goes out as 0xFF, whatever value was set.
    if (criticality)
        writeByte(out, 0xFF, tagBoolean);
    if (controlValue)
        writeBytes(out, *controlValue);
}

int Control::decode(Buffer& in) {
    return decodeFrom(in, *this);
}

bool Control::read(Reader& in) {
    // Both fields may be missing from the element, so they are cleared first; otherwise a reused
    // object would keep the values of an earlier read.
    criticality = 0;
    controlValue.reset();
    Reader content(in);
    std::optional<std::string> type;
    if (!in.open(tagSequence, &content) || !content.readText(&type))
        return false;
    controlType = type.value_or("");
    if (content.peekTag() == tagBoolean && !content.readByte(&criticality, tagBoolean))
        return false;
    if (content.more()) {
        controlValue.emplace();
        if (!content.readBytes(&*controlValue))
            return false;
    }
    return in.close(content);
}

// ---- LDAPMessage ------------------------------------------------------------------------------

LDAPMessage::LDAPMessage(const LDAPMessage& other)
    : messageID(other.messageID),
      protocolOp(other.protocolOp ? other.protocolOp->clone() : nullptr),
      controls(other.controls) {}

void LDAPMessage::setProtocolOp(const LDAPOperation* operation) {
    protocolOp = operation ? operation->clone() : nullptr;
}

std::unique_ptr<LDAPOperation> LDAPMessage::getProtocolOp() const {
    return protocolOp ? protocolOp->clone() : nullptr;
}

void LDAPMessage::setControls(const std::vector<Control>* list) {
    if (list)
        controls = *list;
    else
        controls.reset();
}

uint32_t LDAPMessage::controlsLength() const {
    uint32_t n = 0;
    // controls must be set here. Both callers test it first.
    for (const auto& c : *controls)
        n += c.encodedLength();
    return n;
}

uint32_t LDAPMessage::contentSize() const {
    return integerLength(messageID) + (protocolOp ? protocolOp->encodedLength() : 0) +
           (controls ? elementLength(controlsLength()) : 0);
}

uint32_t LDAPMessage::encodedLength() const {
    return elementLength(contentSize());
}

void LDAPMessage::encode(Buffer& out) const {
    writeHeader(out, tagSequence, contentSize());
    writeInteger(out, messageID);
    if (protocolOp)
        protocolOp->encode(out);
    // A list that is set but empty passes this test and is written as an element with no content.
    if (!controls)
        return;
    writeHeader(out, tagControls, controlsLength());
    for (const auto& c : *controls)
        c.encode(out);
}

int LDAPMessage::decode(Buffer& in) {
    protocolOp.reset();
    controls.reset();
    Reader whole(in), content(in);
    if (!whole.open(tagSequence, &content) || !content.readInteger(&messageID))
        return 0;
    // The tag is only peeked at, because the operation reads its own header. A tag of no known
    // class gives null and fails the decode.
    auto operation = newOperationFor(content.peekTag());
    if (!operation || !operation->read(content))
        return 0;
    if (content.more()) {
        // The tag of the controls is not checked: servers are known to vary it.
        Reader list(content);
        if (!content.open(-1, &list))
            return 0;
        controls.emplace();
        while (list.more()) {
            controls->emplace_back();
            if (!controls->back().read(list))
                return 0;
        }
        if (!content.close(list))
            return 0;
    }
    if (!whole.close(content))
        return 0;
    // Stored only once the envelope has closed properly, so a failed decode leaves no operation
    // behind.
    protocolOp = std::move(operation);
    return 1;
}

std::optional<uint64_t> LDAPMessage::totalLength(const unsigned char* bytes, uint32_t available) {
    if (available < 2)
        return std::nullopt;
    if (bytes[0] != tagSequence)
        return 0;
    // Short form: the second byte is the content length itself, so 30 0C gives 2 + 12 = 14.
    if (bytes[1] < 0x80)
        return 2 + uint64_t(bytes[1]);
    const uint32_t count = bytes[1] & 0x7F;
    // A count of 0 is the indefinite form, 0x80. Four length bytes are the most that fit in
    // maxHeader: 2 + 4 = 6.
    if (count == 0 || count > 4)
        return 0;
    if (available < 2 + count)
        return std::nullopt;
    // The length bytes are big-endian: 30 82 01 2C gives 1 * 256 + 44 = 300, and a total of 2 + 2
    // + 300 = 304. The sum needs 64 bits because four length bytes can fill 32 by themselves.
    uint64_t length = 0;
    for (uint32_t i = 0; i < count; ++i)
        length = length << 8 | bytes[2 + i];
    return 2 + count + length;
}

namespace {

uint64_t totalAtPosition(const Buffer& in) {
    const uint32_t position = in.getPosition();
    // Also keeps the unsigned subtraction below from wrapping.
    if (position >= in.getLength())
        return 0;
    return LDAPMessage::totalLength(in.getData() + position, in.getLength() - position).value_or(0);
}

}  // namespace

uint32_t LDAPMessage::remainingLength(const Buffer& in) {
    const uint64_t total = totalAtPosition(in);
    // A total of 304 leaves 294 bytes to fetch. The cap matters for a total that does not fit in
    // 32 bits.
    return total > 10 ? uint32_t(std::min<uint64_t>(total - 10, UINT32_MAX)) : 0;
}

uint32_t LDAPMessage::contentLength(const Buffer& in) {
    const uint64_t total = totalAtPosition(in);
    if (total == 0)
        return 0;
    // A nonzero total means that at least two bytes were available, so this index is in range.
    const unsigned char first = in.getData()[in.getPosition() + 1];
    // With a total of 304 and a second byte of 0x82 this is 304 - 2 - 2 = 300.
    return uint32_t(total - 2 - (first < 0x80 ? 0 : first & 0x7F));
}
