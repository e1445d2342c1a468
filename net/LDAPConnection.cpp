/*
 * Moves whole LDAP messages between LDAPMessage objects and the connection's socket. Sending
 * encodes into the connection's one Buffer and writes it out; receiving first sizes the message
 * from its header, then appends the rest to the same Buffer and decodes it. Each call overwrites
 * the Buffer's previous content.
 */
#include "LDAPConnection.h"

#include "Buffer.h"
#include "Logger.h"
#include "Socket.h"

unsigned char LDAPConnection::sendMessage(const LDAPMessage& message) {
    Buffer* buffer = getBuffer();
    buffer->clear();
    const uint32_t length = message.encodedLength();
    if (buffer->getCapacity() < length)
        buffer->reserve(length + 10);
    message.encode(*buffer);
    return socket()->sendBuffer(buffer, buffer->getLength()) == 0 ? 255 : 0;
}

void LDAPConnection::logFailure(const char* what) {
    if (logger())
        logger()->log(3, "%.3d %s %s", 4, what, getHost());
}

// The tag and the first length byte, then the rest of the length field: never a byte of the
// next message.
uint64_t LDAPConnection::receiveHeader() {
    Buffer* buffer = getBuffer();
    unsigned char header[LDAPMessage::maxHeader];
    uint32_t have = 0;
    // A short length such as 30 0C is complete after two bytes (14 in all). For 30 82 01 0A the
    // second byte announces two more, so want becomes 4 and the total is 4 + 266 = 270.
    for (uint32_t want = 2; want <= LDAPMessage::maxHeader;) {
        if (socket()->receive(header + have, want - have) != 0)
            return 0;
        have = want;
        const auto total = LDAPMessage::totalLength(header, have);
        if (total) {
            // The bound is checked before the peer's figure is narrowed to 32 bits or used to
            // reserve memory.
            if (*total == 0 || *total > maxMessage)
                return 0;
            buffer->reserve(uint32_t(*total));
            buffer->append(header, have);
            return *total;
        }
        want = 2 + (header[1] & 0x7F);
    }
    return 0;
}

std::unique_ptr<LDAPMessage> LDAPConnection::receiveMessage() {
    Buffer* buffer = getBuffer();
    buffer->clear();
    const uint64_t total = receiveHeader();
    if (total == 0) {
        logFailure("ricezione intestazione");
        return nullptr;
    }
    // The total includes the header bytes already in the buffer, so only the difference is still
    // to come; it is 0 for a message without content.
    const uint32_t rest = uint32_t(total - buffer->getLength());
    if (rest && socket()->receiveIntoBuffer(buffer, rest) != 0) {
        logFailure("ricezione messaggio");
        return nullptr;
    }
    auto message = std::make_unique<LDAPMessage>();
    if (!message->decode(*buffer))
        return nullptr;
    return message;
}
