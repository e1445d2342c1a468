/*
 * Opens PC/SC contexts and drives one card handle through connecting, commands and transactions.
 * Card borrows its context from a Session that must already be open, and the protocol negotiated
 * by connect or reconnect decides how transmit frames its commands.
 */
#include "tokend/kit/Card.h"

namespace Security::PCSC {

Session::~Session() {
    close();
}

void Session::open(DWORD scope) {
    if (!opened)
        opened = SCardEstablishContext(scope, nullptr, nullptr, &context) == SCARD_S_SUCCESS;
}

void Session::close() {
    if (opened)
        SCardReleaseContext(context);
    opened = false;
}

// The derived part is already destroyed here, so a virtual didDisconnect would reach only Card's
// empty version; the handle is released directly.
Card::~Card() {
    if (connected)
        SCardDisconnect(card, SCARD_LEAVE_CARD);
}

void Card::connect(Session& session, const std::string& readerName, DWORD share, DWORD protocols) {
    if (!session.isOpen())
        throw Error(SCARD_E_NO_SERVICE);
    if (connected)
        disconnect();
    context = session.handle();
    Error::check(SCardConnect(context, readerName.c_str(), share, protocols, &card, &protocol));
    mReaderName = readerName;
    connected = true;
    resetMark = false;
    depth = 0;
}

void Card::reconnect(DWORD share, DWORD protocols, DWORD initialization) {
    if (!connected)
        throw Error(SCARD_E_INVALID_HANDLE);
    Error::check(SCardReconnect(card, share, protocols, initialization, &protocol));
    resetMark = false;
    // A reconnect ends whatever transaction the handle held.
    depth = 0;
    if (initialization != SCARD_LEAVE_CARD)
        didDisconnect();
}

void Card::disconnect(DWORD disposition) {
    if (!connected)
        return;
    connected = false;
    depth = 0;
    SCardDisconnect(card, disposition);
    didDisconnect();
}

void Card::transmit(const unsigned char* in, size_t inLength, unsigned char* out,
                    size_t& outLength) {
    if (!connected)
        throw Error(SCARD_E_INVALID_HANDLE);
    // If reconnect throws, the mark stays set and the next command tries again.
    if (resetMark)
        reconnect();
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    DWORD length = outLength;
    LONG rv = SCardTransmit(card, pci, in, inLength, nullptr, out, &length);
    if (rv == SCARD_W_RESET_CARD)
        resetMark = true;
    Error::check(rv);
    outLength = length;
}

void Card::begin() {
    if (!connected)
        throw Error(SCARD_E_INVALID_HANDLE);
    // A failed SCardBeginTransaction throws before the count rises, so depth stays 0.
    if (depth == 0)
        Error::check(SCardBeginTransaction(card));
    ++depth;
}

void Card::end(DWORD disposition) {
    if (depth == 0)
        return;
    // Two begins and two ends take depth through 1, 2, 1, 0; the disposition of the inner end is
    // dropped.
    if (--depth > 0)
        return;
    LONG rv = SCardEndTransaction(card, disposition);
    // The token is told before the result is checked, so it hears of the reset even when the call
    // failed.
    if (disposition != SCARD_LEAVE_CARD)
        didDisconnect();
    Error::check(rv);
}

}  // namespace Security::PCSC
