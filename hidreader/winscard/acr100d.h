// The driver of the token's HID reader chip (vendor 0x072F, product 0x100D) under the module's
// built-in PC/SC layer: plain functions over one device record, one per command of the chip's
// report protocol (hidreader/hid_protocol.h). Reports go through a HidTransport (hidapi's in the
// module): writes are report id 0 and 64 bytes, reads 64-byte input reports.
//
// Every function returns one of the ACR_* codes below; outputs are written only on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class HidTransport;

inline constexpr uint32_t ACR_OK = 0;
inline constexpr uint32_t ACR_COMM = 0x80000001;     // communication failure or status byte not 0
inline constexpr uint32_t ACR_TIMEOUT = 0x80000002;  // no report within the read time-out
inline constexpr uint32_t ACR_INVALID = 0x80000003;  // invalid parameter
inline constexpr uint32_t ACR_NOMEM = 0x80000004;
inline constexpr uint32_t ACR_SMALL = 0x80000005;  // caller's or command's buffer too small
inline constexpr uint32_t ACR_SHORT = 0x80000006;  // answer shorter than the command needs

inline constexpr uint16_t kAcrVendor = 0x072F;
inline constexpr uint16_t kAcrProduct = 0x100D;
inline constexpr uint32_t kAcrNoLimit = 0xFFFFFFFF;  // time-out without limit
inline constexpr size_t kAcrPathSize = 50;

struct ACR100D_DEVICE {
    void* hHID = nullptr;  // the open device of the transport; null while closed
    char* devicePath = nullptr;
    uint32_t readTimeout = kAcrNoLimit;   // milliseconds per input report
    uint32_t writeTimeout = kAcrNoLimit;  // kept and reported; hidraw writes have the kernel's
    bool lost = false;  // a write or read failed in the transport: the device is likely gone
};

struct ACR100D_STATUS {
    uint8_t max_c = 0, max_r = 0;
    uint16_t c_type = 0;  // 12 = T=0 card, 13 = T=1 card
    uint8_t c_sel = 0;
    uint8_t c_stat = 0;  // 0 no card, 1 present, 3 present and powered
};

// Where the chips are found and reached: hidapi by default; the tests put emulated ones here.
class ChipBus {
public:
    virtual ~ChipBus() = default;
    // The system paths of the HID devices with these ids, in enumeration order.
    virtual std::vector<std::string> enumerate(uint16_t vid, uint16_t pid) = 0;
    virtual HidTransport& transport() = 0;
};
ChipBus& acr100dBus();
// Replaces the bus (null: hidapi's again); not while a device is open.
void acr100dUseBus(ChipBus* bus);

uint32_t ACR100D_Enumerate(uint16_t vid, uint16_t pid, char*** devicePath, uint32_t* numDevices);
uint32_t ACR100D_FreeDevicePath(char** devicePath, uint32_t numDevices);
uint32_t ACR100D_Open(ACR100D_DEVICE* dev, const char* devicePath);
uint32_t ACR100D_Close(ACR100D_DEVICE* dev);
uint32_t ACR100D_Write(ACR100D_DEVICE* dev, const unsigned char* buffer, size_t len);
uint32_t ACR100D_Read(ACR100D_DEVICE* dev, unsigned char* buffer, uint32_t* len);
uint32_t ACR100D_GetReadTimeout(ACR100D_DEVICE* dev, uint32_t* readTimeout);
uint32_t ACR100D_SetReadTimeout(ACR100D_DEVICE* dev, uint32_t readTimeout);
uint32_t ACR100D_GetWriteTimeout(ACR100D_DEVICE* dev, uint32_t* writeTimeout);
uint32_t ACR100D_SetWriteTimeout(ACR100D_DEVICE* dev, uint32_t writeTimeout);

uint32_t ACR100D_GetStatus(ACR100D_DEVICE* dev, ACR100D_STATUS* status);
uint32_t ACR100D_SelectCardType(ACR100D_DEVICE* dev, uint8_t cardType);
uint32_t ACR100D_SelectCardTypeEx(ACR100D_DEVICE* dev, uint8_t cardType, unsigned char* atr,
                                  uint32_t* atrLen);
uint32_t ACR100D_SetOption(ACR100D_DEVICE* dev, uint8_t option);
uint32_t ACR100D_SetCardPPS(ACR100D_DEVICE* dev, const unsigned char* pps, uint32_t ppsLen);
uint32_t ACR100D_SetReaderPPS(ACR100D_DEVICE* dev, const unsigned char* pps, uint32_t ppsLen);
uint32_t ACR100D_ResetCard(ACR100D_DEVICE* dev, uint8_t voltage, unsigned char* atr,
                           uint32_t* atrLen);
uint32_t ACR100D_PowerOffCard(ACR100D_DEVICE* dev);
uint32_t ACR100D_ExchangeAPDU_T0(ACR100D_DEVICE* dev, const unsigned char* cmd, uint32_t cmdLen,
                                 unsigned char* rsp, uint32_t* rspLen);
uint32_t ACR100D_ExchangeAPDU_T1(ACR100D_DEVICE* dev, const unsigned char* cmd, uint32_t cmdLen,
                                 unsigned char* rsp, uint32_t* rspLen);
uint32_t ACR100D_ChangeToPCSCMode(ACR100D_DEVICE* dev);
