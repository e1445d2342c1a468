// A "crlCache" file as found on disk: loaded (every slot indexed by serial) and saved again.
#include <cstdio>

#include "TrustStore.h"
#include "fileInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (TrustStore::initGlobals(), true);
    (void)ready;
    TrustStore store(nullptr);
    store.clearAll();
    const char* path = inputFile(data, size);
    if (store.loadCrlCache(path) && TrustStore::getCrlCount() > 0)
        store.saveCrlCache(path);
    return 0;
}
