// A stand-in for the module's token-daemon interface, scripted by the test through tc_stub.
#include "tokend/nexatokend/tests/tc_stub.h"

#include <cstring>

extern "C" {
// Exported so that the test can find it with dlsym(). Each loaded copy of the library has its own
// state.
__attribute__((visibility("default"))) TcStubState tc_stub;
}

namespace {

// Only its address is used, as a token handle that is not null.
int handle;

TC_HANDLE stubHandle() {
    return reinterpret_cast<TC_HANDLE>(&handle);
}

uint32_t initialize(const char* reader, TC_HANDLE* token, char* serial) {
    tc_stub.calls.push_back(std::string("init ") + (reader ? reader : "(null)"));
    *token = nullptr;
    // The outputs are set before the scripted failure, so a failing call leaves a null token and a
    // serial of zeros. The caller's buffer needs 17 bytes.
    std::strcpy(serial, "0000000000000000");
    if (tc_stub.initResult != 0)
        return tc_stub.initResult;
    std::strncpy(serial, tc_stub.serial.c_str(), 16);
    // strncpy() writes no terminator when the serial fills all 16 characters.
    serial[16] = '\0';
    *token = stubHandle();
    return 0;
}

uint32_t finalize(TC_HANDLE) {
    tc_stub.calls.push_back("finalize");
    return 0;
}

uint32_t getItems(TC_HANDLE, TC_ITEM** items, uint32_t* count) {
    tc_stub.calls.push_back("items");
    if (tc_stub.itemsResult != 0)
        return tc_stub.itemsResult;
    // Success without touching the outputs: the caller must have preset the count to 0 to see an
    // empty list.
    if (tc_stub.items.empty())
        return 0;
    // The entries point into tc_stub.items and are not copies. They hold until the test changes
    // the items or the next call rebuilds the list.
    tc_stub.built.clear();
    for (auto& i : tc_stub.items)
        tc_stub.built.push_back({i.keyHandle, i.alwaysAuthenticate, i.cert.data(),
                                 uint32_t(i.cert.size()), i.modulus.data(),
                                 uint32_t(i.modulus.size()), i.exponent.data(),
                                 uint32_t(i.exponent.size())});
    *items = tc_stub.built.data();
    *count = uint32_t(tc_stub.built.size());
    return 0;
}

uint32_t crypt(const char* name, uint32_t result, const char* pin, uint32_t key,
               const unsigned char* data, uint32_t length, unsigned char* out,
               uint32_t* outLength) {
    // A signature over 35 bytes with key 1 and room for 256 is recorded as "sign 1 35 256". A PIN
    // passed along would add " pin".
    tc_stub.calls.push_back(std::string(name) + " " + std::to_string(key) + " " +
                            std::to_string(length) + " " + std::to_string(*outLength) +
                            (pin ? " pin" : "") + (data ? "" : " nodata"));
    if (result != 0)
        return result;
    if (tc_stub.output.size() > *outLength)
        return 0x150;
    std::memcpy(out, tc_stub.output.data(), tc_stub.output.size());
    *outLength = uint32_t(tc_stub.output.size());
    return 0;
}

uint32_t sign(TC_HANDLE, const char* pin, uint32_t key, const unsigned char* data, uint32_t length,
              unsigned char* out, uint32_t* outLength) {
    return crypt("sign", tc_stub.signResult, pin, key, data, length, out, outLength);
}

uint32_t decrypt(TC_HANDLE, const char* pin, uint32_t key, const unsigned char* data,
                 uint32_t length, unsigned char* out, uint32_t* outLength) {
    return crypt("decrypt", tc_stub.decryptResult, pin, key, data, length, out, outLength);
}

uint32_t verify(TC_HANDLE, uint32_t pinNum, const char* pin) {
    tc_stub.calls.push_back("verify " + std::to_string(pinNum));
    return tc_stub.goodPin == pin ? 0 : tc_stub.wrongPinResult;
}

uint32_t unverify(TC_HANDLE) {
    tc_stub.calls.push_back("unverify");
    // Always an error, so a caller that depended on this status would be noticed.
    return 0x80000001;
}

uint32_t changePin(TC_HANDLE, uint32_t, const char*, const char*) {
    tc_stub.calls.push_back("changepin");
    return 0;
}

// Filled by position, so the order must follow the fields of TC_INTERFACE.
TC_INTERFACE table = {initialize, finalize, getItems, sign, decrypt, verify, unverify, changePin};

}  // namespace

// C linkage keeps the name unmangled, as the lookup by name requires.
extern "C" __attribute__((visibility("default"))) uint32_t C_GetTInterface(TC_INTERFACE** t) {
    *t = &table;
    return 0;
}
