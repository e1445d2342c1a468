// The bridge's own PC/SC layer: pcsc-lite's interface (its types, values and the 7-argument
// SCardControl) implemented in-process over the bridge's readers, plus the names pcsc-lite does
// not declare. Programs link it (Tavrin) or load libtavrinpcsc.so in place of libpcsclite.
#pragma once

#include <PCSC/winscard.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The value of pvReserved1 that asks SCardEstablishContext for the peer proof.
inline constexpr uintptr_t kPeerProofRequest = 0x80000001u;

class CSCardContext;

// The context check: the context of that id when it is valid (SCARD_S_SUCCESS); *out holds the
// context found even when it is not valid.
LONG layerContextCheck(SCARDCONTEXT hContext, CSCardContext** out);

// A command APDU for the trace: header and Lc, data only where it carries no secret (PINs of
// VERIFY, CHANGE and RESET RETRY COUNTER, MIFARE keys are masked).
std::string traceableCommand(const unsigned char* command, size_t length);

extern "C" {
LONG SCardListReadersA(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
LONG SCardConnectA(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
LONG SCardStatusA(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
LONG SCardGetStatusChangeA(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD);
LONG SCardControl132(SCARDHANDLE, DWORD, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD);
LONG SCardCancelTransaction(SCARDHANDLE);
LONG SCardState(SCARDHANDLE, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
int GlobalActiveTransactionCount(void);

LONG SCardWriteCache(SCARDCONTEXT, void*, DWORD, LPSTR, LPBYTE, DWORD);
LONG SCardReadCache(SCARDCONTEXT, void*, DWORD, LPSTR, LPBYTE, LPDWORD);
LONG SCardDlgExtendedError(void);
LONG GetOpenCardNameA(void*);
LONG SCardUIDlgSelectCard(void*);
LONG SCardGetTransmitCount(SCARDHANDLE, LPDWORD);
LONG SCardLocateCardsByATR(SCARDCONTEXT, void*, DWORD, SCARD_READERSTATE*, DWORD);
LONG SCardLocateCards(SCARDCONTEXT, LPCSTR, SCARD_READERSTATE*, DWORD);
void SCardReleaseStartedEvent(void);
void* SCardAccessStartedEvent(void);
LONG SCardForgetCardType(SCARDCONTEXT, LPCSTR);
LONG SCardSetCardTypeProviderName(SCARDCONTEXT, LPCSTR, DWORD, LPCSTR);
LONG SCardIntroduceCardType(SCARDCONTEXT, LPCSTR, const void*, const void*, DWORD, LPCBYTE, LPCBYTE,
                            DWORD);
LONG SCardRemoveReaderFromGroup(SCARDCONTEXT, LPCSTR, LPCSTR);
LONG SCardAddReaderToGroup(SCARDCONTEXT, LPCSTR, LPCSTR);
LONG SCardForgetReader(SCARDCONTEXT, LPCSTR);
LONG SCardIntroduceReader(SCARDCONTEXT, LPCSTR, LPCSTR);
LONG SCardForgetReaderGroup(SCARDCONTEXT, LPCSTR);
LONG SCardIntroduceReaderGroup(SCARDCONTEXT, LPCSTR);
LONG SCardGetCardTypeProviderName(SCARDCONTEXT, LPCSTR, DWORD, LPSTR, LPDWORD);
LONG SCardGetProviderId(SCARDCONTEXT, LPCSTR, void*);
LONG SCardListInterfaces(SCARDCONTEXT, LPCSTR, void*, LPDWORD);
LONG SCardListCards(SCARDCONTEXT, LPCBYTE, const void*, DWORD, LPSTR, LPDWORD);
}
