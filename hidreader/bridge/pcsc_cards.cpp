// The card-handle functions of the bridge's PC/SC layer.
#include "hidreader/bridge/context.h"
#include "hidreader/bridge/pcsc_layer.h"
#include "hidreader/bridge/reader.h"
#include "hidreader/bridge/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The answer given when a reader or card step fails and no closer PC/SC code is at hand, for
// instance when negotiateCard() or unpowerCard() returns false.
constexpr LONG kUnexpected = LONG(0x8010001F);
// The reader calls take their lengths as unsigned short, so lengths are refused or capped at this
// value before they are cast.
constexpr DWORD kMaxLength = 0xFFFF;
// Smallest block copyAtr() allocates for a caller who asks for allocation; a longer ATR gets a
// block of its own length.
constexpr unsigned kAtrBlock = 32;

// The handle check: the registered card of that id, kept when only its power was lost.
bool isValidCard(SCARDHANDLE hCard, CSCardCard*& card, bool& reset, bool force) {
    // The registry's lock covers the search, the check and a possible erase together, so no other
    // thread can change s_cards while the iterator is in use.
    RegistryLock registry;
    card = nullptr;
    reset = false;
    const auto it = std::find_if(s_cards.begin(), s_cards.end(),
                                 [&](CSCardCard* c) { return LONG(c->getId()) == hCard; });
    if (it == s_cards.end()) {
        hid_EncTrace(5, "INVALID hCard:0x%08X", unsigned(hCard));
        return false;
    }
    CSCardCard* found = *it;
    hid_EncTrace(1, "isValidCard(): FOUND hCard:0x%08X -> %p, ", unsigned(hCard),
                 static_cast<void*>(found));
    // The first check follows the caller's wish about forcing. Only when it fails is a second,
    // forced one made, so that a handle is not dropped on the word of the unforced check alone.
    bool valid = found->isValid(&reset, force);
    hid_EncTrace(1, "1: hCard:0x%08X (%p), bForce=%d, bValid=%d", unsigned(hCard),
                 static_cast<void*>(found), int(force), int(valid));
    if (!valid) {
        valid = found->isValid(&reset, true);
        hid_EncTrace(5, "2: hCard:0x%08X (%p), bForce=%d, bValid=%d", unsigned(hCard),
                     static_cast<void*>(found), 1, int(valid));
    }
    // Still invalid and not merely reset: the entry is erased and the object deleted, so s_cards
    // owns its cards and any pointer to this one is dead from here on. The caller gets false and a
    // null card. With reset set, the function goes on to return true although the check failed.
    if (!valid && !reset) {
        hid_EncTrace(5, "FOUND INVALID hCard:0x%08X (%p), bForce=%d, bValid=%d", unsigned(hCard),
                     static_cast<void*>(found), int(force), int(valid));
        s_cards.erase(it);
        delete found;
        hid_EncTrace(5, "INVALID hCard:0x%08X", unsigned(hCard));
        return false;
    }
    card = found;
    return true;
}

// The handle's card and its reader, or the failure to answer.
LONG lookUp(SCARDHANDLE hCard, CSCardCard*& card, CSCardReader*& reader, bool force = true) {
    // The reset flag goes no further than this function, so a handle whose card was only reset
    // counts as found. On SCARD_E_READER_UNAVAILABLE card is already set, which SCardDisconnect()
    // relies on to drop the handle; on SCARD_E_INVALID_HANDLE it is null.
    bool reset = false;
    if (!isValidCard(hCard, card, reset, force))
        return SCARD_E_INVALID_HANDLE;
    reader = card->getReader();
    return reader ? SCARD_S_SUCCESS : SCARD_E_READER_UNAVAILABLE;
}

// Hands the card over to s_cards and gives the caller its id as the handle. The context is set
// before the card is listed, because SCardReleaseContext() finds a context's handles by m_pContext
// and copyName() and copyAtr() record their blocks there.
LONG registerHandle(CSCardCard* card, CSCardContext* context, LPSCARDHANDLE phCard) {
    RegistryLock registry;
    card->m_pContext = context;
    s_cards.push_back(card);
    *phCard = SCARDHANDLE(card->getId());
    return SCARD_S_SUCCESS;
}

// T=0 when the card offers it and the caller prefers it, else T=1.
unsigned long chooseProtocol(const CSCardCard& card, DWORD preferred) {
    // Both are bit masks. A card offering T=0 and T=1 (1 | 2 = 3) with a preference of 3 gives
    // T=0; with a preference of 2 the common part is 2 and T=1 is chosen. The T=1 branch is not
    // tested here, so callers first make sure that the two masks overlap.
    const unsigned long common = card.getSupportedProtocols() & preferred;
    return (common & SCARD_PROTOCOL_T0) ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
}

// Tells whether a command's data must stay out of the trace. The length is tested before any byte
// is read, so short and empty commands are simply not sensitive. In the second test only the
// instruction byte counts, whatever the class: 20, 24 and 2C are VERIFY, CHANGE REFERENCE DATA and
// RESET RETRY COUNTER in ISO 7816, which carry PINs.
bool sensitiveCommand(const unsigned char* c, size_t length) {
    if (length >= 4 && c[0] == 0xFF && c[1] == 0xFF && c[2] == 0x10 &&
        (c[3] == 0x60 || c[3] == 0x61))
        return true;
    return length >= 2 && (c[1] == 0x20 || c[1] == 0x24 || c[1] == 0x2C);
}

// Only the length and the closing status word are traced, not the response data: a bare 90 00
// shows as 2 bytes, SW 9000. Fewer than two bytes hold no status word, and reading one would run
// before the buffer.
void traceResponse(const unsigned char* response, size_t length) {
    if (length >= 2)
        hid_EncTrace(2, "RESP APDU: %zu bytes, SW %02X%02X", length, response[length - 2],
                     response[length - 1]);
    else
        hid_EncTrace(2, "RESP APDU: %zu bytes", length);
}

LONG copyName(CSCardCard* card, const std::string& name, LPSTR szReaderName,
              LPDWORD pcchReaderLen) {
    // One more than the name for the closing zero, so a 10-character name needs 11.
    const DWORD required = DWORD(name.size() + 1);
    hid_EncTrace(2, "SCardStatusA(): requiredLen=%d, pcchReaderLen: %x", int(required),
                 unsigned(*pcchReaderLen));
    char* target = szReaderName;
    // SCARD_AUTOALLOCATE is the largest DWORD, so it has to be caught before the size comparison,
    // where it would pass as ample room. In this mode szReaderName is really the address of a char
    // pointer, which receives the block. Recording the block in the handle's context is what lets
    // SCardFreeMemory() find it later.
    if (*pcchReaderLen == SCARD_AUTOALLOCATE) {
        auto* block = new unsigned char[required];
        card->m_pContext->recordMemory(block, required);
        *reinterpret_cast<char**>(szReaderName) = reinterpret_cast<char*>(block);
        target = reinterpret_cast<char*>(block);
        *pcchReaderLen = required;
    }
    // After an allocation the length already equals required, so this refuses only a caller's own
    // buffer. The needed size is written back for a second try.
    if (*pcchReaderLen < required) {
        hid_EncTrace(2, "SCardStatusA(): requiredLen:%d, *pcchReaderLen%d", int(required),
                     int(*pcchReaderLen));
        *pcchReaderLen = required;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    *pcchReaderLen = required;
    std::memcpy(target, name.c_str(), required);
    hid_EncTrace(2, "SCardStatusA(): mszReaderName:%s, *pcchReaderLen%d", name.c_str(),
                 int(required));
    return SCARD_S_SUCCESS;
}

LONG copyAtr(CSCardCard* card, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    const unsigned length = card->getAtrLen();
    unsigned char* target = pbAtr;
    if (*pcbAtrLen == SCARD_AUTOALLOCATE) {
        // The block is zero-filled and at least 32 bytes, yet the length reported is that of the
        // ATR. An 11-byte ATR gives a 32-byte block with 21 zero bytes at the end and a reported
        // length of 11.
        const unsigned size = std::max(kAtrBlock, length);
        auto* block = new unsigned char[size]();
        card->m_pContext->recordMemory(block, size);
        *reinterpret_cast<unsigned char**>(pbAtr) = block;
        target = block;
    } else if (length > *pcbAtrLen) {
        hid_EncTrace(2, "SCardStatusA(): card->getAtrLen():%d, *pcbAtrLen:%d", int(length),
                     int(*pcbAtrLen));
        *pcbAtrLen = length;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    *pcbAtrLen = length;
    std::memcpy(target, card->getAtr(), length);
    hid_EncTrace(2, "SCardStatusA(): *pcbAtrLen=%d", int(length));
    return SCARD_S_SUCCESS;
}

}  // namespace

// Writes a command as hex for the trace, two digits a byte. For a sensitive command only the first
// five bytes appear, the header and the length byte of a short APDU: 00 20 00 81 04 31 32 33 34
// becomes "0020008104 (data masked)". An empty command gives an empty string.
std::string traceableCommand(const unsigned char* command, size_t length) {
    std::string text;
    char hex[4];
    const bool masked = sensitiveCommand(command, length);
    for (size_t i = 0; i < length; ++i) {
        if (i >= 5 && masked) {
            text += " (data masked)";
            break;
        }
        snprintf(hex, sizeof hex, "%02X", command[i]);
        text += hex;
    }
    return text;
}

extern "C" {

LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                  DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
    hid_EncTrace(2, "SCardConnectA(): entry");
    RAIICriticalSection global;
    CSCardContext* context = nullptr;
    if (const LONG check = layerContextCheck(hContext, &context); check != SCARD_S_SUCCESS)
        return check;
    CSCardContextLocker lock(context);
    if (!szReader || !phCard || !pdwActiveProtocol) {
        hid_EncTrace(2, "SCardConnectA(): invalid reader...");
        return SCARD_E_INVALID_PARAMETER;
    }
    CSCardReader* reader = context->getReader(szReader);
    if (!reader) {
        hid_EncTrace(2, "SCardConnectA(): unknown reader...");
        return SCARD_E_UNKNOWN_READER;
    }
    hid_EncTrace(2, "SCardConnectA(): waiting transaction end...");
    // Beginning and at once ending a transaction does nothing to the card; it only waits until
    // another handle's transaction is over. The reader's lock is taken after this wait, because
    // SCardEndTransaction() needs that lock to finish the transaction being waited for.
    reader->beginTransaction();
    reader->endTransaction();
    CSCardReaderLocker readerLock(reader);
    if (!reader->getStatus(nullptr))
        return SCARD_E_READER_UNAVAILABLE;
    // A direct connection is to the reader, so it needs no card and negotiates no protocol. It
    // gets a card object of its own and an active protocol of 0.
    if (dwShareMode == SCARD_SHARE_DIRECT) {
        *pdwActiveProtocol = 0;
        return registerHandle(new CSCardCard(reader, nullptr, 0), context, phCard);
    }
    CSCardCard* card = reader->getCard();
    if (!card)
        return SCARD_E_NO_SMARTCARD;
    // No protocol in common is refused here, before chooseProtocol(), which would otherwise fall
    // through to T=1.
    if ((card->getSupportedProtocols() & dwPreferredProtocols) == 0)
        return SCARD_E_PROTO_MISMATCH;
    // The choice is stored in the reader's card before negotiateCard() is called, and the old
    // value is put back on failure so the card does not keep a protocol that was not agreed.
    const unsigned long previous = card->m_dwProtocol;
    card->m_dwProtocol = chooseProtocol(*card, dwPreferredProtocols);
    if (!reader->negotiateCard()) {
        card->m_dwProtocol = previous;
        return kUnexpected;
    }
    *pdwActiveProtocol = card->m_dwProtocol;
    CSCardCard* copy = nullptr;
    {
        // The handle is a duplicate of the reader's card, made under the registry's lock. Each
        // connection thus has its own object to register and drop, while the reader keeps its own.
        RegistryLock registry;
        copy = card->dupCard();
    }
    registerHandle(copy, context, phCard);
    hid_EncTrace(2, "\thCard returned (0x%08X) in hContext (0x%08X):", unsigned(*phCard),
                 unsigned(hContext));
    return SCARD_S_SUCCESS;
}

LONG SCardConnectA(SCARDCONTEXT hContext, LPCSTR reader, DWORD share, DWORD preferred,
                   LPSCARDHANDLE phCard, LPDWORD active) {
    // The same call under its second exported name; it must stay a plain forward so both names
    // behave alike.
    return SCardConnect(hContext, reader, share, preferred, phCard, active);
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol) {
    hid_EncTrace(2, "SCardReconnect(0x%08X):", unsigned(hCard));
    RAIICriticalSection global;
    CSCardCard* handle = nullptr;
    CSCardReader* reader = nullptr;
    if (const LONG found = lookUp(hCard, handle, reader); found != SCARD_S_SUCCESS)
        return found;
    CSCardReaderLocker readerLock(reader);
    bool powered = true;
    // The initialization decides how much happens to the card. Unpowering is followed by a reset
    // only if the power-off worked, thanks to the short-circuit. A value not listed leaves the
    // power alone and goes on to the negotiation below.
    switch (dwInitialization) {
    case SCARD_LEAVE_CARD:
        return SCARD_S_SUCCESS;
    case SCARD_UNPOWER_CARD:
        powered = reader->unpowerCard() && reader->resetCard();
        break;
    case SCARD_RESET_CARD:
        powered = reader->resetCard();
        break;
    default:
        break;
    }
    if (!powered)
        return SCARD_W_UNRESPONSIVE_CARD;
    SCARD_READERSTATE state{};
    // The status is read after the reset, so the presence and protocols tested next are not those
    // from before it.
    if (!reader->getStatus(&state))
        return SCARD_E_READER_UNAVAILABLE;
    CSCardCard* card = reader->getCard();
    if (!card || !card->m_bPresent)
        return SCARD_E_NO_SMARTCARD;
    if ((card->getSupportedProtocols() & dwPreferredProtocols) == 0)
        return SCARD_E_PROTO_MISMATCH;
    // The caller's preference holds as at connection; the handle sends what it is told.
    const unsigned long previous = card->m_dwProtocol;
    card->m_dwProtocol = chooseProtocol(*card, dwPreferredProtocols);
    if (!reader->negotiateCard()) {
        card->m_dwProtocol = previous;
        return kUnexpected;
    }
    // The handle and the reader's card are separate objects. SCardTransmit() sends with the
    // handle's protocol, so without this copy it would go on using the one agreed at connection.
    handle->m_dwProtocol = card->m_dwProtocol;
    if (pdwActiveProtocol)
        *pdwActiveProtocol = card->m_dwProtocol;
    return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
    hid_EncTrace(2, "SCardDisconnect(0x%08X):", unsigned(hCard));
    RAIICriticalSection global;
    CSCardCard* card = nullptr;
    CSCardReader* reader = nullptr;
    if (const LONG found = lookUp(hCard, card, reader); found != SCARD_S_SUCCESS) {
        // The handle was found but its reader is gone. It is dropped all the same, as it has
        // nothing left to talk to, and the caller still learns why the call failed.
        if (found == SCARD_E_READER_UNAVAILABLE)
            invalidateCard(card);
        return found;
    }
    LONG result = SCARD_S_SUCCESS;
    {
        CSCardReaderLocker readerLock(reader);
        if (dwDisposition == SCARD_RESET_CARD)
            reader->resetCard();
        else if (dwDisposition == SCARD_UNPOWER_CARD && !reader->unpowerCard())
            result = kUnexpected;
    }
    // The handle is dropped whatever the disposition did: a failed power-off changes only the
    // answer, and a failed reset not even that. The card pointer must not be used after this call.
    invalidateCard(card);
    return result;
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) {
    hid_EncTrace(2, "SCardBeginTransaction(0x%08X):", unsigned(hCard));
    CSCardCard* card = nullptr;
    bool reset = false;
    if (!isValidCard(hCard, card, reset, true))
        return SCARD_E_INVALID_HANDLE;
    // A handle with an ATR had a card, so its absence now means removal. A handle without one is
    // let through and may hold the reader with no card in it.
    if (!card->m_bPresent && card->getAtrLen() != 0)
        return SCARD_W_REMOVED_CARD;
    bool already = false;
    return card->acquireReader(&already) ? SCARD_S_SUCCESS : kUnexpected;
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
    hid_EncTrace(2, "SCardEndTransaction(0x%08X):", unsigned(hCard));
    CSCardCard* card = nullptr;
    bool reset = false;
    // No global lock is taken in this call. SCardConnect() holds that lock while it waits for a
    // transaction to end, and the wait could not finish if ending one needed it too.
    if (!isValidCard(hCard, card, reset, true))
        return SCARD_E_INVALID_HANDLE;
    CSCardReader* reader = card->getReader();
    if (!reader)
        return SCARD_E_READER_UNAVAILABLE;
    {
        // The reset or power-off comes before releaseReader(), while this handle still holds the
        // reader, so the next holder does not have the card reset under it. Their results are not
        // reported; the release alone decides the answer.
        CSCardReaderLocker readerLock(reader);
        if (dwDisposition == SCARD_RESET_CARD)
            reader->resetCard();
        else if (dwDisposition == SCARD_UNPOWER_CARD)
            reader->unpowerCard();
    }
    return card->releaseReader() ? SCARD_S_SUCCESS : kUnexpected;
}

LONG SCardCancelTransaction(SCARDHANDLE hCard) {
    hid_EncTrace(2, "SCardCancelTransaction(0x%08X):", unsigned(hCard));
    CSCardCard* card = nullptr;
    bool reset = false;
    if (!isValidCard(hCard, card, reset, true))
        return SCARD_E_INVALID_HANDLE;
    // Gives the reader back as SCardEndTransaction() does, but without touching the card's power.
    return card->releaseReader() ? SCARD_S_SUCCESS : kUnexpected;
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST*, LPCBYTE pbSendBuffer,
                   DWORD cbSendLength, SCARD_IO_REQUEST*, LPBYTE pbRecvBuffer,
                   LPDWORD pcbRecvLength) {
    hid_EncTrace(2, "SCardTransmit():");
    hid_EncTrace(3, "Transmitting %ld bytes to hCard 0x%08X", long(cbSendLength), unsigned(hCard));
    RAIICriticalSection global;
    CSCardCard* card = nullptr;
    CSCardReader* reader = nullptr;
    // The one caller that does not force the first check, which runs for every command. Presence
    // is tested again below, once the reader is locked.
    if (const LONG found = lookUp(hCard, card, reader, false); found != SCARD_S_SUCCESS)
        return found;
    if (!pbSendBuffer || !pbRecvBuffer || !pcbRecvLength)
        return SCARD_E_INVALID_PARAMETER;
    // Without this limit the cast to unsigned short would cut the length silently: 0x10005 bytes
    // would be sent as 5.
    if (cbSendLength > kMaxLength)
        return SCARD_E_INSUFFICIENT_BUFFER;
    hid_EncTrace(2, "CMD APDU: %s", traceableCommand(pbSendBuffer, cbSendLength).c_str());
    CSCardReaderLocker readerLock(reader);
    if (!card->m_bPresent)
        return SCARD_W_REMOVED_CARD;
    unsigned short received = static_cast<unsigned short>(std::min(*pcbRecvLength, kMaxLength));
    // The protocol comes from the handle, not from the request headers, whose parameters are
    // unnamed and ignored. The received length goes in as the room available and comes back as the
    // bytes delivered.
    const LONG result = reader->transmitCard(card->m_dwProtocol, pbSendBuffer,
                                             static_cast<unsigned short>(cbSendLength),
                                             pbRecvBuffer, &received, 0xFFFF);
    hid_EncTrace(3, "Transmission result: 0x%08X", unsigned(result));
    // Compared as 32 bits, since LONG can be 32 or 64 bits wide depending on the platform. This
    // result ends the handle: the card is given up and the caller has to connect again.
    if (uint32_t(result) == 0xFFFFFFFFu) {
        invalidateCard(card);
        return SCARD_E_INVALID_HANDLE;
    }
    // For a short buffer the length set by transmitCard() is passed back; on other failures the
    // caller's length stays as it was.
    if (result == SCARD_E_INSUFFICIENT_BUFFER)
        *pcbRecvLength = received;
    if (result != SCARD_S_SUCCESS)
        return result;
    hid_EncTrace(2, "Received %ld bytes of response", long(received));
    traceResponse(pbRecvBuffer, received);
    *pcbRecvLength = received;
    return SCARD_S_SUCCESS;
}

LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID pbSendBuffer, DWORD cbSendLength,
                  LPVOID pbRecvBuffer, DWORD cbRecvLength, LPDWORD lpBytesReturned) {
    hid_EncTrace(2, "SCardControl():");
    RAIICriticalSection global;
    CSCardCard* card = nullptr;
    CSCardReader* reader = nullptr;
    if (const LONG found = lookUp(hCard, card, reader); found != SCARD_S_SUCCESS)
        return found;
    if (cbSendLength > kMaxLength)
        return SCARD_E_INSUFFICIENT_BUFFER;
    // A null buffer is fine for a control code without input, but not together with a length.
    if (!pbSendBuffer && cbSendLength > 0)
        return SCARD_E_INVALID_PARAMETER;
    CSCardReaderLocker readerLock(reader);
    // No buffer, no room: a reader never writes through a null pointer.
    unsigned short length =
        pbRecvBuffer ? static_cast<unsigned short>(std::min(cbRecvLength, kMaxLength)) : 0;
    const LONG result =
        reader->scardControl(dwControlCode, static_cast<const unsigned char*>(pbSendBuffer),
                             static_cast<unsigned short>(cbSendLength),
                             static_cast<unsigned char*>(pbRecvBuffer), &length);
    // The byte count is optional for the caller and is written only on success.
    if (result == SCARD_S_SUCCESS && lpBytesReturned)
        *lpBytesReturned = length;
    return result;
}

LONG SCardControl132(SCARDHANDLE hCard, DWORD code, LPCVOID in, DWORD inLength, LPVOID out,
                     DWORD outLength, LPDWORD returned) {
    return SCardControl(hCard, code, in, inLength, out, outLength, returned);
}

LONG SCardStatus(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                 LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    hid_EncTrace(2, "SCardStatusA(): entry: hCard=%d", int(hCard));
    RAIICriticalSection global;
    CSCardCard* card = nullptr;
    CSCardReader* reader = nullptr;
    if (const LONG found = lookUp(hCard, card, reader); found != SCARD_S_SUCCESS)
        return found;
    CSCardReaderLocker readerLock(reader);
    // Having a handle does not prove that the card is still there, so the reader is asked first.
    // Once the handle is invalidated, card must not be read, hence the immediate return.
    if (!reader->verifyTagPresent()) {
        invalidateCard(card);
        return SCARD_W_REMOVED_CARD;
    }
    // A length pointer without a buffer is a size query and gets the size including the closing
    // zero. The name is handled first: if its buffer is too small, the call returns before the
    // ATR, state and protocol are written.
    if (szReaderName && pcchReaderLen) {
        if (const LONG r = copyName(card, reader->TranslateName(), szReaderName, pcchReaderLen);
            r != SCARD_S_SUCCESS)
            return r;
    } else if (pcchReaderLen) {
        *pcchReaderLen = DWORD(reader->TranslateName().size() + 1);
    }
    if (pbAtr && pcbAtrLen) {
        if (const LONG r = copyAtr(card, pbAtr, pcbAtrLen); r != SCARD_S_SUCCESS)
            return r;
    } else if (pcbAtrLen) {
        *pcbAtrLen = card->getAtrLen();
    }
    // Powered is added on top of either present or absent, one of which is always set.
    if (pdwState)
        *pdwState = (card->m_bPowered ? SCARD_POWERED : 0) |
                    (card->m_bPresent ? SCARD_PRESENT : SCARD_ABSENT);
    if (pdwProtocol)
        *pdwProtocol = card->m_dwProtocol;
    return SCARD_S_SUCCESS;
}

LONG SCardStatusA(SCARDHANDLE hCard, LPSTR name, LPDWORD nameLength, LPDWORD state,
                  LPDWORD protocol, LPBYTE atr, LPDWORD atrLength) {
    return SCardStatus(hCard, name, nameLength, state, protocol, atr, atrLength);
}

LONG SCardState(SCARDHANDLE hCard, LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr,
                LPDWORD pcbAtrLen) {
    hid_EncTrace(2, "SCardState():");
    char* name = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    // With the allocation mode asked for, SCardStatus() treats the name argument as the address of
    // a pointer, so the address of name is passed. The name is not wanted here, but it has to be
    // freed; context 0 makes SCardFreeMemory() search for the owner, which this call does not
    // know.
    const LONG result = SCardStatus(hCard, reinterpret_cast<LPSTR>(&name), &length, pdwState,
                                    pdwProtocol, pbAtr, pcbAtrLen);
    if (result == SCARD_S_SUCCESS)
        SCardFreeMemory(0, name);
    return result;
}

int GlobalActiveTransactionCount(void) {
    hid_EncTrace(2, "GlobalActiveTransactionCount");
    RegistryLock registry;
    // Counts handles rather than readers, under the registry's lock alone, so the call does not
    // wait for one that holds the global lock.
    const int count = int(std::count_if(s_cards.begin(), s_cards.end(),
                                        [](CSCardCard* c) { return c->isReaderAcquired(); }));
    hid_EncTrace(2, "GlobalActiveTransactionCount returning %d", count);
    return count;
}

}  // extern "C"
