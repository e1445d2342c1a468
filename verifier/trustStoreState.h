// The process-wide tables behind every TrustStore: the trusted-CA list, the CRL cache with one lock
// per slot, their mutexes and the class-wide settings. Private to the TrustStore sources.
#pragma once

#include "Certificates.h"
#include "Mutex.h"
#include "Semaphore.h"
#include "TBSCertList.h"
#include "Time.h"

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct CaListEntry {
    std::optional<std::string> uri;
    std::string subject;
    std::unique_ptr<Certificates> certificates;
};

// What a cache slot holds; movable, so that a file is read whole before it replaces the table.
struct CrlSlotData {
    std::string url;
    std::string issuer;
    int32_t caIndex = -1;
    int32_t caCertIndex = -1;
    std::unique_ptr<TBSCertList> crl;
    std::unique_ptr<Time> thisUpdate = std::make_unique<Time>();
    std::unique_ptr<Time> nextUpdate = std::make_unique<Time>();
    std::unique_ptr<Time> expiredCerts = std::make_unique<Time>();
    std::unique_ptr<Time> lastModified = std::make_unique<Time>();
    // Revoked entries by serial value (upper-case hexadecimal without leading zeros).
    std::unordered_map<std::string, int> serials;
    // Read from the cache file and not fetched since: mode 1 fetches it once when out of date.
    bool fromFile = false;
};

struct CrlCacheEntry {
    CrlSlotData data;
    Semaphore lock;
};

struct TrustStoreState {
    std::vector<CaListEntry> caList;
    std::array<CrlCacheEntry, 512> slots;
    int crlCount = 0;
    std::atomic<bool> changed{false};
    Mutex caMutex;
    Mutex crlMutex;
    Mutex caFileMutex;
    Mutex crlFileMutex;
    std::atomic<unsigned char> downloadMode{2};
    std::atomic<unsigned char> freshnessQuery{255};
    std::atomic<int32_t> networkTimeout{60};
};

TrustStoreState& trustState();

// Scope guards over the house's lock types.
class MutexHold {
public:
    explicit MutexHold(Mutex& m) : mutex(m) { mutex.lock(); }
    ~MutexHold() { mutex.unlock(); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    Mutex& mutex;
};

class SlotHold {
public:
    explicit SlotHold(Semaphore& s) : semaphore(s) { semaphore.wait(); }
    ~SlotHold() { semaphore.post(); }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

private:
    Semaphore& semaphore;
};

// Serial text as the index keys it: upper case, no leading zeros ("0" for zero).
std::string serialKey(const char* text);
// The engine's DN text of a name (empty for none).
std::string dnText(const Name* name);
bool equalsNoCase(const std::string& a, const std::string& b);
// Whole-file read and write under fcntl locks, never through a symbolic link; files 0644.
unsigned char loadFileNoFollow(Buffer* buffer, const char* path);
unsigned char saveFileNoFollow(Buffer* buffer, const char* path);
// Rebuilds the slot's index of revoked serials from its CRL.
void indexSerials(CrlSlotData* slot);
