// One PKCS#11 function list: the built-in software token's, or that of a library loaded by path.
// One method per PKCS#11 function, named after it without "C_" and with a lower-case first letter,
// taking its arguments unchanged and returning its CK_RV unchanged. Without a bound list every
// method answers CKR_CRYPTOKI_NOT_INITIALIZED (0x190) without calling anything.
//
// The owner of this object owns it; a CryptoDevice only borrows it. Nothing here calls
// C_Initialize on its own: the built-in token works without it, a loaded library needs
// initialize() from the owner.
#pragma once

#include "primitives/p11_functions.h"

class CryptokiLibrary {
public:
    // Bound to the built-in software token; unbound when the token refuses its list or the
    // program does not link the softtoken library.
    CryptokiLibrary();
    // Bound to the library at path (dlopen with RTLD_LAZY | RTLD_LOCAL, never closed). A library
    // that cannot be loaded prints "\n<loader message>\n" on standard output; one without
    // "C_GetFunctionList", or refusing its list, leaves the object unbound.
    explicit CryptokiLibrary(const char* path);
    CryptokiLibrary(const CryptokiLibrary&) = delete;
    CryptokiLibrary& operator=(const CryptokiLibrary&) = delete;
    // C_Finalize(NULL) once when bound; a loaded library stays loaded.
    ~CryptokiLibrary();

    bool isBound() const { return functionList != nullptr; }

    // Texts of PKCS#11 values, as new arrays (delete[]). Result codes in Italian ("errore
    // sconosciuto" for a code without text); mechanism names mostly without "CKM_" ("Unknown
    // Mechanism"); key-type and certificate-type names ("Unknown type"); session states ("Unknown
    // State"); flag sets as the names of the flags set, ascending, each followed by one blank
    // (unknown bits add nothing, no flags give the empty text).
    static char* resultText(CK_RV rv);
    static char* mechanismName(CK_MECHANISM_TYPE type);
    static char* keyTypeName(CK_KEY_TYPE type);
    static char* certificateTypeName(CK_CERTIFICATE_TYPE type);
    static char* sessionStateText(const CK_SESSION_INFO* info);
    static char* slotFlagsText(const CK_SLOT_INFO* info);
    static char* tokenFlagsText(const CK_TOKEN_INFO* info);
    static char* mechanismFlagsText(const CK_MECHANISM_INFO* info);
    static char* sessionFlagsText(const CK_SESSION_INFO* info);

    // C_Initialize with no mutex callbacks, CKF_OS_LOCKING_OK and no reserved pointer.
    CK_RV initialize();
    // One method per function but C_GetFunctionList, named and taking its arguments as
    // primitives/p11_functions.h lists them: initialize(pInitArgs), finalize(pReserved),
    // getInfo(pInfo), ..., waitForSlotEvent(flags, pSlot, pReserved).
#define CRYPTOKI_LIBRARY_METHOD(Name, method, params, args) CK_RV method params;
    P11_CALLS(CRYPTOKI_LIBRARY_METHOD)
#undef CRYPTOKI_LIBRARY_METHOD

private:
    // The list's entry called with the arguments; 0x190 without a list, and
    // CKR_FUNCTION_NOT_SUPPORTED for an entry the library left empty.
    template <auto entry, class... Args>
    CK_RV call(Args... args);

    CK_FUNCTION_LIST_PTR functionList = nullptr;
    void* libraryHandle = nullptr;
};
