// NFCReader: the bridge's reader of the maker's NFC token, a HID device with a PN533-class NFC
// controller behind it. Controller frames go out wrapped in the device header as one message of
// the report protocol; the reader polls type A (and, through the controller's answers, type B)
// targets, checks their presence, carries APDUs with InDataExchange, passes raw controller
// commands (FF FF 00 ...) and offers MIFARE Classic pseudo-commands (FF FF 10 ...).
#pragma once

#include "hidreader/bridge/reader.h"

#include <cstddef>
#include <cstdint>

class NFCReader : public CSCardReader {
public:
    static constexpr size_t kRow = 38;
    static const unsigned char Commands[11][kRow];
    static const unsigned char Responses[64];
    enum Row {
        kSamRow = 0,
        kAutoPollRow = 1,
        kExchangeRow = 5,
        kDiagnoseRow = 6,
        kRatsOffRow = 8,
        kRatsOnRow = 9,
        kListRow = 10,
    };

    NFCReader(CSCardContext* context, const hid_device_info* info, int index, const char* prefix,
              const char* displayName);
    ~NFCReader() override;

    bool startup() override;
    bool shutdown() override;
    bool getCurrentStatus(unsigned int& state, bool force) override;
    bool getStatus(SCARD_READERSTATE* rs) override;
    bool powerCard() override;
    bool unpowerCard() override;
    bool resetCard() override;
    bool negotiateCard() override;
    LONG transmitCard(unsigned long protocol, const unsigned char* in, unsigned short inLen,
                      unsigned char* out, unsigned short* outLen, unsigned short maximum) override;
    LONG scardControl(unsigned long code, const unsigned char* in, unsigned short inLen,
                      unsigned char* out, unsigned short* outLen) override;
    bool verifyTagPresent() override;
    virtual LONG transmitCardMifare(unsigned long protocol, const unsigned char* in,
                                    unsigned short inLen, unsigned char* out,
                                    unsigned short* outLen, unsigned short maximum);
    virtual bool forceVerifyTagPresent();

    bool do_sam_cfg();
    // The PC/SC code of a controller status byte (for callers that want the finer code).
    static LONG mapSCardError(unsigned status);

    // A controller answer as received: the frame's TFI and the LEN bytes from it, all within the
    // bytes that arrived (else valid is false).
    struct Frame {
        bool valid = false;
        const unsigned char* tfi = nullptr;
        size_t len = 0;
    };
    static Frame locateFrame(const unsigned char* answer, size_t arrived);
    // The pause after each auto-poll, 250 ms (fuzz targets shorten it).
    static void setPollPause(long milliseconds);

private:
    // One collected answer, released with the object.
    class Answer {
    public:
        Answer() = default;
        ~Answer() { delete[] data; }
        Answer(const Answer&) = delete;
        Answer& operator=(const Answer&) = delete;
        // The bytes that arrived: the header and the data it announces, at most what was read.
        size_t arrived(size_t received) const;
        unsigned char* data = nullptr;
        unsigned int size = 0;
    };
    // The pause after an auto-poll, on the monotonic clock.
    static void pauseAfterPoll();
    bool sendRow(int row, Answer* answer);
    bool fullPoll(bool& inserted);
    void setMifareMode(bool on);
    LONG mifareExchange(unsigned long protocol, const unsigned char* command, size_t length,
                        unsigned char expected, size_t dataWanted, unsigned char* out,
                        unsigned short* outLen);
    LONG mifareList(unsigned char* out, unsigned short* outLen);
    LONG mifareLeave(unsigned char* out, unsigned short* outLen);
    CSCardNfcCard* nfcCard() const { return static_cast<CSCardNfcCard*>(m_pCard); }

    uint64_t m_lastCheckTime = 0;
    int32_t m_targetType = 0;
    bool m_bMifareMode = false;
    bool m_bLastInserted = false;  // the presence the last status reported
};
