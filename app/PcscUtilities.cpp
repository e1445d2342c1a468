/*
 * Wraps the PC/SC calls around state shared by the whole process: one context, one card handle and
 * the last reader state. The context is established on first need and kept until release.
 * connectCard only watches a reader and records its state, from which atr reads, while connect
 * opens the card that handle returns and disconnect closes. Failure codes are kept in lastCode,
 * which a later success does not reset. Nothing here locks, so callers on several threads must
 * take turns.
 */
#include "PcscUtilities.h"

#include <cstdio>
#include <cstring>

namespace pcsc {

namespace {

SCARDCONTEXT context = 0;
bool haveContext = false;
SCARDHANDLE card = 0;
bool haveCard = false;
LONG lastCode = 0;
SCARD_READERSTATE lastState{};
// lastState.szReader points into this string, so it has to live as long as the state does.
std::string lastReader;

bool establish() {
    if (haveContext)
        return true;
    const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS) {
        lastCode = rv;
        return false;
    }
    haveContext = true;
    return true;
}

// The reader names of the multi-string, or nothing with the failure kept.
bool listReaders(std::vector<std::string>* names) {
    if (!establish())
        return false;
    DWORD size = 0;
    // The first call asks only for the size, the second fills the buffer. The last reader may be
    // unplugged in between, so both check for "no readers", which is an empty list and not a
    // failure.
    LONG rv = SCardListReaders(context, nullptr, nullptr, &size);
    if (rv == SCARD_E_NO_READERS_AVAILABLE)
        return true;
    if (rv != SCARD_S_SUCCESS) {
        lastCode = rv;
        return false;
    }
    // The extra zero byte keeps strlen inside the buffer even if the list lacks its final
    // terminator.
    std::vector<char> multi(size + 1, '\0');
    rv = SCardListReaders(context, nullptr, multi.data(), &size);
    if (rv == SCARD_E_NO_READERS_AVAILABLE)
        return true;
    if (rv != SCARD_S_SUCCESS) {
        lastCode = rv;
        return false;
    }
    printf("SCardListReaders successfull\n");
    // Names follow each other, each ended by a zero, with an empty one last: "A\0BC\0\0" is read
    // at 0 and 2 and stops at 5.
    for (size_t at = 0; at < size && multi[at] != '\0'; at += strlen(&multi[at]) + 1) {
        printf("mszReaders: %s\n", &multi[at]);
        names->emplace_back(&multi[at]);
    }
    return true;
}

}  // namespace

LONG lastError() {
    return lastCode;
}

int mszReaders(std::string* text, size_t* length) {
    std::vector<std::string> names;
    if (!listReaders(&names))
        return 1;
    for (const std::string& name : names) {
        if (!text->empty())
            text->push_back('|');
        text->append(name);
    }
    if (text->empty())
        return -1;
    *length = text->size();
    return 0;
}

std::vector<std::string> readerList(bool onlyWithCard) {
    if (onlyWithCard)
        printf("Testing SCardListReaders\t: ");
    std::vector<std::string> names;
    // On failure the list stays empty, so the loop below never uses a missing context.
    listReaders(&names);
    if (!onlyWithCard)
        return names;
    std::vector<std::string> answering;
    for (const std::string& name : names) {
        SCARDHANDLE probe = 0;
        DWORD protocol = 0;
        if (SCardConnect(context, name.c_str(), SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &probe,
                         &protocol) == SCARD_S_SUCCESS) {
            answering.push_back(name);
            // A probe leaves the card as it was, whereas disconnect resets it.
            SCardDisconnect(probe, SCARD_LEAVE_CARD);
        }
    }
    return answering;
}

int connectCard(const std::string& reader) {
    if (!haveContext && !establish()) {
        printf("connectCard: !hContext\n");
        return -1;
    }
    lastReader = reader;
    lastState = SCARD_READERSTATE{};
    lastState.szReader = lastReader.c_str();
    // Claiming the reader is empty makes the call return at once if a card is already in. A reader
    // that stays empty ends in a timeout, which is kept as the last error.
    lastState.dwCurrentState = SCARD_STATE_EMPTY;
    const LONG rv = SCardGetStatusChange(context, 1000, &lastState, 1);
    if (rv != SCARD_S_SUCCESS) {
        lastCode = rv;
        return -1;
    }
    return (lastState.dwEventState & SCARD_STATE_PRESENT) ? 0 : -1;
}

std::string atr() {
    std::string text;
    char pair[3];
    for (DWORD i = 0; i < lastState.cbAtr && i < sizeof lastState.rgbAtr; ++i) {
        // Two digits per byte, so 0x3B gives "3b" and 0x05 gives "05"; the third char holds the
        // terminator.
        snprintf(pair, sizeof pair, "%2.2x", lastState.rgbAtr[i]);
        text += pair;
    }
    return text;
}

int connect(const std::string& reader) {
    if (!establish())
        return -1;
    DWORD protocol = 0;
    const LONG rv = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED,
                                 SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    if (rv != SCARD_S_SUCCESS) {
        lastCode = rv;
        return -1;
    }
    haveCard = true;
    return 0;
}

int disconnect() {
    if (!haveCard)
        return -1;
    const LONG rv = SCardDisconnect(card, SCARD_RESET_CARD);
    // The handle is forgotten even when the call fails, so a second disconnect returns -1 without
    // touching PC/SC.
    haveCard = false;
    card = 0;
    if (rv != SCARD_S_SUCCESS) {
        lastCode = rv;
        return -1;
    }
    return 0;
}

SCARDHANDLE handle() {
    return card;
}

void release() {
    // The card goes first, as its handle belongs to the context released next.
    disconnect();
    if (haveContext)
        SCardReleaseContext(context);
    haveContext = false;
}

}  // namespace pcsc
