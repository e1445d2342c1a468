// The PC/SC side of a token: one context and one card connection in one reader. Transactions nest:
// only the outermost begin and end reach pcscd. A reset seen by a command marks the card, and the
// next command reconnects first; a disconnect or a reset at the end of a transaction is reported
// to the token through didDisconnect.
#pragma once

#include "tokend/kit/Errors.h"

#include <PCSC/winscard.h>

#include <cstddef>
#include <string>

namespace Security::PCSC {

class Session {
public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Establishes the context with the given scope; a failure leaves the session closed.
    void open(DWORD scope = SCARD_SCOPE_SYSTEM);
    void close();
    bool isOpen() const { return opened; }
    SCARDCONTEXT handle() const { return context; }

private:
    SCARDCONTEXT context = 0;
    bool opened = false;
};

class Card {
public:
    Card() = default;
    virtual ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    void connect(Session& session, const std::string& reader, DWORD share = SCARD_SHARE_SHARED,
                 DWORD protocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    void reconnect(DWORD share = SCARD_SHARE_SHARED,
                   DWORD protocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                   DWORD initialization = SCARD_LEAVE_CARD);
    void disconnect(DWORD disposition = SCARD_LEAVE_CARD);
    bool isConnected() const { return connected; }
    const std::string& readerName() const { return mReaderName; }

    // Sends one APDU; outLength is the buffer size on entry and the answer's length on return.
    void transmit(const unsigned char* in, size_t inLength, unsigned char* out, size_t& outLength);

    void begin();
    void end(DWORD disposition = SCARD_LEAVE_CARD);
    int transactionDepth() const { return depth; }

    // Called after the card was disconnected or reset by this process, and when the token ends.
    virtual void didDisconnect() {}
    virtual void didEnd() {}

private:
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    std::string mReaderName;
    bool connected = false;
    bool resetMark = false;
    int depth = 0;
};

}  // namespace Security::PCSC
