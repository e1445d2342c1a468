// LDAPv3 messages over a Connection: one message written, then the answers read one message at a
// time. The Buffer holds one message at a time and is cleared before each send and receive.
// Incoming messages are sized from their outer header and bounded by maxMessage.
#pragma once

#include "Connection.h"
#include "LDAPMessage.h"

#include <memory>

class LDAPConnection : public Connection {
public:
    static constexpr uint64_t maxMessage = NEXA_LDAP_MAX_MESSAGE;

    using Connection::Connection;

    // 255 when the whole encoded message was written.
    unsigned char sendMessage(const LDAPMessage& message);
    // The next message; null when the read or the decode failed (logged when a logger is set).
    std::unique_ptr<LDAPMessage> receiveMessage();

private:
    // Reads the outer header into the buffer: the message's whole size, or 0.
    uint64_t receiveHeader();
    void logFailure(const char* what);
};
