// Drives the engine's PDF signature scanner (cross-reference tables and streams, object streams,
// Flate and predictors, signature dictionaries) with arbitrary bytes. Whatever it records must
// pass its own coverage checks without reading outside the file.
#include "verifier/PdfSignatureScanner.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PdfSignatureScanner scanner;
    scanner.scanBytes(std::vector<unsigned char>(data, data + size));
    for (const PdfSignatureScanner::Signature& s : scanner.signatures()) {
        if (scanner.rangeIsSound(s) && s.range[2] + s.range[3] > size)
            abort();
        scanner.coversWholeFile(s);
        scanner.coversRevision(s);
    }
    if (scanner.previousRevisionEnd() > size)
        abort();
    return 0;
}
