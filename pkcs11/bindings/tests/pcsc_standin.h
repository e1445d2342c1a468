// A scripted stand-in of the PC/SC service's functions (pcsc-lite's SCard* names and PCI records),
// linked into a test program in place of the client library: each call answers as the test's
// script says and is written into one journal, with the global-lock releases and takes of the
// lock routine that registerLock() installs.
#pragma once

#include <winscard.h>

#include <deque>
#include <string>
#include <vector>

namespace standin {

struct ReaderState {
    DWORD eventState;
    std::string atr;
};

struct Script {
    // Results of successive calls; a call beyond a list's end succeeds.
    std::deque<LONG> transmit, reconnect, status, statusChange;
    LONG establish = SCARD_S_SUCCESS;
    LONG connect = SCARD_S_SUCCESS;
    LONG disconnect = SCARD_S_SUCCESS;
    LONG begin = SCARD_S_SUCCESS;
    LONG end = SCARD_S_SUCCESS;
    LONG release = SCARD_S_SUCCESS;
    LONG list = SCARD_S_SUCCESS;
    // The readers' multi-string, and the length the size query reports (its size when 0).
    std::string readers = std::string("Reader A\0Reader B\0\0", 19);
    DWORD listLength = 0;
    DWORD connectProtocol = SCARD_PROTOCOL_T1;
    DWORD reconnectProtocol = SCARD_PROTOCOL_T1;
    DWORD statusProtocol = SCARD_PROTOCOL_T0;
    std::string atr = std::string("\x3B\x02\x14\x50", 4);
    // What successive presence queries report (the last one repeats).
    std::vector<ReaderState> states = {{SCARD_STATE_PRESENT | SCARD_STATE_CHANGED, "\x3B\x01"}};
    std::string response = std::string("\x90\x00", 2);
};

// The script of the calls to come; reset() starts a new one and empties the journal.
Script& script();
void reset();

// One entry per call, e.g. "SCardTransmit(T1, 00a4040000)", "SCardDisconnect(1)", and "release" /
// "take" for the lock routine's calls.
std::vector<std::string>& journal();

// Registers the journalling lock routine; its slot for global_lock_id.
int registerLock();

}  // namespace standin
