// The token-daemon interface of the PKCS#11 module: C_GetTInterface fills a table of eight
// functions over the module's own card scripts. Items, their bytes and the table belong to the
// module; items stay valid until the next TC_GetItems on the same token handle.
#pragma once

#include <cstdint>

extern "C" {

struct TC_ITEM {
    uint32_t keyHandle;  // 0: no private key
    uint32_t alwaysAuthenticate;
    unsigned char* cert;
    uint32_t certLen;
    unsigned char* modulus;
    uint32_t modulusLen;
    unsigned char* exponent;
    uint32_t exponentLen;
};

typedef uint32_t (*TC_Initialize_t)(const char* reader, void** token, char* serial);
typedef uint32_t (*TC_Finalize_t)(void* token);
typedef uint32_t (*TC_GetItems_t)(void* token, TC_ITEM** items, uint32_t* count);
typedef uint32_t (*TC_Crypt_t)(void* token, const char* pin, uint32_t keyHandle,
                               const unsigned char* data, uint32_t length, unsigned char* out,
                               uint32_t* outLength);
typedef uint32_t (*TC_VerifyPin_t)(void* token, uint32_t pinNum, const char* pin);
typedef uint32_t (*TC_UnVerifyPin_t)(void* token);
typedef uint32_t (*TC_ChangePin_t)(void* token, uint32_t pinNum, const char* oldPin,
                                   const char* newPin);

struct TC_INTERFACE {
    TC_Initialize_t TC_Initialize;
    TC_Finalize_t TC_Finalize;
    TC_GetItems_t TC_GetItems;
    TC_Crypt_t TC_Sign;
    TC_Crypt_t TC_Decrypt;
    TC_VerifyPin_t TC_VerifyPin;
    TC_UnVerifyPin_t TC_UnVerifyPin;
    TC_ChangePin_t TC_ChangePin;
};

typedef uint32_t (*C_GetTInterface_t)(TC_INTERFACE** table);
}
