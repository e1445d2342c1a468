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
