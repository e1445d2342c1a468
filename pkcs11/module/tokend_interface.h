/* What libnexapki.so offers besides PKCS#11: the token-daemon interface, an eight-entry table that
   C_GetTInterface hands out, and script contexts, separate Lua states with the module's libraries
   whose print goes to a callback of the host. Plain C (C11 and C++), for the daemons and hosts
   that load the module by path; both sides are built for the same pointer width (LP64). */
#ifndef NEXA_TOKEND_INTERFACE_H
#define NEXA_TOKEND_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TC_EXPORT __attribute__((visibility("default")))

/* Statuses: 0 success, TC_FAILURE a failure of the interface itself (no handle, no Lua state, a
   Lua error, a malformed answer), TC_BUFFER_TOO_SMALL, else the card's PKCS#11 status. */
#define TC_OK 0u
#define TC_BUFFER_TOO_SMALL 0x150u
#define TC_FAILURE 0x80000001u

/* Length of the serial buffer TC_Initialize fills: 16 characters and a zero byte. */
#define TC_SERIAL_SIZE 17

/* One usable certificate of the card. The array and every buffer it points to belong to the module
   and stay valid until the next TC_GetItems or TC_Finalize on the same handle. */
typedef struct TC_ITEM {
    uint32_t keyHandle;          /* 1..n, never 0 */
    uint32_t AlwaysAuthenticate; /* non-zero: the key needs its PIN before every use */
    unsigned char* cert;         /* DER certificate */
    uint32_t certLen;
    unsigned char* modulus; /* RSA modulus, big-endian */
    uint32_t modulusLen;
    unsigned char* exponent; /* RSA public exponent, big-endian */
    uint32_t exponentLen;
} TC_ITEM;

#ifdef __cplusplus
#define TC_STATIC_ASSERT static_assert
#else
#define TC_STATIC_ASSERT _Static_assert
#endif
TC_STATIC_ASSERT(sizeof(void*) == 8, "the token-daemon interface is built for LP64");
TC_STATIC_ASSERT(sizeof(TC_ITEM) == 56, "TC_ITEM layout");
TC_STATIC_ASSERT(offsetof(TC_ITEM, AlwaysAuthenticate) == 4, "TC_ITEM layout");
TC_STATIC_ASSERT(offsetof(TC_ITEM, cert) == 8, "TC_ITEM layout");
TC_STATIC_ASSERT(offsetof(TC_ITEM, certLen) == 16, "TC_ITEM layout");
TC_STATIC_ASSERT(offsetof(TC_ITEM, modulus) == 24, "TC_ITEM layout");
TC_STATIC_ASSERT(offsetof(TC_ITEM, modulusLen) == 32, "TC_ITEM layout");
TC_STATIC_ASSERT(offsetof(TC_ITEM, exponent) == 40, "TC_ITEM layout");
TC_STATIC_ASSERT(offsetof(TC_ITEM, exponentLen) == 48, "TC_ITEM layout");
#undef TC_STATIC_ASSERT

/* One token served: made by TC_Initialize, freed by TC_Finalize. */
typedef struct TC_TOKEN* TC_HANDLE;

typedef uint32_t (*TC_Initialize_fn)(const char* readerName, TC_HANDLE* handle, char* serial);
typedef uint32_t (*TC_Finalize_fn)(TC_HANDLE handle);
typedef uint32_t (*TC_GetItems_fn)(TC_HANDLE handle, TC_ITEM** items, uint32_t* count);
/* Sign and decrypt: a null data pointer (length 0) asks for the output size only. */
typedef uint32_t (*TC_Sign_fn)(TC_HANDLE handle, const char* pin, uint32_t keyHandle,
                               const unsigned char* data, uint32_t dataLen, unsigned char* out,
                               uint32_t* outLen);
typedef uint32_t (*TC_Decrypt_fn)(TC_HANDLE handle, const char* pin, uint32_t keyHandle,
                                  const unsigned char* data, uint32_t dataLen, unsigned char* out,
                                  uint32_t* outLen);
/* PIN number 1: the authentication key's PIN, 2: the signature key's. */
typedef uint32_t (*TC_VerifyPin_fn)(TC_HANDLE handle, uint32_t pinId, const char* pin);
typedef uint32_t (*TC_UnVerifyPin_fn)(TC_HANDLE handle);
typedef uint32_t (*TC_ChangePin_fn)(TC_HANDLE handle, uint32_t pinId, const char* oldPin,
                                    const char* newPin);

typedef struct TC_INTERFACE {
    TC_Initialize_fn TC_Initialize;
    TC_Finalize_fn TC_Finalize;
    TC_GetItems_fn TC_GetItems;
    TC_Sign_fn TC_Sign;
    TC_Decrypt_fn TC_Decrypt;
    TC_VerifyPin_fn TC_VerifyPin;
    TC_UnVerifyPin_fn TC_UnVerifyPin;
    TC_ChangePin_fn TC_ChangePin;
} TC_INTERFACE;

/* Stores the address of the module's table (used in place); 0, or TC_FAILURE for a null out. */
TC_EXPORT uint32_t C_GetTInterface(TC_INTERFACE** table);
/* Its type, for hosts that look it up with dlsym. */
typedef uint32_t (*C_GetTInterface_fn)(TC_INTERFACE** table);

/* A second mutex for hosts that want one: created by init_tokend_mutex, destroyed by
   close_tokend_mutex (both answer 0, or -1 when it cannot be made or is not there). No function
   of the module takes it. */
TC_EXPORT extern void* g_tokend_mutex;
TC_EXPORT int init_tokend_mutex(void);
TC_EXPORT int close_tokend_mutex(void);

/* Script contexts. Statuses: 0, 5 (Lua failed: no state, a load or run error), 7 (bad argument). */
typedef struct T_CTX T_CTX;
/* Receives print's output: the text of each value, a tab after each (end 0), then "" (end 1). */
typedef void (*T_PRINT_CALLBACK)(void* user, const char* text, int end);
/* Same type as Lua's lua_CFunction. */
struct lua_State;
typedef int (*T_LIBRARY_OPENER)(struct lua_State* L);

TC_EXPORT int T_NCtx(T_PRINT_CALLBACK callback, void* user, T_CTX** ctx);
TC_EXPORT int T_FCtx(T_CTX* ctx);
/* length -1: text is zero-terminated; a null chunk name is "<unnamed lua>". */
TC_EXPORT int T_ECtx(T_CTX* ctx, const char* text, long length, const char* chunk);
TC_EXPORT int T_OLCtx(T_CTX* ctx, T_LIBRARY_OPENER opener);

#ifdef __cplusplus
}
#endif

#endif
