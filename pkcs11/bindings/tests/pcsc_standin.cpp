/*
 * Defines the SCard functions itself, so that code linked with it talks to a script instead of a
 * card reader. A test resets the state, fills the script, runs the code and reads the journal.
 * Each call adds an entry with the arguments of interest, then answers from the script. The lock
 * routine writes to the same journal, which shows where locks are taken and released relative to
 * the card calls.
 */
#include "pcsc_standin.h"

#include "pkcs11/core/locking.h"
#include "testing/peerkit/peerkit.h"

#include <algorithm>
#include <cstring>

namespace standin {

namespace {

Script g_script;
std::vector<std::string> g_journal;
// Counts the SCardGetStatusChange calls since the last reset and so selects the reader state to
// report.
size_t g_presenceQueries = 0;

// Takes one scripted result per call; an exhausted queue means success, so a script lists results
// only up to the last failure it wants.
LONG next(std::deque<LONG>& results) {
    if (results.empty())
        return SCARD_S_SUCCESS;
    const LONG rv = results.front();
    results.pop_front();
    return rv;
}

void note(const std::string& entry) {
    g_journal.push_back(entry);
}

void lockRoutine(int flag) {
    note(flag ? "take" : "release");
}

// Compares addresses, not contents: a copy of a standard structure gives "?", a null pointer
// "none".
std::string pciName(const SCARD_IO_REQUEST* pci) {
    if (pci == SCARD_PCI_T0)
        return "T0";
    if (pci == SCARD_PCI_T1)
        return "T1";
    if (pci == SCARD_PCI_RAW)
        return "RAW";
    return pci ? "?" : "none";
}

}  // namespace

Script& script() {
    return g_script;
}

void reset() {
    g_script = Script();
    g_journal.clear();
    g_presenceQueries = 0;
}

std::vector<std::string>& journal() {
    return g_journal;
}

int registerLock() {
    return locking_register(lockRoutine);
}

}  // namespace standin

using standin::g_journal;
using standin::g_script;
using standin::note;

extern "C" {

// The SCARD_PCI_ macros take the addresses of these objects, so they have to be defined here along
// with the functions.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

// The handle is set even when the scripted result is a failure. It shows in the journal in
// decimal: 0x1234 is released as 4660.
LONG SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    note("SCardEstablishContext(" + std::to_string(scope) + ")");
    *context = 0x1234;
    return g_script.establish;
}

LONG SCardReleaseContext(SCARDCONTEXT context) {
    note("SCardReleaseContext(" + std::to_string(context) + ")");
    return g_script.release;
}

// Serves the usual two calls, size and then data. A nonzero listLength replaces the true size in
// the first answer, so a test can make the two disagree. The scripted result applies to the size
// call; the data call copies what fits and succeeds.
LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD length) {
    note(readers ? "SCardListReaders(buffer)" : "SCardListReaders(size)");
    if (!readers) {
        *length = g_script.listLength ? g_script.listLength : g_script.readers.size();
        return g_script.list;
    }
    const size_t size = std::min<size_t>(*length, g_script.readers.size());
    memcpy(readers, g_script.readers.data(), size);
    *length = size;
    return SCARD_S_SUCCESS;
}

LONG SCardConnect(SCARDCONTEXT, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD active) {
    note("SCardConnect(" + std::string(reader) + ", " + std::to_string(share) + ", " +
         std::to_string(protocols) + ")");
    *card = 0xC0DE;
    *active = g_script.connectProtocol;
    return g_script.connect;
}

LONG SCardReconnect(SCARDHANDLE, DWORD share, DWORD protocols, DWORD initialization,
                    LPDWORD active) {
    note("SCardReconnect(" + std::to_string(share) + ", " + std::to_string(protocols) + ", " +
         std::to_string(initialization) + ")");
    *active = g_script.reconnectProtocol;
    return standin::next(g_script.reconnect);
}

LONG SCardDisconnect(SCARDHANDLE, DWORD disposition) {
    note("SCardDisconnect(" + std::to_string(disposition) + ")");
    return g_script.disconnect;
}

LONG SCardBeginTransaction(SCARDHANDLE) {
    note("SCardBeginTransaction");
    return g_script.begin;
}

LONG SCardEndTransaction(SCARDHANDLE, DWORD disposition) {
    note("SCardEndTransaction(" + std::to_string(disposition) + ")");
    return g_script.end;
}

LONG SCardStatus(SCARDHANDLE, LPSTR name, LPDWORD nameLength, LPDWORD state, LPDWORD protocol,
                 LPBYTE atr, LPDWORD atrLength) {
    note("SCardStatus(" + std::to_string(*nameLength) + ", " + std::to_string(*atrLength) + ")");
    const LONG rv = standin::next(g_script.status);
    // A scripted failure leaves the caller's outputs as they were.
    if (rv != SCARD_S_SUCCESS)
        return rv;
    snprintf(name, *nameLength, "Reader A");
    *nameLength = 9;
    *state = SCARD_SPECIFIC;
    *protocol = g_script.statusProtocol;
    *atrLength = std::min<DWORD>(*atrLength, g_script.atr.size());
    memcpy(atr, g_script.atr.data(), *atrLength);
    return rv;
}

LONG SCardGetStatusChange(SCARDCONTEXT, DWORD timeout, SCARD_READERSTATE* states, DWORD count) {
    note("SCardGetStatusChange(" + std::string(states[0].szReader) + ", " +
         std::to_string(timeout) + ", " + std::to_string(states[0].dwCurrentState) + ", " +
         std::to_string(count) + ")");
    const LONG rv = standin::next(g_script.statusChange);
    const auto& all = g_script.states;
    // The last state repeats once the list is used up: with two states, three calls report the
    // first, the second and the second again. The script therefore needs at least one state.
    const standin::ReaderState& now = all[std::min(standin::g_presenceQueries++, all.size() - 1)];
    states[0].dwEventState = now.eventState;
    states[0].cbAtr = now.atr.size();
    memcpy(states[0].rgbAtr, now.atr.data(), now.atr.size());
    return rv;
}

LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST* pci, LPCBYTE command, DWORD length,
                   SCARD_IO_REQUEST*, LPBYTE response, LPDWORD responseLength) {
    note("SCardTransmit(" + standin::pciName(pci) + ", " + peerkit::hex(command, length) + ")");
    const LONG rv = standin::next(g_script.transmit);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    // A response larger than the caller's buffer is not copied even in part, and the length stays
    // as given.
    if (*responseLength < g_script.response.size())
        return SCARD_E_INSUFFICIENT_BUFFER;
    memcpy(response, g_script.response.data(), g_script.response.size());
    *responseLength = g_script.response.size();
    return rv;
}

}  // extern "C"
