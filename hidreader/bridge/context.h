// The bridge's PC/SC context (CSCardContext): its lock, cancel flag and handed-out blocks, and the
// reader enumeration shared by every context: HID devices whose ids appear in the driver
// configuration become HKeyReader or NFCReader objects, numbered 0-63, kept while their device
// stays. The process-wide registries of contexts, card handles and readers live here too.
#pragma once

#include "hidreader/bridge/card.h"
#include "hidreader/bridge/locks.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CSCardReader;

// Driver name ("tokndriver", "nfctokndriver") -> device list.
using DriverConfiguration = std::map<std::string, std::string>;

class CSCardContext {
public:
    static int32_t next_id;

    CSCardContext();
    virtual ~CSCardContext();
    CSCardContext(const CSCardContext&) = delete;
    CSCardContext& operator=(const CSCardContext&) = delete;
    virtual void Lock();
    virtual void UnLock();

    bool cancel();
    bool isCancelled() const { return m_bCancelled.load(); }
    void resetCancelStatus() { m_bCancelled = false; }
    int32_t getId() const { return m_id; }
    bool isValid() const { return m_bValid; }
    void invalidate() { m_bValid = false; }

    CSCardReader* getFirstReader();
    CSCardReader* getNextReader();
    // Enumerates the HID devices against the configuration (the saved one when empty); answers
    // the number of readers afterwards.
    int updateListReaders(const DriverConfiguration& configuration);
    // The reader of that name, re-enumerating once when the list is empty or its device is dead.
    CSCardReader* getReader(const std::string& name);
    static CSCardReader* popReader(std::list<CSCardReader*>& readers, const std::string& path,
                                   int* index);
    static void flushReaders(std::list<CSCardReader*>& readers, std::list<CSCardCard*>& cards);

    // Records a block handed to a caller; frees the first record of that address.
    void recordMemory(unsigned char* block, unsigned long size);
    bool freeMemory(const void* block);

private:
    CCriticalSection m_cs;
    DriverConfiguration m_driverCfg;
    std::list<CSCardReader*>::iterator m_readerIt;
    std::atomic<bool> m_bCancelled{false};  // set by SCardCancel without the context's lock
    bool m_bValid = true;
    int32_t m_id;
    std::vector<std::unique_ptr<CScardMemory>> m_memory;
};

// The registries, guarded by s_critSect.
extern std::list<CSCardContext*> s_contexts;
extern std::list<CSCardCard*> s_cards;
extern std::list<CSCardReader*> s_readers;
CCriticalSection& s_critSect();

// Scoped s_critSect.
class RegistryLock {
public:
    RegistryLock() { s_critSect().Enter(); }
    ~RegistryLock() { s_critSect().Leave(); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

// Removes and deletes every card handle in the reader of that name / the handle itself.
void invalidateCard(const std::string& readerName);
void invalidateCard(CSCardCard* card);

// The driver configuration of the bridge's configuration (built-in lists for absent keys).
DriverConfiguration GetDriverCfg();
// The text put before every reader name ("name_prefix" and a blank, else empty).
const std::string& readerPrefix();
void setReaderPrefix(const std::string& prefix);

class CSCardContextLocker {
public:
    explicit CSCardContextLocker(CSCardContext* context) : m_context(context) {
        if (m_context)
            m_context->Lock();
    }
    ~CSCardContextLocker() {
        if (m_context)
            m_context->UnLock();
    }
    CSCardContextLocker(const CSCardContextLocker&) = delete;
    CSCardContextLocker& operator=(const CSCardContextLocker&) = delete;

private:
    CSCardContext* m_context;
};

class CSCardReaderLocker {
public:
    explicit CSCardReaderLocker(CSCardReader* reader);
    ~CSCardReaderLocker();
    CSCardReaderLocker(const CSCardReaderLocker&) = delete;
    CSCardReaderLocker& operator=(const CSCardReaderLocker&) = delete;

private:
    CSCardReader* m_reader;
};
