// A PKCS#11 module for tests. It forwards every call to the module whose path is in
// NEXA_FORWARD_MODULE and, as the environment asks at the time of each call:
//   NEXA_FORWARD_MANUFACTURER=<text>  reports <text> (blank-padded) as the library's manufacturerID
//   NEXA_FORWARD_REFUSE_RW=1          refuses read-write sessions with CKR_TOKEN_WRITE_PROTECTED
//   NEXA_FORWARD_NO_LOGIN_FLAGS=1     clears CKF_LOGIN_REQUIRED and CKF_USER_PIN_INITIALIZED of the
//                                     token flags
//   NEXA_FORWARD_NULL_PIN=<pin>       takes a user login without PIN as a login with <pin>
//   NEXA_FORWARD_PBE=1                makes the PKCS#12 password-based keys itself (SHA-1 key
//                                     derivation of OpenSSL) as session objects of the module:
//                                     triple-DES keys for CKM_PBE_SHA1_DES3_EDE_CBC and
//                                     CKM_PBE_SHA1_DES2_EDE_CBC, generic secrets for the RC2
//                                     schemes and CKM_PBA_SHA1_WITH_SHA1_HMAC, with the derived IV
//                                     written through pInitVector
//   NEXA_FORWARD_NO_TOKEN=1           shows no token: C_GetSlotList with tokenPresent lists no slot
//                                     and C_GetSlotInfo clears CKF_TOKEN_PRESENT
//   NEXA_FORWARD_GROWING_SLOTS=1      has one slot more once a list is asked for (the target's
//   first
//                                     slot again), as if a token came between the count and the
//                                     list: a smaller room gets CKR_BUFFER_TOO_SMALL and the count
#include "pkcs11_params.h"

#include <p11-kit/pkcs11.h>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

CK_FUNCTION_LIST_PTR target = nullptr;
CK_FUNCTION_LIST list;

bool asked(const char* name) {
    const char* value = std::getenv(name);
    return value && std::strcmp(value, "1") == 0;
}

CK_RV getInfo(CK_INFO_PTR info) {
    CK_RV rv = target->C_GetInfo(info);
    const char* manufacturer = std::getenv("NEXA_FORWARD_MANUFACTURER");
    if (rv == CKR_OK && manufacturer) {
        std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
        std::memcpy(info->manufacturerID, manufacturer,
                    std::min(std::strlen(manufacturer), sizeof info->manufacturerID));
    }
    return rv;
}

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
    if ((flags & CKF_RW_SESSION) && asked("NEXA_FORWARD_REFUSE_RW"))
        return CKR_TOKEN_WRITE_PROTECTED;
    return target->C_OpenSession(slot, flags, application, notify, session);
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    CK_RV rv = target->C_GetTokenInfo(slot, info);
    if (rv == CKR_OK && asked("NEXA_FORWARD_NO_LOGIN_FLAGS"))
        info->flags &= ~CK_FLAGS(CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED);
    return rv;
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    const char* configured = std::getenv("NEXA_FORWARD_NULL_PIN");
    if (!pin && user == CKU_USER && configured) {
        pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(configured));
        length = std::strlen(configured);
    }
    return target->C_Login(session, user, pin, length);
}

CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
    if (tokenPresent && count && asked("NEXA_FORWARD_NO_TOKEN")) {
        *count = 0;
        return CKR_OK;
    }
    if (!slots || !count || !asked("NEXA_FORWARD_GROWING_SLOTS"))
        return target->C_GetSlotList(tokenPresent, slots, count);
    CK_ULONG n = 0;
    CK_RV rv = target->C_GetSlotList(tokenPresent, nullptr, &n);
    std::vector<CK_SLOT_ID> grown(n + 1);
    if (rv == CKR_OK)
        rv = target->C_GetSlotList(tokenPresent, grown.data(), &n);
    if (rv != CKR_OK || n == 0)
        return rv;
    grown[n++] = grown[0];
    const bool fits = *count >= n;
    if (fits)
        std::copy(grown.begin(), grown.begin() + n, slots);
    *count = n;
    return fits ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    CK_RV rv = target->C_GetSlotInfo(slot, info);
    if (rv == CKR_OK && asked("NEXA_FORWARD_NO_TOKEN"))
        info->flags &= ~CK_FLAGS(CKF_TOKEN_PRESENT);
    return rv;
}

struct PbeScheme {
    CK_MECHANISM_TYPE mechanism;
    int keyLength;
    CK_KEY_TYPE keyType;  // as the module holds the key
    int keyId;            // PKCS#12 key-derivation purpose: 1 cipher key, 3 MAC key
    bool iv;
};

constexpr PbeScheme schemes[] = {
    {CKM_PBE_SHA1_DES3_EDE_CBC, 24, CKK_DES3, 1, true},
    {CKM_PBE_SHA1_DES2_EDE_CBC, 16, CKK_DES2, 1, true},
    {CKM_PBE_SHA1_RC2_128_CBC, 16, CKK_GENERIC_SECRET, 1, true},
    {CKM_PBE_SHA1_RC2_40_CBC, 5, CKK_GENERIC_SECRET, 1, true},
    {CKM_PBA_SHA1_WITH_SHA1_HMAC, 20, CKK_GENERIC_SECRET, 3, false},
};

bool derive(const CK_PBE_PARAMS& p, int id, int n, unsigned char* out) {
    return PKCS12_key_gen_uni(p.pPassword, int(p.ulPasswordLen), p.pSalt, int(p.ulSaltLen), id,
                              int(p.ulIteration), n, out, EVP_sha1()) == 1;
}

CK_RV generateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                  CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    const PbeScheme* scheme = nullptr;
    for (const PbeScheme& s : schemes) {
        if (mechanism && s.mechanism == mechanism->mechanism)
            scheme = &s;
    }
    if (!scheme || !asked("NEXA_FORWARD_PBE"))
        return target->C_GenerateKey(session, mechanism, attributes, count, key);
    if (!mechanism->pParameter || mechanism->ulParameterLen != sizeof(CK_PBE_PARAMS))
        return CKR_MECHANISM_PARAM_INVALID;
    const CK_PBE_PARAMS& params = *static_cast<const CK_PBE_PARAMS*>(mechanism->pParameter);
    if (scheme->iv && (!params.pInitVector || !derive(params, 2, 8, params.pInitVector)))
        return CKR_MECHANISM_PARAM_INVALID;

    // The derived key is wiped on every way out, a failed derivation included.
    unsigned char value[24];
    CK_RV rv = CKR_FUNCTION_FAILED;
    if (derive(params, scheme->keyId, scheme->keyLength, value)) {
        CK_KEY_TYPE keyType = scheme->keyType;
        std::vector<CK_ATTRIBUTE> object;
        for (CK_ULONG i = 0; i < count; ++i) {
            if (attributes[i].type != CKA_KEY_TYPE)
                object.push_back(attributes[i]);
        }
        object.push_back({CKA_KEY_TYPE, &keyType, sizeof keyType});
        object.push_back({CKA_VALUE, value, CK_ULONG(scheme->keyLength)});
        rv = target->C_CreateObject(session, object.data(), object.size(), key);
    }
    OPENSSL_cleanse(value, sizeof value);
    return rv;
}

}  // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR functionList) {
    if (!functionList)
        return CKR_ARGUMENTS_BAD;
    const char* path = std::getenv("NEXA_FORWARD_MODULE");
    void* module = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    auto getFunctionList =
        module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"))
               : nullptr;
    if (!getFunctionList || getFunctionList(&target) != CKR_OK)
        return CKR_GENERAL_ERROR;
    list = *target;
    list.C_GetFunctionList = C_GetFunctionList;
    list.C_GetInfo = getInfo;
    list.C_OpenSession = openSession;
    list.C_GetTokenInfo = getTokenInfo;
    list.C_Login = login;
    list.C_GenerateKey = generateKey;
    list.C_GetSlotList = getSlotList;
    list.C_GetSlotInfo = getSlotInfo;
    *functionList = &list;
    return CKR_OK;
}
