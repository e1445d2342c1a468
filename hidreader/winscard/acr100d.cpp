/*
 * Sends commands to the reader chip as HID reports and gathers its answers. Most commands go
 * through exchange(), which drops stale input, writes the message, reads the answer and checks its
 * length and status byte; giveData() then copies the payload out. The switch to PC/SC mode only
 * writes. All traffic uses the transport of the bus that acr100dBus() returns, and a device has to
 * be opened before it takes commands. Nothing here locks, so callers keep two threads from using
 * one device at the same time.
 */
#include "hidreader/winscard/acr100d.h"

#include "hidreader/bridge/hid_transport.h"
#include "hidreader/hid_protocol.h"

#include <hidapi/hidapi.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Finds devices through hidapi and owns the transport that opens them, for as long as the bus
// itself lives.
class HidapiBus final : public ChipBus {
public:
    std::vector<std::string> enumerate(uint16_t vid, uint16_t pid) override {
        std::vector<std::string> paths;
        hid_device_info* all = hid_enumerate(vid, pid);
        // hid_enumerate takes an id of 0 as a wildcard, so the ids are compared again. The paths
        // are copied because the list is freed below; a null list gives an empty result.
        for (const hid_device_info* d = all; d; d = d->next)
            if (d->vendor_id == vid && d->product_id == pid && d->path)
                paths.emplace_back(d->path);
        hid_free_enumeration(all);
        return paths;
    }
    HidTransport& transport() override { return *transport_; }

private:
    std::unique_ptr<HidTransport> transport_ = makeHidapiTransport();
};

// The replacement bus, not owned; null selects hidapi.
ChipBus* g_bus = nullptr;

// Driver paths are this prefix and a position in the enumeration, such as "/acr100d/0", not the
// system's device path.
constexpr const char kPathPrefix[] = "/acr100d/";
// Input reports queued before a command that are read and dropped at most.
constexpr int kDrainLimit = 4096;

// The index of a driver path: the exact prefix and a decimal number, nothing after it.
bool pathIndex(const char* path, size_t& index) {
    // sizeof counts the terminating zero, so 10 - 1 leaves the 9 characters to compare.
    const size_t prefix = sizeof kPathPrefix - 1;
    if (!path || strncmp(path, kPathPrefix, prefix) != 0)
        return false;
    const char* digits = path + prefix;
    // strtoul would accept leading blanks and signs, so the first character must be a digit. Nine
    // digits at most keep the value within 999999999, which cannot overflow.
    if (*digits < '0' || *digits > '9' || strlen(digits) > 9)
        return false;
    char* end = nullptr;
    index = strtoul(digits, &end, 10);
    // "/acr100d/12" gives 12, while "/acr100d/12x" stops at the x and is refused, with index
    // already written.
    return *end == '\0';
}

// Converts to the transport's signed time-out, where -1 waits without end. Larger values are
// capped: 0x80000000 becomes 2147483647 and not a negative number.
int readTimeoutMs(const ACR100D_DEVICE* dev) {
    if (dev->readTimeout == kAcrNoLimit)
        return -1;
    return dev->readTimeout > INT_MAX ? INT_MAX : int(dev->readTimeout);
}

// hidraw keeps every input report on every open handle between reads: whatever is queued now is
// a late answer or another handle's, never the answer to the command about to be sent.
void drain(ACR100D_DEVICE* dev) {
    unsigned char report[hidproto::kReportSize];
    HidTransport& t = acr100dBus().transport();
    // A time-out of 0 returns at once, so the loop stops at an empty queue or a read error. The
    // limit keeps a device that reports without pause from holding the caller here.
    for (int i = 0; i < kDrainLimit && t.read(dev->hHID, report, sizeof report, 0) > 0; ++i) {
    }
}

// Sends a command message and collects its answer into a buffer of `capacity` bytes; the answer
// must hold at least `minimum` bytes and a status byte of 0.
uint32_t exchange(ACR100D_DEVICE* dev, const hidproto::Bytes& message, size_t capacity,
                  size_t minimum, hidproto::Bytes& answer) {
    // drain() uses the handle unchecked, so this test has to come first.
    if (!dev || !dev->hHID)
        return ACR_INVALID;
    drain(dev);
    uint32_t rv = ACR100D_Write(dev, message.data(), message.size());
    if (rv != ACR_OK)
        return rv;
    // The capacity is also the collector's limit: an answer that exceeds it ends in ACR_SMALL.
    answer.assign(capacity, 0);
    uint32_t length = uint32_t(capacity);
    rv = ACR100D_Read(dev, answer.data(), &length);
    if (rv != ACR_OK)
        return rv;
    answer.resize(length);
    // Callers index the answer up to their minimum without further checks, and the status byte
    // below needs at least 2 bytes.
    if (length < minimum)
        return ACR_SHORT;
    // A refused command and a failed transport share ACR_COMM; only the latter can set dev->lost.
    return answer[1] == 0 ? ACR_OK : ACR_COMM;
}

// For commands whose answer matters only by its status; a null device is caught in exchange().
uint32_t simpleCommand(ACR100D_DEVICE* dev, unsigned char ins, const hidproto::Bytes& data,
                       size_t capacity) {
    hidproto::Bytes answer;
    return exchange(dev, hidproto::command(ins, data), capacity, hidproto::kHeaderSize, answer);
}

// Copies an answer's data (minus `trailer` bytes) to the caller's buffer when one is given.
uint32_t giveData(const hidproto::Bytes& answer, size_t trailer, unsigned char* out,
                  uint32_t* outLen) {
    // A caller that passes no buffer or no length does not want the data, which is not an error.
    if (!out || !outLen)
        return ACR_OK;
    // The answer must hold the header and the trailer, or this unsigned subtraction wraps; the
    // minimum given to exchange() ensures it.
    const size_t n = answer.size() - hidproto::kHeaderSize - trailer;
    // The command has already run by now, so ACR_SMALL does not mean that the card was left
    // untouched.
    if (*outLen < n)
        return ACR_SMALL;
    memcpy(out, answer.data() + hidproto::kHeaderSize, n);
    *outLen = uint32_t(n);
    return ACR_OK;
}

// Sends a PPS of exactly four bytes. The minimum also chooses the check: with 8 the answer has to
// repeat the four bytes after its header, with less the status byte is enough.
uint32_t ppsCommand(ACR100D_DEVICE* dev, unsigned char ins, const unsigned char* pps,
                    uint32_t ppsLen, size_t minimum) {
    if (!dev || !pps || ppsLen != 4)
        return ACR_INVALID;
    hidproto::Bytes answer;
    const uint32_t rv = exchange(dev, hidproto::command(ins, pps, ppsLen), 10, minimum, answer);
    if (rv != ACR_OK || minimum < 8)
        return rv;
    return memcmp(answer.data() + hidproto::kHeaderSize, pps, 4) == 0 ? ACR_OK : ACR_COMM;
}

// Carries an APDU of 1 to 296 bytes. *rspLen is the room on entry and the response's length on
// success, and it stays unchanged on failure.
uint32_t exchangeApdu(ACR100D_DEVICE* dev, unsigned char ins, const unsigned char* cmd,
                      uint32_t cmdLen, unsigned char* rsp, uint32_t* rspLen) {
    if (!dev || !cmd || cmdLen < 1 || cmdLen > 296 || !rsp || !rspLen || *rspLen == 0)
        return ACR_INVALID;
    hidproto::Bytes answer;
    const uint32_t rv =
        exchange(dev, hidproto::command(ins, cmd, cmdLen), 300, hidproto::kHeaderSize, answer);
    return rv == ACR_OK ? giveData(answer, 0, rsp, rspLen) : rv;
}

}  // namespace

// The hidapi bus is created on the first call, even when a replacement is set, and is reused from
// then on.
ChipBus& acr100dBus() {
    // Never destroyed: the layer closes its devices from an exit handler.
    static HidapiBus* hidapi = new HidapiBus;
    return g_bus ? *g_bus : *hidapi;
}

// Only the pointer is kept, so the bus must outlive its use. An open handle belongs to the
// transport that opened it and would reach the wrong one after a change.
void acr100dUseBus(ChipBus* bus) {
    g_bus = bus;
}

// With a null devicePath only the count is given. Otherwise the caller gets an array to release
// with ACR100D_FreeDevicePath; two devices yield "/acr100d/0" and "/acr100d/1". No devices is a
// success with count 0 and a null array, and running out of memory leaves the same values.
uint32_t ACR100D_Enumerate(uint16_t vid, uint16_t pid, char*** devicePath, uint32_t* numDevices) {
    if (!numDevices)
        return ACR_INVALID;
    *numDevices = 0;
    const size_t count = acr100dBus().enumerate(vid, pid).size();
    if (!devicePath) {
        *numDevices = uint32_t(count);
        return ACR_OK;
    }
    *devicePath = nullptr;
    if (count == 0)
        return ACR_OK;
    // calloc leaves the unfilled entries null, so the clean-up below can pass the full count: free
    // ignores null.
    char** paths = static_cast<char**>(calloc(count, sizeof(char*)));
    if (!paths)
        return ACR_NOMEM;
    for (size_t i = 0; i < count; ++i) {
        paths[i] = static_cast<char*>(malloc(kAcrPathSize));
        if (!paths[i]) {
            ACR100D_FreeDevicePath(paths, uint32_t(count));
            return ACR_NOMEM;
        }
        snprintf(paths[i], kAcrPathSize, "%s%zu", kPathPrefix, i);
    }
    *devicePath = paths;
    *numDevices = uint32_t(count);
    return ACR_OK;
}

// The count has to be the one ACR100D_Enumerate gave, since the array itself does not record its
// length.
uint32_t ACR100D_FreeDevicePath(char** devicePath, uint32_t numDevices) {
    if (!devicePath)
        return ACR_INVALID;
    for (uint32_t i = 0; i < numDevices; ++i)
        free(devicePath[i]);
    free(devicePath);
    return ACR_OK;
}

// Looks the index up in a fresh enumeration of the chip's own ids, so a path is only as stable as
// that order: a device plugged in or removed since then can shift it. The record changes only on
// success. A handle it already holds is not closed, so the caller closes first.
uint32_t ACR100D_Open(ACR100D_DEVICE* dev, const char* devicePath) {
    size_t index = 0;
    if (!dev || !pathIndex(devicePath, index))
        return ACR_INVALID;
    const std::vector<std::string> paths = acr100dBus().enumerate(kAcrVendor, kAcrProduct);
    if (index >= paths.size())
        return ACR_COMM;
    // Copied before the device is opened, so that running out of memory leaves no handle to close,
    // and before the old path is freed, so that devicePath may be the record's own.
    char* copy = strdup(devicePath);
    if (!copy)
        return ACR_NOMEM;
    void* handle = acr100dBus().transport().open(paths[index]);
    if (!handle) {
        free(copy);
        return ACR_COMM;
    }
    free(dev->devicePath);
    dev->hHID = handle;
    dev->devicePath = copy;
    // Opening resets both time-outs; a limit has to be set afterwards.
    dev->readTimeout = kAcrNoLimit;
    dev->writeTimeout = kAcrNoLimit;
    dev->lost = false;
    return ACR_OK;
}

// Frees the path even when the device is already closed, so a second call returns ACR_COMM without
// harm. The lost flag stays until the next open.
uint32_t ACR100D_Close(ACR100D_DEVICE* dev) {
    if (!dev)
        return ACR_INVALID;
    free(dev->devicePath);
    dev->devicePath = nullptr;
    if (!dev->hHID)
        return ACR_COMM;
    acr100dBus().transport().close(dev->hHID);
    dev->hHID = nullptr;
    return ACR_OK;
}

// Splits the message into reports and writes them in order. A failure stops at that report, so the
// device may have received the first part of a message.
uint32_t ACR100D_Write(ACR100D_DEVICE* dev, const unsigned char* buffer, size_t len) {
    if (!dev || !dev->hHID || !buffer || len == 0)
        return ACR_INVALID;
    HidTransport& t = acr100dBus().transport();
    for (const hidproto::Bytes& piece : hidproto::moduleReports(buffer, len)) {
        unsigned char report[hidproto::kReportSize + 1] = {0};  // report id 0, then 64 bytes
        memcpy(report + 1, piece.data(), hidproto::kReportSize);
        const int written = t.write(dev->hHID, report, sizeof report);
        // The count includes the report id, so a full write is 65 bytes. A short one fails too,
        // but only a negative result marks the device as lost.
        if (written != int(sizeof report)) {
            dev->lost = written < 0;
            return ACR_COMM;
        }
    }
    return ACR_OK;
}

// Reads reports until the collector has a whole answer. *len is the buffer's size on entry and the
// answer's length on success. The time-out applies to each report, so an answer of three reports
// may take up to three times as long.
uint32_t ACR100D_Read(ACR100D_DEVICE* dev, unsigned char* buffer, uint32_t* len) {
    if (!dev || !dev->hHID || !buffer || !len || *len == 0)
        return ACR_INVALID;
    HidTransport& t = acr100dBus().transport();
    hidproto::ModuleCollector collector(*len);
    for (;;) {
        unsigned char report[hidproto::kReportSize];
        const int n = t.read(dev->hHID, report, sizeof report, readTimeoutMs(dev));
        // Reports that arrive after a time-out stay queued; exchange() drops them before its next
        // command.
        if (n == 0)
            return ACR_TIMEOUT;
        if (n < 0) {
            dev->lost = true;
            return ACR_COMM;
        }
        const hidproto::ModuleCollector::Step step = collector.add(report, size_t(n));
        if (step == hidproto::ModuleCollector::Step::TooBig)
            return ACR_SMALL;
        if (step == hidproto::ModuleCollector::Step::Done)
            break;
    }
    const hidproto::Bytes& answer = collector.answer();
    // This fits because the collector was given the buffer's size as its limit.
    memcpy(buffer, answer.data(), answer.size());
    *len = uint32_t(answer.size());
    return ACR_OK;
}

uint32_t ACR100D_GetReadTimeout(ACR100D_DEVICE* dev, uint32_t* readTimeout) {
    if (!dev || !readTimeout)
        return ACR_INVALID;
    *readTimeout = dev->readTimeout;
    return ACR_OK;
}

uint32_t ACR100D_SetReadTimeout(ACR100D_DEVICE* dev, uint32_t readTimeout) {
    if (!dev)
        return ACR_INVALID;
    // Takes effect with the next report read; no open device is needed, but a later open
    // overwrites it.
    dev->readTimeout = readTimeout;
    return ACR_OK;
}

uint32_t ACR100D_GetWriteTimeout(ACR100D_DEVICE* dev, uint32_t* writeTimeout) {
    if (!dev || !writeTimeout)
        return ACR_INVALID;
    *writeTimeout = dev->writeTimeout;
    return ACR_OK;
}

uint32_t ACR100D_SetWriteTimeout(ACR100D_DEVICE* dev, uint32_t writeTimeout) {
    if (!dev)
        return ACR_INVALID;
    dev->writeTimeout = writeTimeout;
    return ACR_OK;
}

uint32_t ACR100D_GetStatus(ACR100D_DEVICE* dev, ACR100D_STATUS* status) {
    if (!dev || !status)
        return ACR_INVALID;
    hidproto::Bytes answer;
    // The minimum of 20 bytes covers answer[19], the last one read below.
    const uint32_t rv = exchange(dev, hidproto::command(hidproto::kGetStatus), 30, 20, answer);
    if (rv != ACR_OK)
        return rv;
    status->max_c = answer[14];
    status->max_r = answer[15];
    // High byte first: 0x00 and 0x0C give 12, a T=0 card.
    status->c_type = uint16_t((answer[16] << 8) | answer[17]);
    status->c_sel = answer[18];
    status->c_stat = answer[19];
    return ACR_OK;
}

uint32_t ACR100D_SelectCardType(ACR100D_DEVICE* dev, uint8_t cardType) {
    return simpleCommand(dev, hidproto::kSelectCardType, {cardType}, 20);
}

uint32_t ACR100D_SelectCardTypeEx(ACR100D_DEVICE* dev, uint8_t cardType, unsigned char* atr,
                                  uint32_t* atrLen) {
    hidproto::Bytes answer;
    // Selects the type with a command in APDU form: four header bytes, the data length 1 and the
    // type itself, sent as a T=0 exchange.
    const hidproto::Bytes data{0xFF, 0xA4, 0x00, 0x00, 0x01, cardType};
    const uint32_t rv = exchange(dev, hidproto::command(hidproto::kApduT0, data), 20, 6, answer);
    // The last two bytes, where an APDU response carries its status word, are not part of what the
    // caller gets.
    return rv == ACR_OK ? giveData(answer, 2, atr, atrLen) : rv;
}

uint32_t ACR100D_SetOption(ACR100D_DEVICE* dev, uint8_t option) {
    return simpleCommand(dev, hidproto::kSetOption, {option}, 10);
}

uint32_t ACR100D_SetCardPPS(ACR100D_DEVICE* dev, const unsigned char* pps, uint32_t ppsLen) {
    return ppsCommand(dev, hidproto::kCardPps, pps, ppsLen, 8);
}

uint32_t ACR100D_SetReaderPPS(ACR100D_DEVICE* dev, const unsigned char* pps, uint32_t ppsLen) {
    // Unlike the card's answer, the reader's is judged by its status byte alone.
    return ppsCommand(dev, hidproto::kReaderPps, pps, ppsLen, hidproto::kHeaderSize);
}

uint32_t ACR100D_ResetCard(ACR100D_DEVICE* dev, uint8_t voltage, unsigned char* atr,
                           uint32_t* atrLen) {
    if (!dev || voltage > 3)
        return ACR_INVALID;
    // Voltage 1 is sent as a power-on without data; 0, 2 and 3 go as one data byte.
    const hidproto::Bytes data = voltage == 1 ? hidproto::Bytes{} : hidproto::Bytes{voltage};
    hidproto::Bytes answer;
    const uint32_t rv = exchange(dev, hidproto::command(hidproto::kPowerOn, data), 50,
                                 hidproto::kHeaderSize, answer);
    return rv == ACR_OK ? giveData(answer, 0, atr, atrLen) : rv;
}

uint32_t ACR100D_PowerOffCard(ACR100D_DEVICE* dev) {
    return simpleCommand(dev, hidproto::kPowerOff, {}, 10);
}

uint32_t ACR100D_ExchangeAPDU_T0(ACR100D_DEVICE* dev, const unsigned char* cmd, uint32_t cmdLen,
                                 unsigned char* rsp, uint32_t* rspLen) {
    return exchangeApdu(dev, hidproto::kApduT0, cmd, cmdLen, rsp, rspLen);
}

// Differs from the T=0 exchange only in the instruction byte; the caller picks the one that suits
// the card's protocol.
uint32_t ACR100D_ExchangeAPDU_T1(ACR100D_DEVICE* dev, const unsigned char* cmd, uint32_t cmdLen,
                                 unsigned char* rsp, uint32_t* rspLen) {
    return exchangeApdu(dev, hidproto::kApduT1, cmd, cmdLen, rsp, rspLen);
}

// Sends the switch without reading an answer: the device leaves HID mode, and a read without limit
// could wait forever. ACR_OK therefore means only that the message was written.
uint32_t ACR100D_ChangeToPCSCMode(ACR100D_DEVICE* dev) {
    if (!dev || !dev->hHID)
        return ACR_INVALID;
    drain(dev);
    const hidproto::Bytes message = hidproto::command(hidproto::kToPcscMode);
    return ACR100D_Write(dev, message.data(), message.size());
}
