// A target with planted faults, run only by scripts/fuzz.sh smoke to show that each kind of fault
// stops a fuzz run with a crash artefact: the input's first bytes "overflow", "leak" or "signed"
// pick a heap overflow, a leak or a signed overflow. Never part of a campaign.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool startsWith(const uint8_t* data, size_t size, const char* word) {
    size_t n = std::strlen(word);
    return size >= n && std::memcmp(data, word, n) == 0;
}

// Kept out of reach of the optimiser, so the faults stay in the program.
volatile int sink;
void* volatile kept;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (startsWith(data, size, "overflow")) {
        char* block = static_cast<char*>(std::malloc(8));
        sink = block[size];
        std::free(block);
    } else if (startsWith(data, size, "leak")) {
        kept = std::malloc(size);
        kept = nullptr;
    } else if (startsWith(data, size, "signed")) {
        int big = 0x7FFFFFFD;
        sink = big + int(size);
    }
    return 0;
}
