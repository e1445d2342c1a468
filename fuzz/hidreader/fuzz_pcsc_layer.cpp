// Input: two bytes giving the length of a call program, the program, then reports the devices
// answer with (as fuzz_hid_answers reads them). The program drives the bridge's PC/SC layer over
// a token reader and an NFC reader: contexts, lists with every length form, connections,
// status with given and allocated buffers, transmits and controls of any length, reconnections,
// transactions, disconnections and releases, with valid and made-up handles.
#include "fed_reports.h"
#include "hidreader/bridge/pcsc_layer.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// The program's bytes, zero once used up.
class Program {
public:
    Program(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    // Past the end this returns 0 without moving on, so a call cut off by the end of the program
    // still gets all its arguments.
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // The first byte picks the form; forms 1 and 2 take a second byte as value: 01 20 gives 32,
    // and 02 05 gives 0xFFFF + 5 = 65540. Callers adjust what their own buffers cannot hold.
    DWORD length() {
        switch (byte() % 6) {
        case 0:
            return 0;
        case 1:
            return byte();
        case 2:
            return 0xFFFF + byte();
        case 3:
            return SCARD_AUTOALLOCATE;
        case 4:
            return 33;
        default:
            return 300;
        }
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

std::vector<SCARDCONTEXT> g_contexts;
std::vector<SCARDHANDLE> g_cards;

// A byte below 0x10 is itself the handle, so calls also get the values 0 to 15. Others index the
// list: 0x11 with three contexts gives 17 % 3, entry 2. A released context stays listed until the
// run ends, so a stale handle can be picked too.
SCARDCONTEXT pickContext(Program& p) {
    const uint8_t b = p.byte();
    if (b < 0x10 || g_contexts.empty())
        return SCARDCONTEXT(b);
    return g_contexts[b % g_contexts.size()];
}

SCARDHANDLE pickCard(Program& p) {
    const uint8_t b = p.byte();
    if (b < 0x10 || g_cards.empty())
        return SCARDHANDLE(b);
    return g_cards[b % g_cards.size()];
}

void list(Program& p) {
    std::vector<char> buffer(300);
    char* block = nullptr;
    DWORD length = p.length();
    const bool autoAllocate = length == SCARD_AUTOALLOCATE;
    const bool null = p.byte() & 1;
    // SCARD_AUTOALLOCATE is a marker and must reach the call unchanged; any other length is cut to
    // the buffer's 300 bytes.
    length = std::min<DWORD>(length, autoAllocate ? length : DWORD(buffer.size()));
    const SCARDCONTEXT context = pickContext(p);
    const LONG r = SCardListReaders(
        context, nullptr,
        autoAllocate ? reinterpret_cast<char*>(&block) : (null ? nullptr : buffer.data()), &length);
    // Only the auto-allocate form passes the address of block; in the others it is still null and
    // nothing is freed.
    if (r == SCARD_S_SUCCESS && block)
        SCardFreeMemory(p.byte() & 1 ? 0 : context, block);
}

void status(Program& p) {
    char name[300];
    unsigned char atr[300];
    char* nameBlock = nullptr;
    unsigned char* atrBlock = nullptr;
    // The cap turns SCARD_AUTOALLOCATE into 300 for the name, whose allocated form comes from a
    // separate bit below; the ATR length keeps the marker.
    DWORD nameLength = std::min<DWORD>(p.length(), 300), atrLength = p.length();
    if (atrLength != SCARD_AUTOALLOCATE)
        atrLength = std::min<DWORD>(atrLength, 300);
    if (p.byte() & 1)
        nameLength = SCARD_AUTOALLOCATE;
    DWORD state = 0, protocol = 0;
    const SCARDHANDLE card = pickCard(p);
    const LONG r = SCardStatus(
        card, nameLength == SCARD_AUTOALLOCATE ? reinterpret_cast<char*>(&nameBlock) : name,
        &nameLength, &state, &protocol,
        atrLength == SCARD_AUTOALLOCATE ? reinterpret_cast<unsigned char*>(&atrBlock) : atr,
        &atrLength);
    if (r == SCARD_S_SUCCESS) {
        // A block is still null here if the local array was used instead, so the free call gets
        // null pointers as well.
        SCardFreeMemory(0, nameBlock);
        SCardFreeMemory(0, atrBlock);
    }
}

void transmit(Program& p) {
    const SCARDHANDLE card = pickCard(p);
    DWORD sendLength = p.length();
    // The marker is the largest DWORD and would otherwise become the size of the vector below.
    if (sendLength == SCARD_AUTOALLOCATE)
        sendLength = 5;
    // At least one byte, so that data() points at storage even when the length sent is 0.
    std::vector<unsigned char> command(std::max<DWORD>(sendLength, 1));
    for (auto& c : command)
        c = p.byte();
    std::vector<unsigned char> answer(300);
    DWORD receive = std::min<DWORD>(p.length(), 300);
    SCardTransmit(card, SCARD_PCI_T1, command.data(), sendLength, nullptr, answer.data(), &receive);
}

void step(Program& p) {
    switch (p.byte() % 11) {
    case 0: {
        SCARDCONTEXT context = 0;
        // Entries leave the list only at the end of the run, so one input gets at most four
        // contexts, released ones included.
        if (g_contexts.size() < 4 &&
            SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) == SCARD_S_SUCCESS)
            g_contexts.push_back(context);
        break;
    }
    case 1:
        SCardReleaseContext(pickContext(p));
        break;
    case 2:
        list(p);
        break;
    case 3: {
        const char* names[] = {"Nexafil Rindo 00", "Nexafil NFC Rindo 01", "x", nullptr};
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        const SCARDCONTEXT context = pickContext(p);
        const char* name = names[p.byte() % 4];
        const DWORD share = 1 + p.byte() % 3, preferred = p.byte() % 4;
        // The connection is tried before the count is checked: with eight cards held it still
        // happens, but its handle is not kept.
        if (SCardConnect(context, name, share, preferred, &card, &protocol) == SCARD_S_SUCCESS &&
            g_cards.size() < 8)
            g_cards.push_back(card);
        break;
    }
    case 4:
        status(p);
        break;
    case 5:
        transmit(p);
        break;
    case 6: {
        unsigned char out[64];
        DWORD returned = 0;
        const DWORD codes[] = {0x312000, 0x312004, 0x312008, 0x42000D48};
        SCardControl(pickCard(p), codes[p.byte() % 4], out, p.byte() % 64, out, sizeof out,
                     &returned);
        break;
    }
    case 7: {
        DWORD protocol = 0;
        SCardReconnect(pickCard(p), 2, p.byte() % 4, p.byte() % 4, &protocol);
        break;
    }
    case 8:
        SCardDisconnect(pickCard(p), p.byte() % 3);
        break;
    case 9:
        if (p.byte() & 1)
            SCardBeginTransaction(pickCard(p));
        else
            SCardEndTransaction(pickCard(p), p.byte() % 3);
        break;
    default: {
        DWORD state = 0, protocol = 0, atrLength = 33;
        unsigned char atr[33];
        SCardState(pickCard(p), &state, &protocol, atr, &atrLength);
        break;
    }
    }
}

hid_device_info g_devices[2];

}  // namespace

// The enumeration of this target: a token reader and an NFC reader.
extern "C" hid_device_info* hid_enumerate(unsigned short, unsigned short) {
    static wchar_t maker[] = L"Fuzz", product[] = L"Reader";
    g_devices[0] = {};
    g_devices[0].path = const_cast<char*>("fuzz-token");
    g_devices[0].vendor_id = 0x072F;
    g_devices[0].product_id = 0x100D;
    g_devices[0].manufacturer_string = maker;
    g_devices[0].product_string = product;
    g_devices[0].next = &g_devices[1];
    // The copy also takes next, which points at this very entry; unless it is set to null below, a
    // walk over the list would never end.
    g_devices[1] = g_devices[0];
    g_devices[1].path = const_cast<char*>("fuzz-nfc");
    g_devices[1].vendor_id = 0x2F3A;
    g_devices[1].product_id = 0x0301;
    g_devices[1].next = nullptr;
    return g_devices;
}

// The list lies in static storage, so there is nothing to release.
extern "C" void hid_free_enumeration(hid_device_info*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs on the first input only, so the environment and the transport are set before the first
    // call into the layer.
    static bool once = [] {
        setenv("TMPDIR", "/tmp", 1);
        setenv("NEXA_TRACE_DIR", "/nonexistent/nexa-trace", 1);
        setenv("NEXA_BRIDGE_ANSWER_TIMEOUT_MS", "1", 1);
        CSCardReader::setTransport(std::make_unique<fedhid::FedTransport>());
        return true;
    }();
    (void)once;
    if (size < 2)
        return 0;
    // The two bytes are a big-endian length, capped at what follows them: with 10 bytes of input,
    // 00 05 gives a 5-byte program and 3 bytes of reports, while FF FF gives 8 and none.
    const size_t programLength = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    Program program(data + 2, programLength);
    const std::deque<fedhid::Read> reads =
        fedhid::split(data + 2 + programLength, size - 2 - programLength);
    for (int steps = 0; program.more() && steps < 64; ++steps) {
        // Refilled before each step, so that a step sees the same reports whatever the earlier
        // ones consumed.
        fedhid::reads = reads;
        step(program);
    }
    // The lists outlive a run, so they are emptied here; otherwise the next input would start with
    // this one's handles and its result would depend on the order of inputs.
    for (SCARDCONTEXT context : g_contexts)
        SCardReleaseContext(context);
    g_contexts.clear();
    g_cards.clear();
    fedhid::reads.clear();
    return 0;
}
