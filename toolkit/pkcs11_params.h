// Mechanism parameter structures of PKCS#11 v2.20 that <p11-kit/pkcs11.h> does not define, in the
// platform's natural layout (LP64: CK_PBE_PARAMS is 48 bytes, CK_RC2_CBC_PARAMS 16).
#pragma once

#include <p11-kit/pkcs11.h>

// Parameters of the PBE key-generation mechanisms (CKM_PBE_*, CKM_PBA_SHA1_WITH_SHA1_HMAC); the
// token writes the derived IV through pInitVector.
struct CK_PBE_PARAMS {
    CK_BYTE_PTR pInitVector;
    CK_UTF8CHAR_PTR pPassword;
    CK_ULONG ulPasswordLen;
    CK_BYTE_PTR pSalt;
    CK_ULONG ulSaltLen;
    CK_ULONG ulIteration;
};

// Parameters of CKM_RC2_CBC and CKM_RC2_CBC_PAD.
struct CK_RC2_CBC_PARAMS {
    CK_ULONG ulEffectiveBits;
    CK_BYTE iv[8];
};

static_assert(sizeof(CK_PBE_PARAMS) == 48 && sizeof(CK_RC2_CBC_PARAMS) == 16);

// Parameters of CKM_PKCS5_PBKD2 (PKCS#11 v2.20 layout; LP64: 72 bytes).
struct CK_PKCS5_PBKD2_PARAMS {
    CK_ULONG saltSource;
    CK_VOID_PTR pSaltSourceData;
    CK_ULONG ulSaltSourceDataLen;
    CK_ULONG iterations;
    CK_ULONG prf;
    CK_VOID_PTR pPrfData;
    CK_ULONG ulPrfDataLen;
    CK_UTF8CHAR_PTR pPassword;
    CK_ULONG_PTR ulPasswordLen;
};
constexpr CK_ULONG CKZ_SALT_SPECIFIED = 1;
constexpr CK_ULONG CKP_PKCS5_PBKD2_HMAC_SHA1 = 1;

static_assert(sizeof(CK_PKCS5_PBKD2_PARAMS) == 72);
