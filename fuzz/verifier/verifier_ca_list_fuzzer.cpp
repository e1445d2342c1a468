// A "caCertsList" file as found on disk: loaded, looked up and saved again.
#include <cstdio>
#include <memory>

#include "Certificate.h"
#include "TrustStore.h"
#include "fileInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (TrustStore::initGlobals(), true);
    (void)ready;
    TrustStore store(nullptr);
    store.clearAll();
    const char* path = inputFile(data, size);
    if (store.loadCaList(path)) {
        for (int i = 0; i < store.getCaCount(); ++i) {
            std::unique_ptr<Certificate> first(store.getCaCertificate(i, 0));
            store.getCaUri(i);
        }
        store.saveCaList(path);
    }
    return 0;
}
