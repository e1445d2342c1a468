/*
 * Asks the PC/SC service for the first reader, connects to its card and turns the ATR bytes into
 * text. calculateAtr stores each result in a static string, an empty one after a failure too, so
 * an old card's ATR does not survive a failed reading. atr returns that string without touching
 * the reader.
 */
#include "InitialsChecks.h"

#include <PCSC/winscard.h>

#include <vector>

namespace {

QString& lastAtr() {
    static QString held;
    return held;
}

// The context and the card handle released on every way out.
struct Connection {
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    bool established = false;
    bool connected = false;
    ~Connection() {
        // The card goes before the context its handle belongs to. SCARD_LEAVE_CARD does not reset
        // the card, which other programs may be sharing.
        if (connected)
            SCardDisconnect(card, SCARD_LEAVE_CARD);
        if (established)
            SCardReleaseContext(context);
    }
};

QString readAtr() {
    Connection c;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c.context) != SCARD_S_SUCCESS)
        return {};
    c.established = true;
    DWORD size = 0;
    // With no buffer the call gives only the length needed. The list ends with an extra null byte,
    // so a size below 2 holds no reader name.
    if (SCardListReaders(c.context, nullptr, nullptr, &size) != SCARD_S_SUCCESS || size < 2)
        return {};
    std::vector<char> readers(size);
    if (SCardListReaders(c.context, nullptr, readers.data(), &size) != SCARD_S_SUCCESS)
        return {};
    // SCardConnect reads up to the first null byte, hence the first reader; this byte makes sure
    // that there is one.
    readers.back() = '\0';
    DWORD protocol = 0;
    if (SCardConnect(c.context, readers.data(), SCARD_SHARE_SHARED,
                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &c.card, &protocol) != SCARD_S_SUCCESS)
        return {};
    c.connected = true;
    std::vector<char> name(readers.size() + 1);
    DWORD nameLength = DWORD(name.size());
    unsigned char bytes[MAX_ATR_SIZE];
    DWORD atrLength = sizeof bytes;
    DWORD state = 0;
    if (SCardStatus(c.card, name.data(), &nameLength, &state, &protocol, bytes, &atrLength) !=
        SCARD_S_SUCCESS)
        return {};
    QString text;
    // The bytes 3B and 00 become "3B 00 ", with the space at the end kept.
    for (DWORD i = 0; i < atrLength && i < sizeof bytes; ++i)
        text += QString::asprintf("%02X ", bytes[i]);
    return text;
}

}  // namespace

QString InitialsChecks::calculateAtr() {
    lastAtr() = readAtr();
    return lastAtr();
}

QString InitialsChecks::atr() {
    return lastAtr();
}
