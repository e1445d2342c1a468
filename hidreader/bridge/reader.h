// The bridge's readers: CSCardReader, the reader of one HID device with its locks and its HID
// transport (one message of the report protocol out, its answer back), the card object it holds,
// and HKeyReader, the reader of the token's HID reader chip.
#pragma once

#include "hidreader/bridge/card.h"
#include "hidreader/bridge/hid_transport.h"
#include "hidreader/bridge/locks.h"

#include <PCSC/winscard.h>
#include <hidapi/hidapi.h>

#include <cstdint>
#include <memory>
#include <string>

class CSCardReader {
public:
    CSCardReader(CSCardContext* context, const hid_device_info* info, int index, const char* prefix,
                 const char* displayName);
    virtual ~CSCardReader();
    CSCardReader(const CSCardReader&) = delete;
    CSCardReader& operator=(const CSCardReader&) = delete;

    virtual void LockReader() const;
    virtual void UnLockReader() const;
    // Sends one message and, when readAnswer, collects its answer into a new array (64 bytes per
    // report, the caller frees it with delete[]); lastReceived() then tells the bytes that arrived.
    virtual bool sendRawCommand(const unsigned char* cmd, int len, unsigned char** answer,
                                unsigned int* answerLen, bool readAnswer);
    virtual std::string TranslateName() const;
    virtual std::string UnTranslateName() const { return m_strPath; }
    virtual int getIndex() { return m_index; }
    virtual void setIndex(int index) { m_index = index; }
    virtual CSCardCard* getCard() const { return m_pCard; }
    virtual bool beginTransaction();
    virtual bool endTransaction();
    virtual bool startup() = 0;
    virtual bool shutdown() = 0;
    virtual bool getCurrentStatus(unsigned int& state, bool force) = 0;
    virtual bool getStatus(SCARD_READERSTATE* rs) = 0;
    virtual bool powerCard() = 0;
    virtual bool unpowerCard() = 0;
    virtual bool resetCard() = 0;
    virtual bool negotiateCard() = 0;
    virtual LONG transmitCard(unsigned long protocol, const unsigned char* in, unsigned short inLen,
                              unsigned char* out, unsigned short* outLen, unsigned short) = 0;
    virtual LONG scardControl(unsigned long code, const unsigned char* in, unsigned short inLen,
                              unsigned char* out, unsigned short* outLen) = 0;
    virtual bool verifyTagPresent() = 0;
    virtual bool isValidHandle();

    size_t lastReceived() const { return m_lastReceived; }

    // Milliseconds of the monotonic clock (tests may put their own clock in its place).
    static uint64_t get_elapsed_time();
    static void setClock(uint64_t (*clock)());
    // The HID access of every reader (hidapi unless a test put another in its place).
    static HidTransport& transport();
    static void setTransport(std::unique_ptr<HidTransport> transport);
    // The patience for the first report of an answer (0: none).
    static int answerTimeoutMs();

protected:
    bool m_bStarted = false;
    void* m_hDevice = nullptr;
    CSCardCard* m_pCard = nullptr;
    CSCardContext* m_pContext;
    // The process's mutexes of the lock names, shared by every reader and never deleted.
    NamedMutex* m_pTransactionMutex = nullptr;
    NamedMutex* m_pHidMutex = nullptr;
    NamedMutex* m_pReaderMutex = nullptr;
    std::string m_strName;
    std::string m_strPath;
    std::string m_strPrefix;
    uint16_t m_vendorId = 0, m_productId = 0, m_releaseNumber = 0;
    uint16_t m_usagePage = 0, m_usage = 0;
    int16_t m_interfaceNumber = 0;
    int m_index;
    uint16_t m_eventCounter = 0;

private:
    bool keptHandleAlive();
    bool readyDevice();
    bool openDevice();
    bool writeMessage(const unsigned char* cmd, int len);
    bool collectAnswer(unsigned char** answer, unsigned int* answerLen);
    size_t m_lastReceived = 0;
    bool m_answerCut = false;         // the last answer ended before its announced length
    unsigned m_deviceGeneration = 0;  // the process (parent or forked child) m_hDevice belongs to
};

class HKeyReader : public CSCardReader {
public:
    static const unsigned char Commands[9][5];

    HKeyReader(CSCardContext* context, const hid_device_info* info, int index, const char* prefix,
               const char* displayName);
    ~HKeyReader() override;

    bool startup() override;
    bool shutdown() override;
    bool getCurrentStatus(unsigned int& state, bool force) override;
    bool getStatus(SCARD_READERSTATE* rs) override;
    bool powerCard() override;
    bool unpowerCard() override;
    bool resetCard() override;
    bool negotiateCard() override;
    LONG transmitCard(unsigned long protocol, const unsigned char* in, unsigned short inLen,
                      unsigned char* out, unsigned short* outLen, unsigned short) override;
    LONG scardControl(unsigned long code, const unsigned char* in, unsigned short inLen,
                      unsigned char* out, unsigned short* outLen) override;
    bool verifyTagPresent() override;

private:
    // Sends a message and checks its answer (status 0, the announced data all arrived); data and
    // length then describe the answer's data.
    struct Reply;
    bool exchange(const unsigned char* message, int length, Reply& reply);
    bool row(int index, Reply& reply) { return exchange(Commands[index], 5, reply); }
    // The ATR of a power-on answer for the card object (an ATR over 33 bytes counts as none).
    static unsigned atrLength(const Reply& reply);

    uint32_t m_dwState = 0;
    uint64_t m_lastStatusTime = 0;
};
