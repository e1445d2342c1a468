// The built-in PC/SC layer's second half: connecting to the card of a reader slot (power-up, ATR
// and PPS), reconnecting, disconnecting, transactions, the card's status, the APDU exchange and
// the reader's control codes. Every call holds the slot's lock for its device work.
#include "hidreader/hid_protocol.h"
#include "hidreader/winscard/pcsc_layer.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kSetOptionCode = 0;
constexpr uint32_t kControlBase = 0x312000;
constexpr DWORD kProtocolT0 = SCARD_PROTOCOL_T0, kProtocolT1 = SCARD_PROTOCOL_T1;
constexpr size_t kMaxApdu = 296;

DWORD cardProtocol(const ACR100D_STATUS& status) {
    if (status.c_type == 12)
        return kProtocolT0;
    return status.c_type == 13 ? kProtocolT1 : 0;
}

// What an ATR offers for a PPS: TA1 (0 when absent) and whether T=1 is to be asked for.
struct AtrOffer {
    unsigned char ta1 = 0;
    bool t1 = false;
};

AtrOffer readOffer(const unsigned char* atr, size_t length, DWORD preferred) {
    AtrOffer offer;
    if (length <= 1)
        return offer;
    const unsigned char t0 = atr[1];
    size_t p = 2;
    if ((t0 & 0x10) && p < length)
        offer.ta1 = atr[p++];
    p += ((t0 & 0x20) != 0) + ((t0 & 0x40) != 0);
    if (!(t0 & 0x80) || p >= length)
        return offer;
    const unsigned char td1 = atr[p++];
    p += ((td1 & 0x10) != 0) + ((td1 & 0x20) != 0) + ((td1 & 0x40) != 0);
    const bool wantsT1 = (preferred & kProtocolT1) != 0;
    if (!(td1 & 0x80))
        offer.t1 = (td1 & 0x0F) == 1 && wantsT1;
    else if (p < length)
        offer.t1 = (atr[p] & 0x0F) == 1 && wantsT1;
    return offer;
}

// The PPS from the slot's ATR, to the card and then to the reader; when either refuses it the
// card is powered on again, and only a failure of that ends the call.
uint32_t negotiatePps(READER& r, DWORD preferred) {
    const AtrOffer offer = readOffer(r.atr, r.atrLen, preferred);
    if (offer.ta1 == 0 || offer.ta1 == 0x01 || offer.ta1 == 0x11)
        return ACR_OK;
    const hidproto::Bytes pps = hidproto::ppsRequest(offer.t1 ? 1 : 0, offer.ta1);
    uint32_t rv = ACR100D_SetCardPPS(&r.device, pps.data(), uint32_t(pps.size()));
    if (rv == ACR_OK)
        rv = ACR100D_SetReaderPPS(&r.device, pps.data(), uint32_t(pps.size()));
    return rv == ACR_OK ? ACR_OK : powerOnCard(r);
}

// The status record after a power-up and what it means for the caller's protocols.
LONG settleProtocol(READER& r, DWORD preferred, LPDWORD pdwActiveProtocol) {
    const LONG rv = AC_TranslateError(ACR100D_GetStatus(&r.device, &r.status));
    if (rv != SCARD_S_SUCCESS)
        return rv;
    // The card is seen, with the ATR the slot holds: the next poll has no reason to power it on.
    r.prevStatus = r.status;
    if (r.status.c_stat == 0)
        return SCARD_E_NO_SMARTCARD;
    *pdwActiveProtocol = cardProtocol(r.status);
    if ((preferred == kProtocolT0 || preferred == kProtocolT1) && preferred != *pdwActiveProtocol)
        return SCARD_E_PROTO_MISMATCH;
    return SCARD_S_SUCCESS;
}

// The slot of a card handle, locked, when the layer runs and the slot is open; else the code to
// answer. A call that powers the card on or off first waits for another process's transaction to
// end (`powering`): it would reset the card under that process.
class HandleUse {
public:
    explicit HandleUse(SCARDHANDLE hCard, bool powering = false) {
        if (!use_.slots()) {
            result_ = SCARD_E_NO_SERVICE;
        } else if (hCard >= 1 && hCard <= kSlotCount) {
            slot_ = int(hCard - 1);
            if (powering) {
                transaction_ = &use_.slots()[slot_].transaction;
                transaction_->begin();
            }
            AC_LockReader(slot_);
            if (use_.slots()[slot_].device.hHID)
                result_ = SCARD_S_SUCCESS;
        }
    }
    ~HandleUse() {
        if (slot_ >= 0)
            AC_UnlockReader(slot_);
        if (transaction_)
            transaction_->end();
    }
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;
    LONG result() const { return result_; }
    int slot() const { return slot_; }
    READER& reader() const { return use_.slots()[slot_]; }

private:
    LayerUse use_;
    int slot_ = -1;
    TransactionLock* transaction_ = nullptr;
    LONG result_ = SCARD_E_INVALID_HANDLE;
};

template <typename CharT>
LONG connectCard(SCARDCONTEXT hContext, const CharT* szReader, DWORD dwShareMode,
                 DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
    if (hContext != 1 || !szReader || !phCard || !pdwActiveProtocol || dwShareMode < 1 ||
        dwShareMode > 3)
        return SCARD_E_INVALID_PARAMETER;
    const int slot = readerSlot(szReader);
    if (slot < 0)
        return SCARD_E_READER_UNAVAILABLE;
    LayerUse use;
    if (!use.slots())
        return SCARD_E_NO_SERVICE;
    READER& r = use.slots()[slot];
    // A power-up waits for another process's transaction to end: it would reset the card under it.
    TransactionScope transaction(r.transaction, dwShareMode != SCARD_SHARE_DIRECT);
    SlotGuard guard(slot);
    LONG rv = openSlot(r, slot);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    if (dwShareMode == SCARD_SHARE_DIRECT) {
        *pdwActiveProtocol = 0;
        *phCard = slot + 1;
        return SCARD_S_SUCCESS;
    }
    // A card last seen powered with its ATR is taken as it is, as pcsc-lite does: a power-up
    // would reset it under this process's other users and the other processes on the token.
    if (r.status.c_stat == 3 && atrUsable(r)) {
        rv = settleProtocol(r, dwPreferredProtocols, pdwActiveProtocol);
        if (r.status.c_stat == 3 || rv == SCARD_E_NO_SMARTCARD) {
            if (rv == SCARD_S_SUCCESS || rv == SCARD_E_NO_SMARTCARD || rv == SCARD_E_PROTO_MISMATCH)
                *phCard = slot + 1;
            return rv;
        }
    }
    uint32_t err = ACR100D_SetOption(&r.device, kSetOptionCode);
    if (err == ACR_OK)
        err = ACR100D_SelectCardType(&r.device, 0);
    if (err == ACR_OK)
        err = powerOnCard(r);
    if (err == ACR_OK)
        err = negotiatePps(r, dwPreferredProtocols);
    if (err != ACR_OK)
        return AC_TranslateError(err);
    // An ATR longer than a PC/SC record holds is no ATR: such a card is treated as mute.
    if (!atrUsable(r))
        return SCARD_W_UNRESPONSIVE_CARD;
    rv = settleProtocol(r, dwPreferredProtocols, pdwActiveProtocol);
    if (rv == SCARD_S_SUCCESS || rv == SCARD_E_NO_SMARTCARD || rv == SCARD_E_PROTO_MISMATCH)
        *phCard = slot + 1;
    return rv;
}

LONG dispose(SCARDHANDLE hCard, DWORD dwDisposition) {
    HandleUse use(hCard, dwDisposition == SCARD_RESET_CARD || dwDisposition == SCARD_UNPOWER_CARD);
    if (use.result() != SCARD_S_SUCCESS)
        return use.result();
    READER& r = use.reader();
    switch (dwDisposition) {
    case SCARD_LEAVE_CARD:
    case SCARD_EJECT_CARD:
        return SCARD_S_SUCCESS;
    case SCARD_RESET_CARD:
        return AC_TranslateError(powerOnCard(r));
    case SCARD_UNPOWER_CARD:
        return AC_TranslateError(powerOffCard(r));
    default:
        return SCARD_E_INVALID_PARAMETER;
    }
}

// A text returned the WinSCard way: an allocated copy for SCARD_AUTOALLOCATE, else the caller's
// buffer when it is long enough; the length is stored in every case.
template <typename T>
LONG giveOut(const T* data, DWORD length, T* out, LPDWORD outLength) {
    LONG rv = SCARD_S_SUCCESS;
    if (*outLength == SCARD_AUTOALLOCATE) {
        T* copy = static_cast<T*>(malloc(length ? length * sizeof(T) : 1));
        if (!copy)
            return SCARD_E_NO_MEMORY;
        memcpy(copy, data, length * sizeof(T));
        *reinterpret_cast<T**>(out) = copy;
    } else if (*outLength < length) {
        rv = SCARD_E_INSUFFICIENT_BUFFER;
    } else {
        memcpy(out, data, length * sizeof(T));
    }
    *outLength = length;
    return rv;
}

DWORD cardState(const ACR100D_STATUS& status) {
    switch (status.c_stat) {
    case 1:
        return SCARD_PRESENT;
    case 3:
        return cardProtocol(status) != 0 ? SCARD_SPECIFIC : SCARD_POWERED;
    default:
        return SCARD_ABSENT;
    }
}

template <typename CharT>
LONG cardStatus(SCARDHANDLE hCard, CharT* szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    if (!szReaderName || !pcchReaderLen || !pdwState || !pdwProtocol || !pbAtr || !pcbAtrLen)
        return SCARD_E_INVALID_PARAMETER;
    HandleUse use(hCard);
    if (use.result() != SCARD_S_SUCCESS)
        return use.result();
    const READER& r = use.reader();
    const std::basic_string<CharT> name = readerNameAs<CharT>(use.slot());
    LONG rv = giveOut(name.c_str(), DWORD(name.size() + 1), szReaderName, pcchReaderLen);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    *pdwProtocol = cardProtocol(r.status);
    *pdwState = cardState(r.status);
    return giveOut(r.atr, DWORD(r.atrLen), pbAtr, pcbAtrLen);
}

// T=0 takes a header alone, a header and Le, or a header, Lc and that many bytes.
bool t0ShapeFits(const unsigned char* apdu, DWORD length, DWORD room) {
    if (length < 4)
        return false;
    if (length == 5)
        return room >= DWORD(apdu[4]) + 2;
    if (length > 5 && apdu[4] != length - 5)
        return false;
    return room >= 2;
}

uint32_t getTimeout(uint32_t (*get)(ACR100D_DEVICE*, uint32_t*), ACR100D_DEVICE* device, LPVOID out,
                    DWORD outSize, LPDWORD returned) {
    if (!out || outSize != 4)
        return ACR_INVALID;
    uint32_t value = 0;
    const uint32_t rv = get(device, &value);
    if (rv == ACR_OK) {
        memcpy(out, &value, 4);
        if (returned)
            *returned = 4;
    }
    return rv;
}

uint32_t setTimeout(uint32_t (*set)(ACR100D_DEVICE*, uint32_t), ACR100D_DEVICE* device, LPCVOID in,
                    DWORD inSize) {
    if (!in || inSize != 4)
        return ACR_INVALID;
    uint32_t value = 0;
    memcpy(&value, in, 4);
    return set(device, value);
}

uint32_t control(ACR100D_DEVICE* device, DWORD code, LPCVOID in, DWORD inSize, LPVOID out,
                 DWORD outSize, LPDWORD returned) {
    switch (code) {
    case kControlBase:
        return ACR100D_ChangeToPCSCMode(device);
    case kControlBase + 0x04:
        return getTimeout(ACR100D_GetReadTimeout, device, out, outSize, returned);
    case kControlBase + 0x08:
        return setTimeout(ACR100D_SetReadTimeout, device, in, inSize);
    case kControlBase + 0x0C:
        return getTimeout(ACR100D_GetWriteTimeout, device, out, outSize, returned);
    case kControlBase + 0x10:
        return setTimeout(ACR100D_SetWriteTimeout, device, in, inSize);
    default:
        return ACR_INVALID;
    }
}

}  // namespace

extern "C" {

LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                  DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
    return connectCard(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard,
                       pdwActiveProtocol);
}
LONG SCardConnectA(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD)
    __attribute__((alias("SCardConnect")));

LONG SCardConnectW(SCARDCONTEXT hContext, const wchar_t* szReader, DWORD dwShareMode,
                   DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
    return connectCard(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard,
                       pdwActiveProtocol);
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                    DWORD dwInitialization, LPDWORD pdwActiveProtocol) {
    if ((dwShareMode != SCARD_SHARE_EXCLUSIVE && dwShareMode != SCARD_SHARE_SHARED) ||
        dwInitialization > SCARD_UNPOWER_CARD || !pdwActiveProtocol)
        return SCARD_E_INVALID_PARAMETER;
    HandleUse use(hCard, dwInitialization != SCARD_LEAVE_CARD);
    if (use.result() != SCARD_S_SUCCESS)
        return use.result();
    READER& r = use.reader();
    LONG rv = SCARD_S_SUCCESS;
    if (dwInitialization == SCARD_UNPOWER_CARD)
        rv = AC_TranslateError(powerOffCard(r));
    if (dwInitialization != SCARD_LEAVE_CARD) {
        const uint32_t powered = powerOnCard(r);
        if (powered != ACR_OK) {
            rv = AC_TranslateError(powered);
        } else {
            const uint32_t pps = negotiatePps(r, dwPreferredProtocols);
            if (pps != ACR_OK)
                return AC_TranslateError(pps);
        }
    }
    const LONG settled = settleProtocol(r, dwPreferredProtocols, pdwActiveProtocol);
    return settled != SCARD_S_SUCCESS ? settled : rv;
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
    const LONG rv = dispose(hCard, dwDisposition);
    LayerUse use;
    if (rv == SCARD_S_SUCCESS && use.slots())
        use.slots()[hCard - 1].transaction.endAll();
    return rv;
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
    const LONG rv = dispose(hCard, dwDisposition);
    LayerUse use;
    if (rv == SCARD_S_SUCCESS && use.slots())
        use.slots()[hCard - 1].transaction.end();
    return rv;
}

// The transaction excludes the other processes' transactions and card power-ups until its end.
LONG SCardBeginTransaction(SCARDHANDLE hCard) {
    LayerUse use;
    if (!use.slots())
        return SCARD_E_NO_SERVICE;
    if (hCard < 1 || hCard > kSlotCount)
        return SCARD_E_INVALID_HANDLE;
    READER& r = use.slots()[hCard - 1];
    {
        SlotGuard guard(int(hCard - 1));
        if (!r.device.hHID)
            return SCARD_E_INVALID_HANDLE;
    }
    r.transaction.begin();
    return SCARD_S_SUCCESS;
}

LONG SCardStatus(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                 LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    return cardStatus(hCard, szReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}
LONG SCardStatusA(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD)
    __attribute__((alias("SCardStatus")));

LONG SCardStatusW(SCARDHANDLE hCard, wchar_t* szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    return cardStatus(hCard, szReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer,
                   DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer,
                   LPDWORD pcbRecvLength) {
    HandleUse use(hCard);
    if (use.result() != SCARD_S_SUCCESS)
        return use.result();
    if (!pioSendPci || !pbSendBuffer || !pbRecvBuffer || !pcbRecvLength || cbSendLength > kMaxApdu)
        return SCARD_E_INVALID_PARAMETER;
    READER& r = use.reader();
    uint32_t room = *pcbRecvLength > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(*pcbRecvLength);
    uint32_t rv;
    if (pioSendPci->dwProtocol == kProtocolT0) {
        if (!t0ShapeFits(pbSendBuffer, cbSendLength, *pcbRecvLength))
            return SCARD_E_INVALID_PARAMETER;
        rv = ACR100D_ExchangeAPDU_T0(&r.device, pbSendBuffer, uint32_t(cbSendLength), pbRecvBuffer,
                                     &room);
    } else if (pioSendPci->dwProtocol == kProtocolT1) {
        rv = ACR100D_ExchangeAPDU_T1(&r.device, pbSendBuffer, uint32_t(cbSendLength), pbRecvBuffer,
                                     &room);
    } else {
        return SCARD_E_INVALID_PARAMETER;
    }
    if (rv != ACR_OK)
        return AC_TranslateError(rv);
    *pcbRecvLength = room;
    if (pioRecvPci)
        *pioRecvPci = *pioSendPci;
    return SCARD_S_SUCCESS;
}

LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer, DWORD nInBufferSize,
                  LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned) {
    HandleUse use(hCard);
    if (use.result() != SCARD_S_SUCCESS)
        return use.result();
    const uint32_t rv = control(&use.reader().device, dwControlCode, lpInBuffer, nInBufferSize,
                                lpOutBuffer, nOutBufferSize, lpBytesReturned);
    const bool getter =
        dwControlCode == kControlBase + 0x04 || dwControlCode == kControlBase + 0x0C;
    if (rv == ACR_OK && !getter && lpBytesReturned)
        *lpBytesReturned = 0;
    return AC_TranslateError(rv);
}

}  // extern "C"
