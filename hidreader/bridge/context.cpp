/*
 * Keeps the process-wide lists of contexts, cards and readers, and matches attached HID devices
 * against the configured device lists. GetDriverCfg supplies one list per driver;
 * updateListReaders walks them, reuses readers whose device is still there, creates new ones and
 * deletes the rest with their cards; getReader finds a reader by name and enumerates again when
 * needed. RegistryLock guards the reader and card lists, and has to be re-entrant because
 * getReader holds it while updateListReaders takes it again.
 */
#include "hidreader/bridge/context.h"

#include "hidreader/bridge/configuration.h"
#include "hidreader/bridge/hid_transport.h"
#include "hidreader/bridge/nfc_reader.h"
#include "hidreader/bridge/pcsc_layer.h"
#include "hidreader/bridge/reader.h"
#include "hidreader/bridge/trace.h"

#include "pkcs11/core/module_path.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <bitset>
#include <cstdio>

namespace {

constexpr int kMaxReaders = 64;
constexpr size_t kDisplayNameAt = 17;  // the "=" before a display name is the 18th character
const char* const kDrivers[] = {"tokndriver", "nfctokndriver"};

// Built on first use, so the prefix can be set while other static objects are still being
// constructed.
std::string& prefixSlot() {
    static std::string prefix;
    return prefix;
}

// hidapi's enumeration, freed with the object.
class Enumeration {
public:
    // Vendor 0 and product 0 ask hidapi for every HID device. The result is null when there is
    // none, and the records live only as long as this object.
    Enumeration() : m_all(hid_enumerate(0, 0)) {}
    ~Enumeration() { hid_free_enumeration(m_all); }
    Enumeration(const Enumeration&) = delete;
    Enumeration& operator=(const Enumeration&) = delete;
    const hid_device_info* first() const { return m_all; }

private:
    hid_device_info* m_all;
};

struct Entry {
    unsigned short vendor = 0, product = 0;
    std::string displayName;
};

// Reads "vid_1234&pid_abcd=Desk" as vendor 0x1234, product 0xabcd and name Desk, the '=' being at
// index 17. Text that doesn't fit is only traced: numbers not read stay 0, and the entry is still
// used for matching.
Entry parseEntry(const std::string& driver, const std::string& list, const std::string& text) {
    Entry entry;
    if (std::sscanf(text.c_str(), "vid_%04hx&pid_%04hx", &entry.vendor, &entry.product) != 2)
        hid_EncTrace(2,
                     "CSCardContext::updateListReaders(): WARNING: config file may be corrupt: "
                     "%s='%s'",
                     driver.c_str(), list.c_str());
    if (text.size() > kDisplayNameAt && text[kDisplayNameAt] == '=')
        entry.displayName = text.substr(kDisplayNameAt + 1);
    return entry;
}

// An empty list gives one empty entry, and "a," gives "a" and an empty one; parseEntry warns about
// empty entries.
std::vector<std::string> splitEntries(const std::string& list) {
    std::vector<std::string> entries;
    size_t at = 0;
    for (;;) {
        const size_t comma = list.find(',', at);
        entries.push_back(
            list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            return entries;
        at = comma + 1;
    }
}

CSCardReader* makeReader(const std::string& driver, CSCardContext* context,
                         const hid_device_info* device, const std::string& displayName) {
    const char* prefix = readerPrefix().c_str();
    if (driver == kDrivers[0])
        return new HKeyReader(context, device, -1, prefix, displayName.c_str());
    return new NFCReader(context, device, -1, prefix, displayName.c_str());
}

void traceFailure(const Entry& entry, const hid_device_info* device,
                  const std::list<CSCardReader*>& fresh) {
    hid_EncTrace(5,
                 "CSCardContext::updateListReaders(): Unable to create object. We had a "
                 "general exception.");
    hid_EncTrace(5, "    while selecting vid_%04x&pid_%04x", entry.vendor, entry.product);
    hid_EncTrace(5, "    on curDev->path = %s", device->path ? device->path : "");
    hid_EncTrace(5, "    with following s_readers:");
    {
        RegistryLock registry;
        for (CSCardReader* reader : s_readers)
            hid_EncTrace(5, "        %s", reader->UnTranslateName().c_str());
    }
    hid_EncTrace(5, "    with following newReaders:");
    for (CSCardReader* reader : fresh)
        hid_EncTrace(5, "        %s", reader->UnTranslateName().c_str());
    hid_EncTrace(5, "Continue to next device");
}

}  // namespace

// The lists own their cards and readers: taking one out means deleting it or, as popReader does,
// passing it on. These definitions must stay above static_finalizer, whose destructor still uses
// them.
std::list<CSCardContext*> s_contexts;
std::list<CSCardCard*> s_cards;
std::list<CSCardReader*> s_readers;

namespace {

// At exit (defined after the registries, so destroyed before them): every context is released,
// then every reader still listed is deleted.
struct StaticFinalizer {
    StaticFinalizer() = default;
    ~StaticFinalizer() {
        // A copy is walked, so that releasing a context may change s_contexts without breaking the
        // loop.
        const std::list<CSCardContext*> contexts = s_contexts;
        for (CSCardContext* context : contexts)
            SCardReleaseContext(context->getId());
        RegistryLock registry;
        CSCardContext::flushReaders(s_readers, s_cards);
    }
    StaticFinalizer(const StaticFinalizer&) = delete;
    StaticFinalizer& operator=(const StaticFinalizer&) = delete;
} static_finalizer;

}  // namespace

CCriticalSection& s_critSect() {
    // Never deleted, so code running during static destruction can still lock it.
    static CCriticalSection* section = new CCriticalSection;
    return *section;
}

const std::string& readerPrefix() {
    return prefixSlot();
}

void setReaderPrefix(const std::string& prefix) {
    prefixSlot() = prefix;
}

// The configuration is read once per process, so its device lists are taken once too.
DriverConfiguration GetDriverCfg() {
    static const DriverConfiguration drivers = [] {
        char path[260] = {};
        GetCurrentModulePath(path, sizeof path);
        const Configuration* configuration = Configuration::GetInstance(path);
        DriverConfiguration lists;
        for (const char* driver : kDrivers)
            lists[driver] = driverDeviceList(*configuration, driver);
        return lists;
    }();
    return drivers;
}

// Holds the reader's lock for the life of this object, which the reader must outlive; with a null
// reader nothing is locked.
CSCardReaderLocker::CSCardReaderLocker(CSCardReader* reader) : m_reader(reader) {
    if (m_reader)
        m_reader->LockReader();
}

CSCardReaderLocker::~CSCardReaderLocker() {
    if (m_reader)
        m_reader->UnLockReader();
}

// ---------------------------------------------------------------- context

int32_t CSCardContext::next_id = 1;

// The cursor starts at the end, so getNextReader gives null until getFirstReader has been called.
CSCardContext::CSCardContext() : m_readerIt(s_readers.end()), m_id(next_id++) {}

CSCardContext::~CSCardContext() = default;

void CSCardContext::Lock() {
    m_cs.Enter();
}

void CSCardContext::UnLock() {
    m_cs.Leave();
}

bool CSCardContext::cancel() {
    m_bCancelled = true;
    return true;
}

CSCardReader* CSCardContext::getFirstReader() {
    RegistryLock registry;
    m_readerIt = s_readers.begin();
    return m_readerIt == s_readers.end() ? nullptr : *m_readerIt;
}

CSCardReader* CSCardContext::getNextReader() {
    RegistryLock registry;
    // The end is tested before stepping, as incrementing an end iterator is undefined; once
    // finished, further calls keep returning null.
    if (m_readerIt == s_readers.end() || ++m_readerIt == s_readers.end())
        return nullptr;
    return *m_readerIt;
}

// The context takes over the block, which must come from new[], and frees it in freeMemory or when
// the context itself is destroyed.
void CSCardContext::recordMemory(unsigned char* block, unsigned long size) {
    m_memory.push_back(std::make_unique<CScardMemory>(block, size));
}

bool CSCardContext::freeMemory(const void* block) {
    for (auto& record : m_memory) {
        if (record && record->m_pBlock == block) {
            // The emptied record stays in the list, so other loops over m_memory must expect null
            // entries. A second call with the same address returns false unless a new block was
            // recorded there.
            record.reset();
            return true;
        }
    }
    return false;
}

// Passes ownership to the caller: the reader leaves the list but lives on. index is written only
// when a match is found. The caller must hold RegistryLock when readers is s_readers.
CSCardReader* CSCardContext::popReader(std::list<CSCardReader*>& readers, const std::string& path,
                                       int* index) {
    hid_EncTrace(2, "CSCardContext::popReader(): %s", path.c_str());
    CSCardReader* found = nullptr;
    for (auto it = readers.begin(); it != readers.end(); ++it) {
        if ((*it)->UnTranslateName() == path) {
            found = *it;
            readers.erase(it);
            if (index)
                *index = found->getIndex();
            break;
        }
    }
    hid_EncTrace(2, "CSCardContext::popReader(): reader=0x%08X",
                 unsigned(reinterpret_cast<uintptr_t>(found)));
    return found;
}

// Cards are deleted before their reader because a card's destructor may still end its transaction
// there. With the shared lists the caller must hold RegistryLock.
void CSCardContext::flushReaders(std::list<CSCardReader*>& readers, std::list<CSCardCard*>& cards) {
    for (CSCardReader* reader : readers) {
        const std::string name = reader->TranslateName();
        for (auto it = cards.begin(); it != cards.end();) {
            if ((*it)->getReader() == reader) {
                hid_EncTrace(2, "Invalidating card in reader %s", name.c_str());
                delete *it;
                it = cards.erase(it);
            } else {
                ++it;
            }
        }
        delete reader;
    }
    readers.clear();
}

// Works by moving survivors: a device found again takes its reader out of s_readers into fresh, so
// what is left in s_readers at the end is unplugged or no longer configured and gets deleted.
// Keeping the same reader object preserves its number and its cards. An empty configuration means
// that the last one given to this context is used again.
int CSCardContext::updateListReaders(const DriverConfiguration& configuration) {
    hid_EncTrace(2, "CSCardContext::updateListReaders()");
    if (!configuration.empty())
        m_driverCfg = configuration;
    const DriverConfiguration& drivers = m_driverCfg;
    std::list<CSCardReader*> fresh;
    {
        Enumeration devices;
        if (!devices.first())
            hid_EncTrace(2, "CSCardContext::updateListReaders(): hidDevs==NULL");
        std::bitset<kMaxReaders> taken;  // numbers kept by readers found again
        for (const char* driver : kDrivers) {
            if (!devices.first())
                break;
            const auto found = drivers.find(driver);
            const std::string list = found == drivers.end() ? std::string() : found->second;
            hid_EncTrace(2, "CSCardContext::updateListReaders(): enabled_devices='%s'",
                         list.c_str());
            for (const std::string& text : splitEntries(list)) {
                const Entry entry = parseEntry(driver, list, text);
                hid_EncTrace(2,
                             "CSCardContext::updateListReaders(): Selecting all hid devices with "
                             "vid=%04X, pid=%04X, with driver %s",
                             entry.vendor, entry.product, driver);
                for (const hid_device_info* d = devices.first(); d; d = d->next) {
                    const std::string path = d->path ? d->path : "";
                    if (d->vendor_id != entry.vendor || d->product_id != entry.product) {
                        hid_EncTrace(2,
                                     "CSCardContext::updateListReaders(): discarding (%s) -> (%s)",
                                     narrow(d->product_string).c_str(), path.c_str());
                        continue;
                    }
                    hid_EncTrace(
                        2, "CSCardContext::updateListReaders(): Selecting device: (%s) -> (%s)",
                        narrow(d->product_string).c_str(), path.c_str());
                    int index = -1;
                    CSCardReader* reader = nullptr;
                    {
                        RegistryLock registry;
                        reader = popReader(s_readers, path, &index);
                    }
                    if (reader) {
                        // The range test keeps bitset::set from throwing on a number outside 0 to
                        // 63.
                        if (index >= 0 && index < kMaxReaders)
                            taken.set(size_t(index));
                    } else {
                        // A device whose reader can't be created is skipped and the others go on.
                        // A thrown int of 1 is traced as a device that may be busy.
                        try {
                            reader = makeReader(driver, this, d, entry.displayName);
                        } catch (int code) {
                            if (code == 1)
                                hid_EncTrace(5,
                                             "CSCardContext::updateListReaders(): Unable to "
                                             "create object. Maybe the resource is busy");
                            else
                                hid_EncTrace(5,
                                             "CSCardContext::updateListReaders(): Unable to "
                                             "create object. Exception %d",
                                             code);
                            continue;
                        } catch (...) {
                            traceFailure(entry, d, fresh);
                            continue;
                        }
                    }
                    hid_EncTrace(2, "Adding reader %s", path.c_str());
                    fresh.push_back(reader);
                }
            }
        }
        // If reused readers hold 0 and 2, three new ones get 1, 3 and 4: numbers in use don't move
        // and gaps are filled. When all 64 are taken, a new reader stays without one.
        size_t next = 0;  // the lowest number not yet taken
        for (CSCardReader* reader : fresh) {
            while (next < taken.size() && taken.test(next))
                ++next;
            if (reader->getIndex() >= 0 || next == taken.size())
                continue;
            reader->setIndex(int(next));
            taken.set(next);
        }
    }
    int count = 0;
    {
        RegistryLock registry;
        // Deleting the leftovers and putting the new list in place share one lock, so no other
        // thread holding it finds deleted readers listed.
        flushReaders(s_readers, s_cards);
        s_readers = std::move(fresh);
        // The nodes this context's cursor may have pointed to are gone, so listing has to start
        // again with getFirstReader.
        m_readerIt = s_readers.end();
        count = int(s_readers.size());
    }
    hid_EncTrace(2, "CSCardContext::updateListReaders(): iRes=%d", count);
    return count;
}

// Returns null when no reader bears the name. An invalid handle triggers one new enumeration; the
// second pass returns whatever bears the name, valid or not, so the caller must be ready for a
// dead handle. The reader stays owned by s_readers and may be deleted by a later enumeration.
CSCardReader* CSCardContext::getReader(const std::string& name) {
    RegistryLock registry;
    hid_EncTrace(2, "CSCardContext::getReader() name=%s", name.c_str());
    for (int attempt = 0;; ++attempt) {
        if (s_readers.empty())
            updateListReaders({});
        const auto it = std::find_if(s_readers.begin(), s_readers.end(),
                                     [&](CSCardReader* r) { return r->TranslateName() == name; });
        if (it == s_readers.end())
            return nullptr;
        hid_EncTrace(2, "CSCardContext::getReader() name=%s", name.c_str());
        if ((*it)->isValidHandle() || attempt > 0)
            return *it;
        hid_EncTrace(2, "CSCardContext::getReader() name=%s, INVALID HANDLE DETECTED!",
                     name.c_str());
        updateListReaders({});
    }
}

// Deletes every listed card of that reader, so pointers to them held elsewhere become invalid.
// Each destructor ends a transaction its card still holds.
void invalidateCard(const std::string& readerName) {
    hid_EncTrace(2, "Invalidating card in reader %s", readerName.c_str());
    RegistryLock registry;
    for (auto it = s_cards.begin(); it != s_cards.end();) {
        CSCardReader* reader = (*it)->getReader();
        if (reader && reader->TranslateName() == readerName) {
            delete *it;
            it = s_cards.erase(it);
        } else {
            ++it;
        }
    }
}

void invalidateCard(CSCardCard* card) {
    RegistryLock registry;
    // The address is only compared until it is found in the list, so a card already removed is not
    // deleted twice.
    const auto it = std::find(s_cards.begin(), s_cards.end(), card);
    if (it == s_cards.end())
        return;
    s_cards.erase(it);
    delete card;
}
