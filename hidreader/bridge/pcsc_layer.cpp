/*
 * Implements the context side of a PC/SC interface over HID readers: opening and releasing
 * contexts, listing readers, waiting for status changes, cancelling and freeing memory. Calls that
 * list, wait or free under a context handle take the global lock, look the handle up with
 * layerContextCheck() and then lock the context. A separate registry lock guards the shared lists
 * of contexts and cards, and SCardCancel() uses only that one, so it can reach a waiting call. The
 * first established context starts the HID library, and releasing the last one flushes the
 * readers. Functions without support here trace their name and return a fixed code.
 */
#include "hidreader/bridge/pcsc_layer.h"

#include "hidreader/bridge/configuration.h"
#include "hidreader/bridge/context.h"
#include "hidreader/bridge/reader.h"
#include "hidreader/bridge/trace.h"

#include "pkcs11/core/module_conf.h"
#include "pkcs11/core/module_path.h"
#include "pkcs11/core/secure_messaging.h"

#include <hidapi/hidapi.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The pause after each status pass, and the step by which SCardGetStatusChange() counts its
// timeout down.
constexpr DWORD kPassMs = 100;
constexpr LONG kUnexpected = LONG(0x8010001F);

// Has no lock of its own: init() is called only from SCardEstablishContext(), which holds the
// global lock at that point.
bool g_initialised = false;

// Reads the configuration and starts the HID library once per process. The flag is set at the
// start and taken back if hid_init() fails, so the next SCardEstablishContext() tries again.
bool init() {
    if (g_initialised)
        return true;
    g_initialised = true;
    hid_TraceIdentity();
    char path[260] = {};
    GetCurrentModulePath(path, sizeof path);
    const Configuration* configuration = Configuration::GetInstance(path);
    const char* level = configuration->getValue("debug_level");
    // Only the first character counts, and it must be a digit: "3" gives 3, "12" gives 1, and a
    // missing, empty or non-numeric value gives 1.
    currentLogLevel = level && *level >= '0' && *level <= '9' ? *level - '0' : 1;
    const char* prefix = configuration->getValue("name_prefix");
    // A space is put between the prefix and what follows, so "Desk" is stored as "Desk "; without
    // a configured value the prefix is empty.
    setReaderPrefix(prefix ? std::string(prefix) + " " : std::string());
    if (const int result = hid_init(); result != 0) {
        hid_EncTrace(6, "Error initializing HID library: (%d) - GetLastError: (0x%08X)", result, 0);
        g_initialised = false;
        return false;
    }
    return true;
}

// Replaces the eight bytes with their MAC under the peer-proof key.
void answerPeerProof(unsigned char* block) {
    unsigned char key[24];
    nexa::ParseHex(NEXA_BRIDGE_PROOF_KEY, key, sizeof key);
    // The MAC is written to a buffer of its own and copied only on success, so a failure leaves
    // the caller's eight bytes as they were.
    unsigned char mac[8];
    if (MAC3_ISO9797_mac_padded(key, block, 8, mac) == 1)
        std::memcpy(block, mac, sizeof mac);
    // The key is wiped from the stack on either outcome. A plain memset just before the return
    // could be optimised away, which OPENSSL_cleanse prevents.
    OPENSSL_cleanse(key, sizeof key);
}

void pause(DWORD ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The record's reader unknown to the layer (the PnP notification name among them): as pcsc-lite
// answers it, a change unless the caller already knew it as unknown.
bool answerUnknownReader(SCARD_READERSTATE& record) {
    hid_EncTrace(5, "Unexpected reader found: (%s)", record.szReader);
    // A caller that passes SCARD_STATE_UNKNOWN back as its current state gets the same state
    // without the changed bit, and false. With a current state of 0 it gets unknown plus changed,
    // and true, which ends the wait.
    const bool knew = (record.dwCurrentState & SCARD_STATE_UNKNOWN) != 0;
    record.dwEventState = SCARD_STATE_UNKNOWN | (knew ? 0 : SCARD_STATE_CHANGED);
    return !knew;
}

// What one pass tells the waiting loop: keep waiting, stop with a change, stop for a cancel, or
// stop with the code left in failure.
enum class Pass { Continue, Changed, Cancelled, Failed };

// One pass over the records under the global and the context's locks.
Pass statusPass(SCARDCONTEXT hContext, SCARD_READERSTATE* records, DWORD count, bool& changed,
                LONG& failure) {
    // The locks are taken and the handle looked up afresh in each pass, because the context may
    // have been released by another thread during the pause.
    RAIICriticalSection global;
    CSCardContext* context = nullptr;
    if ((failure = layerContextCheck(hContext, &context)) != SCARD_S_SUCCESS)
        return Pass::Failed;
    CSCardContextLocker lock(context);
    // Tested before any reader is touched, so a cancelled wait does not spend time on another
    // round of readers.
    if (context->isCancelled())
        return Pass::Cancelled;
    for (DWORD i = 0; i < count; ++i) {
        SCARD_READERSTATE& record = records[i];
        // A record without a name fails the whole call; the records before it have already been
        // updated.
        if (!record.szReader) {
            failure = SCARD_E_INVALID_PARAMETER;
            return Pass::Failed;
        }
        CSCardReader* reader = context->getReader(record.szReader);
        if (!reader) {
            // The call stands to the left of the || on purpose. The other way round, a change
            // already found would short-circuit it and leave this record's event state unwritten.
            // The same holds for getStatus() below.
            changed = answerUnknownReader(record) || changed;
            continue;
        }
        {
            CSCardReaderLocker readerLock(reader);
            changed = reader->getStatus(&record) || changed;
        }
        // An empty reader ends the handles opened on its card, found by the reader's name. The
        // block above has already released the reader's lock.
        if (changed && (record.dwEventState & SCARD_STATE_EMPTY))
            invalidateCard(std::string(record.szReader));
    }
    // The flag belongs to the caller and is only ever raised, so a change seen in any record makes
    // the result Changed.
    return changed ? Pass::Changed : Pass::Continue;
}

}  // namespace

// Turns a context handle into its object. An entry that is found but no longer valid still comes
// back through out along with the error, which SCardReleaseContext() needs to free it. The
// registry's lock ends on return, so whoever goes on to use the pointer must hold the global lock
// or the registry's lock, as SCardReleaseContext() takes both before deleting.
LONG layerContextCheck(SCARDCONTEXT hContext, CSCardContext** out) {
    RegistryLock registry;
    *out = nullptr;
    for (CSCardContext* context : s_contexts) {
        if (context->getId() == hContext) {
            *out = context;
            if (context->isValid())
                return SCARD_S_SUCCESS;
            break;
        }
    }
    hid_EncTrace(5, "INVALID hContext:0x%08X", unsigned(hContext));
    return SCARD_E_INVALID_HANDLE;
}

extern "C" {

// Exported data, not functions: the SCARD_PCI_T0, SCARD_PCI_T1 and SCARD_PCI_RAW macros of
// pcsc-lite take the addresses of these three, so their names and layout are part of the
// interface.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

LONG SCardEstablishContext(DWORD, LPCVOID pvReserved1, LPCVOID pvReserved2,
                           LPSCARDCONTEXT phContext) {
    hid_EncTrace(2, "SCardEstablishContext():");
    // A marked first reserved argument turns the call into a peer-proof request. It is answered
    // before the global lock and init(), creates no context and does not look at phContext.
    if (reinterpret_cast<uintptr_t>(pvReserved1) == kPeerProofRequest) {
        if (!pvReserved2)
            return SCARD_E_INVALID_PARAMETER;
        // The parameter is const by the PC/SC signature, but the answer overwrites the input, so
        // the caller must point it at eight writable bytes.
        answerPeerProof(static_cast<unsigned char*>(const_cast<void*>(pvReserved2)));
        return SCARD_S_SUCCESS;
    }
    if (!phContext)
        return SCARD_E_INVALID_PARAMETER;
    RAIICriticalSection global;
    if (!init())
        return SCARD_E_NO_MEMORY;
    auto* context = new CSCardContext;
    // The reader list is filled before the context enters s_contexts, so no other thread can find
    // it half prepared.
    context->updateListReaders(GetDriverCfg());
    *phContext = context->getId();
    {
        RegistryLock registry;
        s_contexts.push_back(context);
    }
    hid_EncTrace(1, "\thContext returned (0x%08X):", unsigned(*phContext));
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT hContext) {
    hid_EncTrace(2, "SCardReleaseContext (0x%08X):", unsigned(hContext));
    RAIICriticalSection global;
    CSCardContext* context = nullptr;
    // The result is ignored deliberately: a context that is no longer valid is still returned by
    // pointer and can be released. An unknown handle leaves the pointer null and is refused below.
    layerContextCheck(hContext, &context);
    // Held until the context is deleted. SCardCancel() relies on this lock alone to keep the
    // context alive while it sets the flag.
    RegistryLock registry;
    const auto it = std::find(s_contexts.begin(), s_contexts.end(), context);
    if (!context || it == s_contexts.end()) {
        hid_EncTrace(5, "Didn't find pCtx in s_contexts. Unable to free resources");
        return SCARD_E_INVALID_HANDLE;
    }
    // The context's handles go with it (left as they are, their transactions ended).
    for (auto card = s_cards.begin(); card != s_cards.end();) {
        // The object is deleted first and its entry erased next; erase() returns the following
        // position, so the loop must not advance again in this branch.
        if ((*card)->m_pContext == context) {
            delete *card;
            card = s_cards.erase(card);
        } else {
            ++card;
        }
    }
    // Tested while the context is still listed, so a size of 1 means that this is the last one.
    // Its handles have left s_cards by then.
    if (s_contexts.size() == 1) {
        hid_EncTrace(3, "Releasing readers because we're releasing last context");
        CSCardContext::flushReaders(s_readers, s_cards);
    }
    s_contexts.erase(it);
    delete context;
    return SCARD_S_SUCCESS;
}

LONG SCardIsValidContext(SCARDCONTEXT hContext) {
    hid_EncTrace(2, "SCardIsValidContext():");
    CSCardContext* context = nullptr;
    // The lookup's code is the whole answer. The global lock is not taken, so the question does
    // not wait for a long call in another thread.
    return layerContextCheck(hContext, &context);
}

LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
    hid_EncTrace(2, "SCardListReadersA():");
    RAIICriticalSection global;
    CSCardContext* context = nullptr;
    if (const LONG check = layerContextCheck(hContext, &context); check != SCARD_S_SUCCESS)
        return check;
    if (!pcchReaders)
        return SCARD_E_INVALID_PARAMETER;
    CSCardContextLocker lock(context);
    // The list is refreshed on each call, so readers plugged in or removed since the last one are
    // taken into account. The groups argument is unnamed and has no effect.
    context->updateListReaders(GetDriverCfg());
    std::vector<std::string> names;
    // getNextReader() takes no position, so the walk depends on state kept between the calls; the
    // context stays locked until it is over.
    for (CSCardReader* reader = context->getFirstReader(); reader;
         reader = context->getNextReader()) {
        CSCardReaderLocker readerLock(reader);
        names.push_back(reader->TranslateName());
    }
    // Sorting gives callers a steady order that does not depend on how the readers are held
    // inside.
    std::sort(names.begin(), names.end());
    std::string list;
    for (const std::string& name : names) {
        hid_EncTrace(2, "Adding %s to list", name.c_str());
        list += name;
        list += '\0';
    }
    // The result is a multi-string: each name ends in a zero and one more zero closes the list.
    // The names "A" and "BC" take 2 + 3 + 1 = 6 bytes, while a list without readers is just the
    // closing zero, hence the test for 1.
    list += '\0';
    const DWORD total = DWORD(list.size());
    if (total == 1) {
        hid_EncTrace(2, "SCardListReadersA(): SCARD_E_NO_READERS_AVAILABLE, *pcchReaders=%d",
                     int(*pcchReaders));
        return SCARD_E_NO_READERS_AVAILABLE;
    }
    // Has to come before the size comparison, as SCARD_AUTOALLOCATE is the largest DWORD and would
    // look like ample room. Here mszReaders is the address of a pointer, so null is refused
    // instead of being taken as a size query.
    if (*pcchReaders == SCARD_AUTOALLOCATE) {
        if (!mszReaders)
            return SCARD_E_INVALID_PARAMETER;
        auto* block = new unsigned char[total];
        std::memcpy(block, list.data(), total);
        // The context keeps track of the block, so that SCardFreeMemory() can recognise and free
        // it.
        context->recordMemory(block, total);
        *reinterpret_cast<unsigned char**>(mszReaders) = block;
        *pcchReaders = total;
        return SCARD_S_SUCCESS;
    }
    // A null buffer is a size query: it succeeds and returns the needed length whatever length
    // came in.
    if (*pcchReaders >= total || !mszReaders) {
        if (mszReaders)
            std::memcpy(mszReaders, list.data(), total);
        *pcchReaders = total;
        hid_EncTrace(2, "SCardListReadersA(): SCARD_S_SUCCESS, *pcchReaders=%d", int(total));
        return SCARD_S_SUCCESS;
    }
    *pcchReaders = total;
    hid_EncTrace(2, "SCardListReadersA(): SCARD_E_INSUFFICIENT_BUFFER, *pcchReaders=%d",
                 int(total));
    return SCARD_E_INSUFFICIENT_BUFFER;
}

LONG SCardListReadersA(SCARDCONTEXT hContext, LPCSTR groups, LPSTR readers, LPDWORD length) {
    return SCardListReaders(hContext, groups, readers, length);
}

LONG SCardListReaderGroups(SCARDCONTEXT hContext, LPSTR, LPDWORD) {
    hid_EncTrace(2, "SCardListReaderGroupsA():");
    RAIICriticalSection global;
    CSCardContext* context = nullptr;
    const LONG check = layerContextCheck(hContext, &context);
    // Groups are not supported, so even a valid context gets an error; a bad handle is reported as
    // such first.
    return check != SCARD_S_SUCCESS ? check : kUnexpected;
}

LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates,
                          DWORD cReaders) {
    hid_EncTrace(2, "SCardGetStatusChangeA():");
    // With nothing to watch the call succeeds at once, before the handle is even looked up.
    if (cReaders == 0)
        return SCARD_S_SUCCESS;
    if (!rgReaderStates)
        return SCARD_E_INVALID_PARAMETER;
    {
        CSCardContext* context = nullptr;
        RAIICriticalSection global;
        if (const LONG check = layerContextCheck(hContext, &context); check != SCARD_S_SUCCESS)
            return check;
    }
    // The locks are held for each pass only: other threads' calls run while this one waits.
    bool changed = false;
    Pass pass = Pass::Continue;
    LONG failure = SCARD_S_SUCCESS;
    // Each round makes one pass, pauses for 100 ms and then decides. A timeout of 250 goes to 150,
    // 50 and 0, which makes three passes; a timeout of 0 still gets one pass, so the records are
    // filled in for a caller that only polls.
    for (;;) {
        pass = statusPass(hContext, rgReaderStates, cReaders, changed, failure);
        if (pass == Pass::Failed)
            return failure;
        // Leaves the loop instead of returning, because the cancel flag still has to be cleared
        // below under the context's lock.
        if (pass == Pass::Cancelled)
            break;
        // The step is capped at what is left: dwTimeout is unsigned, and taking 100 from 50 would
        // wrap round to a huge wait.
        const DWORD step = std::min(dwTimeout, kPassMs);
        pause(kPassMs);
        dwTimeout -= step;
        if (pass == Pass::Changed || dwTimeout == 0)
            break;
    }
    RAIICriticalSection global;
    CSCardContext* context = nullptr;
    // The context may have been released during the last pause, so the earlier lookup cannot be
    // relied on.
    if (const LONG check = layerContextCheck(hContext, &context); check != SCARD_S_SUCCESS)
        return check;
    CSCardContextLocker lock(context);
    // A cancel wins over a change found in the same call, also when it arrives during the last
    // pause. The flag is cleared as it is reported; otherwise the next wait on this context would
    // end at once.
    if (context->isCancelled()) {
        context->resetCancelStatus();
        return SCARD_E_CANCELLED;
    }
    if (!changed)
        return SCARD_E_TIMEOUT;
    hid_EncTraceMem(1, "\treturning SCARD_S_SUCCESS with rgReaderStates: (Hex dump follows...)\n",
                    rgReaderStates, long(cReaders * sizeof(SCARD_READERSTATE)));
    return SCARD_S_SUCCESS;
}

LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD timeout, SCARD_READERSTATE* states,
                           DWORD count) {
    return SCardGetStatusChange(hContext, timeout, states, count);
}

LONG SCardCancel(SCARDCONTEXT hContext) {
    hid_EncTrace(2, "SCardCancel(0x%08X):", unsigned(hContext));
    // The flag is set under the registry's lock: the context cannot go away meanwhile, and a
    // status-change pass holding the context's lock does not delay the cancel.
    RegistryLock registry;
    CSCardContext* context = nullptr;
    // The lookup takes the registry's lock a second time in this thread, so RegistryLock has to
    // stay re-entrant.
    if (const LONG check = layerContextCheck(hContext, &context); check != SCARD_S_SUCCESS)
        return check;
    context->cancel();
    return SCARD_S_SUCCESS;
}

LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) {
    hid_EncTrace(2, "SCardFreeMemory():");
    RAIICriticalSection global;
    // Context 0 means that the caller does not know which context owns the block, as in
    // SCardState(). Each context is asked in turn until one recognises the pointer.
    if (hContext == 0) {
        hid_EncTrace(3, "Freeing memory on hContext = 0");
        RegistryLock registry;
        for (CSCardContext* context : s_contexts) {
            CSCardContextLocker lock(context);
            if (context->freeMemory(pvMem))
                break;
        }
        return SCARD_S_SUCCESS;
    }
    CSCardContext* context = nullptr;
    if (const LONG check = layerContextCheck(hContext, &context); check != SCARD_S_SUCCESS)
        return check;
    CSCardContextLocker lock(context);
    // The result is not looked at, so a pointer this context does not know also ends in
    // SCARD_S_SUCCESS.
    context->freeMemory(pvMem);
    return SCARD_S_SUCCESS;
}

LONG SCardGetAttrib(SCARDHANDLE, DWORD, LPBYTE, LPDWORD) {
    hid_EncTrace(2, "SCardGetAttrib():");
    // Reader attributes are not offered for reading or setting. The handle is not checked, so a
    // bad one gets this same code.
    return kUnexpected;
}

LONG SCardSetAttrib(SCARDHANDLE, DWORD, LPCBYTE, DWORD) {
    hid_EncTrace(2, "SCardSetAttrib():");
    return kUnexpected;
}

// ---------------------------------------------------------------- stubs

#define NEXA_STUB(name, text, result, ...) \
    LONG name(__VA_ARGS__) {               \
        hid_EncTrace(2, text);             \
        return LONG(result);               \
    }

// Each stub traces its name and returns its fixed code without looking at its arguments. Those
// returning 0 accept the request and do nothing; 0x8010001F reports the function as failed.
// SCardReadCache answers 0x80100070, cache item not found, which fits a write that stores nothing
// and sends the caller to the card itself.
NEXA_STUB(SCardWriteCache, "SCardWriteCacheA():", 0, SCARDCONTEXT, void*, DWORD, LPSTR, LPBYTE,
          DWORD)
NEXA_STUB(SCardReadCache, "SCardReadCacheA():", 0x80100070, SCARDCONTEXT, void*, DWORD, LPSTR,
          LPBYTE, LPDWORD)
NEXA_STUB(SCardDlgExtendedError, "SCardDlgExtendedError():", 0x8010001F, void)
NEXA_STUB(GetOpenCardNameA, "GetOpenCardNameA():", 0x8010001F, void*)
NEXA_STUB(SCardUIDlgSelectCard, "SCardUIDlgSelectCardA():", 0x8010001F, void*)
NEXA_STUB(SCardGetTransmitCount, "SCardGetTransmitCount():", 0x8010001F, SCARDHANDLE, LPDWORD)
NEXA_STUB(SCardLocateCardsByATR, "SCardLocateCardsByATRA():", 0x8010001F, SCARDCONTEXT, void*,
          DWORD, SCARD_READERSTATE*, DWORD)
NEXA_STUB(SCardLocateCards, "SCardLocateCardsA():", 0x8010001F, SCARDCONTEXT, LPCSTR,
          SCARD_READERSTATE*, DWORD)
NEXA_STUB(SCardForgetCardType, "SCardForgetCardTypeA():", 0, SCARDCONTEXT, LPCSTR)
NEXA_STUB(SCardSetCardTypeProviderName, "SCardSetCardTypeProviderNameA():", 0, SCARDCONTEXT, LPCSTR,
          DWORD, LPCSTR)
NEXA_STUB(SCardIntroduceCardType, "SCardIntroduceCardTypeA():", 0, SCARDCONTEXT, LPCSTR,
          const void*, const void*, DWORD, LPCBYTE, LPCBYTE, DWORD)
NEXA_STUB(SCardRemoveReaderFromGroup, "SCardRemoveReaderFromGroupA():", 0, SCARDCONTEXT, LPCSTR,
          LPCSTR)
NEXA_STUB(SCardAddReaderToGroup, "SCardAddReaderToGroupA():", 0, SCARDCONTEXT, LPCSTR, LPCSTR)
NEXA_STUB(SCardForgetReader, "SCardForgetReaderA():", 0, SCARDCONTEXT, LPCSTR)
NEXA_STUB(SCardIntroduceReader, "SCardIntroduceReaderA():", 0, SCARDCONTEXT, LPCSTR, LPCSTR)
NEXA_STUB(SCardForgetReaderGroup, "SCardForgetReaderGroupA():", 0, SCARDCONTEXT, LPCSTR)
NEXA_STUB(SCardIntroduceReaderGroup, "SCardIntroduceReaderGroupA():", 0, SCARDCONTEXT, LPCSTR)
NEXA_STUB(SCardGetCardTypeProviderName, "SCardGetCardTypeProviderNameA():", 0x8010001F,
          SCARDCONTEXT, LPCSTR, DWORD, LPSTR, LPDWORD)
NEXA_STUB(SCardGetProviderId, "SCardGetProviderIdA():", 0x8010001F, SCARDCONTEXT, LPCSTR, void*)
NEXA_STUB(SCardListInterfaces, "SCardListInterfacesA():", 0x8010001F, SCARDCONTEXT, LPCSTR, void*,
          LPDWORD)
NEXA_STUB(SCardListCards, "SCardListCardsA():", 0x8010001F, SCARDCONTEXT, LPCBYTE, const void*,
          DWORD, LPSTR, LPDWORD)

#undef NEXA_STUB

void SCardReleaseStartedEvent(void) {
    hid_EncTrace(2, "SCardReleaseStartedEvent():");
}

void* SCardAccessStartedEvent(void) {
    hid_EncTrace(2, "SCardAccessStartedEvent():");
    // There is no event object to wait on, so callers must be ready for null; the matching release
    // above has nothing to free.
    return nullptr;
}

const char* pcsc_stringify_error(const LONG code) {
    struct Text {
        uint32_t code;
        const char* text;
    };
    // Codes from 0x80100001 on are the PC/SC errors. Several codes can share one text, such as
    // 0x80100020 and 0x8010002E, so a text cannot be turned back into its code.
    static const Text kTexts[] = {
        {0x00000000, "Command successful."},
        {0x80100001, "Internal error."},
        {0x80100002, "Command cancelled."},
        {0x80100003, "Invalid handle."},
        {0x80100004, "Invalid parameter given."},
        {0x80100005, "Invalid target given."},
        {0x80100006, "Not enough memory."},
        {0x80100007, "Waited too long."},
        {0x80100008, "Insufficient buffer."},
        {0x80100009, "Unknown reader specified."},
        {0x8010000A, "Command timeout."},
        {0x8010000B, "Sharing violation."},
        {0x8010000C, "No smart card inserted."},
        {0x8010000D, "Unknown card."},
        {0x8010000E, "Cannot dispose handle."},
        {0x8010000F, "Card protocol mismatch."},
        {0x80100010, "Subsystem not ready."},
        {0x80100011, "Invalid value given."},
        {0x80100012, "System cancelled."},
        {0x80100013, "RPC transport error."},
        {0x80100014, "Unknown error."},
        {0x80100015, "Invalid ATR."},
        {0x80100016, "Transaction failed."},
        {0x80100017, "Reader is unavailable."},
        {0x80100018, "Shutdown."},
        {0x80100019, "PCI struct too small."},
        {0x8010001A, "Reader is unsupported."},
        {0x8010001B, "Reader already exists."},
        {0x8010001C, "Card is unsupported."},
        {0x8010001D, "Service not available."},
        {0x8010001E, "Service was stopped."},
        {0x8010001F, "Unexpected card error."},
        {0x80100020, "Cannot find a smart card reader."},
        {0x80100021, "Card is not valid."},
        {0x8010002E, "Cannot find a smart card reader."},
        {0x80100065, "Card is unsupported."},
        {0x80100066, "Card is unresponsive."},
        {0x80100067, "Card is unpowered."},
        {0x80100068, "Card was reset."},
        {0x80100069, "Card was removed."},
        {0x8010006A, "Access denied."},
        {0x80100070, "Cache item not found."},
    };
    // The code is cut to 32 bits before comparing, so it matches whether LONG is 32 or 64 bits
    // wide and whether or not the value was sign-extended.
    for (const Text& text : kTexts)
        if (text.code == uint32_t(code))
            return text.text;
    // Known codes return constant texts, but an unknown one is written to a buffer per thread:
    // threads do not disturb each other, yet the next unknown code in the same thread overwrites
    // it. The 17 leading characters, at most 16 digits and the closing zero make 34, well within
    // 48.
    static thread_local char unknown[48];
    snprintf(unknown, sizeof unknown, "Unknown error: 0x%08lX", static_cast<unsigned long>(code));
    return unknown;
}

}  // extern "C"
