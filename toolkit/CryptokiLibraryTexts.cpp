// Readable texts of PKCS#11 values: result codes in Italian, mechanism, key-type and
// certificate-type names, session states and flag sets. The tables use nothing of the library.
#include "CryptokiLibrary.h"

#include <cstring>
#include <string>

namespace {

// One table row. PKCS#11 defines result codes, types, states and flags all as CK_ULONG, so this
// one row type serves both kinds of lookup: by equality in textOf and by bit in flagsText.
struct Named {
    // Compared whole by textOf but used as a mask by flagsText, which is why each row of a flag
    // table holds a single bit.
    CK_ULONG value;
    // A string literal that must not be freed. Callers get a copy of it from newText, because they
    // release what they receive with delete[].
    const char* text;
};

// Searched by equality, so gaps and the last row matter: 0x52 has no row and gives the fallback
// text, and 0x80000000 matches only itself, so 0x80000001 gives the fallback too. The values are
// distinct; if one were listed twice, the upper row would win.
constexpr Named results[] = {
    {0x0, "OK"},
    {0x1, "cancel"},
    {0x2, "errore di memoria su host"},
    {0x3, "identificatore dello slot non valido"},
    {0x5, "errore generico"},
    {0x6, "funzione fallita"},
    {0x7, "argomenti non validi"},
    {0x8, "nessun evento"},
    {0x9, "e' necessario creare threads"},
    {0xA, "impossibile creare il lock"},
    {0x10, "attributo sola lettura"},
    {0x11, "attributo sensitivo"},
    {0x12, "tipo dell'attributo non valido"},
    {0x13, "valore dell'attributo non valido"},
    {0x20, "dati non validi"},
    {0x21, "lunghezza dei dati non valida"},
    {0x30, "errore sul dispositivo"},
    {0x31, "errore di memoria sul dispositivo"},
    {0x32, "dispositivo rimosso"},
    {0x40, "dati criptati non validi"},
    {0x41, "lunghezza di dati criptati non valida"},
    {0x50, "funzione  cancellata"},
    {0x51, "nessuna funzione parallella"},
    {0x54, "funzione non supportata"},
    {0x60, "handle della chiave non valida"},
    {0x62, "lunghezza della chiave non valida"},
    {0x63, "tipo della chiave inconsistente"},
    {0x64, "chiave non richiesta"},
    {0x65, "chiave cambiata"},
    {0x66, "chiave richiesta"},
    {0x67, "impossibile fare il digest della chiave"},
    {0x68, "utilizzo della chiave non valido"},
    {0x69, "impossibile fare il wrap della chiave"},
    {0x6A, "chiave non estraibile"},
    {0x70, "meccanismo non valido"},
    {0x71, "parametro del meccanismo non valido"},
    {0x82, "handle dell'oggetto non valido"},
    {0x90, "operazione attiva"},
    {0x91, "operazione non inizializzata"},
    {0xA0, "PIN non corretto"},
    {0xA1, "PIN non valido"},
    {0xA2, "lunghezza del PIN non valida"},
    {0xA3, "PIN scaduto"},
    {0xA4, "PIN bloccato"},
    {0xB0, "sessione chiusa"},
    {0xB1, "troppe sessioni aperte"},
    {0xB3, "handle della sessione non valido"},
    {0xB4, "sessione parallella non supportata"},
    {0xB5, "sessione a sola lettura"},
    {0xB6, "una sessione esiste gia'"},
    {0xB7, "una sessione a sola lettura esiste gia'"},
    {0xB8, "una sessione di lettura/scrittuta esiste gia'"},
    {0xC0, "firma non valida"},
    {0xC1, "lunghezza della firma non valida"},
    {0xD0, "template non completo"},
    {0xD1, "template inconsistente"},
    {0xE0, "token non presente"},
    {0xE1, "token non riconosciuto"},
    {0xE2, "token protetto in scrittura"},
    {0xF0, "handle della chiave di unwrapping non valida"},
    {0xF1, "lunghezza della chiave di unwrapping non vaida"},
    {0xF2, "tipo della chiave di unwrapping inconsistente"},
    {0x100, "utente gia' loggato"},
    {0x101, "utente non loggato"},
    {0x102, "PIN non inizializzato"},
    {0x103, "tipo dell'utente non valido"},
    {0x104, "altro utente gia' loggato"},
    {0x105, "troppi tipi per l'utente"},
    {0x110, "chiave criptata non valida"},
    {0x112, "lunghezza della chiave criptata non valida"},
    {0x113, "handle della chiave di wrapping non valido"},
    {0x114, "lunghezza della chiave di wrapping non valida"},
    {0x115, "tipo della chiave di wrapping inconsistente"},
    {0x120, "inizializzazione del generatore random non supportata"},
    {0x121, "generatore random non disponibile"},
    {0x150, "buffer troppo piccolo"},
    {0x160, "stato salvato non valido"},
    {0x170, "informazione sensitiva"},
    {0x180, "stato non salvabile"},
    {0x190, "cryptoki non inizializzato"},
    {0x191, "cryptoki gia' inizializzato"},
    {0x1A0, "mutex non valido"},
    {0x1A1, "mutex non bloccato"},
    {0x80000000, "definito dal produttore"},
};

// The mechanism's name without "CKM_", but for a few rows that keep it.
constexpr Named mechanisms[] = {
    {0x0, "RSA_PKCS_KEY_PAIR_GEN"},
    {0x1, "RSA_PKCS"},
    {0x2, "RSA_9796"},
    {0x3, "RSA_X_509"},
    {0x4, "MD2_RSA_PKCS"},
    {0x5, "MD5_RSA_PKCS"},
    {0x6, "SHA1_RSA_PKCS"},
    {0x7, "RIPEMD128_RSA_PKCS"},
    {0x8, "RIPEMD160_RSA_PKCS"},
    {0x9, "RSA_PKCS_OAEP"},
    {0xB, "CKM_RSA_X9_31"},
    {0xD, "CKM_RSA_PKCS_PSS"},
    {0x10, "DSA_KEY_PAIR_GEN"},
    {0x11, "DSA"},
    {0x12, "DSA_SHA1"},
    {0x20, "DH_PKCS_KEY_PAIR_GEN"},
    {0x21, "DH_PKCS_DERIVE"},
    {0x40, "SHA256_RSA_PKCS"},
    {0x41, "SHA384_RSA_PKCS"},
    {0x42, "SHA512_RSA_PKCS"},
    {0x100, "RC2_KEY_GEN"},
    {0x101, "RC2_ECB"},
    {0x102, "RC2_CBC"},
    {0x103, "RC2_MAC"},
    {0x104, "RC2_MAC_GENERAL"},
    {0x105, "RC2_CBC_PAD"},
    {0x110, "RC4_KEY_GEN"},
    {0x111, "RC4"},
    {0x120, "DES_KEY_GEN"},
    {0x121, "DES_ECB"},
    {0x122, "DES_CBC"},
    {0x123, "DES_MAC"},
    {0x124, "DES_MAC_GENERAL"},
    {0x125, "DES_CBC_PAD"},
    {0x130, "DES2_KEY_GEN"},
    {0x131, "DES3_KEY_GEN"},
    {0x132, "DES3_ECB"},
    {0x133, "DES3_CBC"},
    {0x134, "DES3_MAC"},
    {0x135, "DES3_MAC_GENERAL"},
    {0x136, "DES3_CBC_PAD"},
    {0x140, "CDMF_KEY_GEN"},
    {0x141, "CDMF_ECB"},
    {0x142, "CDMF_CBC"},
    {0x143, "CDMF_MAC"},
    {0x144, "CDMF_MAC_GENERAL"},
    {0x145, "CDMF_CBC_PAD"},
    {0x200, "MD2"},
    {0x201, "MD2_HMAC"},
    {0x202, "MD2_HMAC_GENERAL"},
    {0x210, "MD5"},
    {0x211, "MD5_HMAC"},
    {0x212, "MD5_HMAC_GENERAL"},
    {0x220, "SHA_1"},
    {0x221, "SHA_1_HMAC"},
    {0x222, "SHA_1_HMAC_GENERAL"},
    {0x230, "RIPEMD128"},
    {0x231, "RIPEMD128_HMAC"},
    {0x232, "RIPEMD128_HMAC_GENERAL"},
    {0x240, "RIPEMD160"},
    {0x241, "RIPEMD160_HMAC"},
    {0x242, "RIPEMD160_HMAC_GENERAL"},
    {0x250, "SHA256"},
    {0x251, "CKM_SHA256_HMAC"},
    {0x252, "CKM_SHA256_HMAC_GENERAL"},
    {0x260, "SHA384"},
    {0x261, "CKM_SHA384_HMAC"},
    {0x262, "CKM_SHA384_HMAC_GENERAL"},
    {0x270, "SHA512"},
    {0x271, "CKM_SHA512_HMAC"},
    {0x272, "CKM_SHA512_HMAC_GENERAL"},
    {0x300, "CAST_KEY_GEN"},
    {0x301, "CAST_ECB"},
    {0x302, "CAST_CBC"},
    {0x303, "CAST_MAC"},
    {0x304, "CAST_MAC_GENERAL"},
    {0x305, "CAST_CBC_PAD"},
    {0x310, "CAST3_KEY_GEN"},
    {0x311, "CAST3_ECB"},
    {0x312, "CAST3_CBC"},
    {0x313, "CAST3_MAC"},
    {0x314, "CAST3_MAC_GENERAL"},
    {0x315, "CAST3_CBC_PAD"},
    {0x320, "CAST5_KEY_GEN"},
    {0x321, "CAST5_ECB"},
    {0x322, "CAST5_CBC"},
    {0x323, "CAST5_MAC"},
    {0x324, "CAST5_MAC_GENERAL"},
    {0x325, "CAST5_CBC_PAD"},
    {0x330, "RC5_KEY_GEN"},
    {0x331, "RC5_ECB"},
    {0x332, "RC5_CBC"},
    {0x333, "RC5_MAC"},
    {0x334, "RC5_MAC_GENERAL"},
    {0x335, "RC5_CBC_PAD"},
    {0x340, "IDEA_KEY_GEN"},
    {0x341, "IDEA_ECB"},
    {0x342, "IDEA_CBC"},
    {0x343, "IDEA_MAC"},
    {0x344, "IDEA_MAC_GENERAL"},
    {0x345, "IDEA_CBC_PAD"},
    {0x350, "GENERIC_SECRET_KEY_GEN"},
    {0x360, "CONCATENATE_BASE_AND_KEY"},
    {0x362, "CONCATENATE_BASE_AND_DATA"},
    {0x363, "CONCATENATE_DATA_AND_BASE"},
    {0x364, "XOR_BASE_AND_DATA"},
    {0x365, "EXTRACT_KEY_FROM_KEY"},
    {0x370, "SSL3_PRE_MASTER_KEY_GEN"},
    {0x371, "SSL3_MASTER_KEY_DERIVE"},
    {0x372, "SSL3_KEY_AND_MAC_DERIVE"},
    {0x380, "SSL3_MD5_MAC"},
    {0x381, "SSL3_SHA1_MAC"},
    {0x390, "MD5_KEY_DERIVATION"},
    {0x391, "MD2_KEY_DERIVATION"},
    {0x392, "SHA1_KEY_DERIVATION"},
    {0x393, "CKM_SHA256_KEY_DERIVATION"},
    {0x394, "CKM_SHA384_KEY_DERIVATION"},
    {0x395, "CKM_SHA512_KEY_DERIVATION"},
    {0x3A0, "PBE_MD2_DES_CBC"},
    {0x3A1, "PBE_MD5_DES_CBPBE_MD5_DES_CBC"},
    {0x3A2, "PBE_MD5_CAST_CBC"},
    {0x3A3, "PBE_MD5_CAST3_CBC"},
    {0x3A4, "PBE_MD5_CAST128_CBC"},
    {0x3A5, "PBE_SHA1_CAST5_CBC"},
    {0x3A6, "PBE_SHA1_RC4_128"},
    {0x3A7, "PBE_SHA1_RC4_40"},
    {0x3A8, "PBE_SHA1_DES3_EDE_CBC"},
    {0x3A9, "PBE_SHA1_DES2_EDE_CBC"},
    {0x3AA, "PBE_SHA1_RC2_128_CBC"},
    {0x3AB, "PBE_SHA1_RC2_40_CBC"},
    {0x3B0, "PKCS5_PBKD2"},
    {0x3C0, "PBA_SHA1_WITH_SHA1_HMAC"},
    {0x400, "KEY_WRAP_LYNKS"},
    {0x401, "KEY_WRAP_SET_OAEP"},
    {0x1000, "SKIPJACK_KEY_GEN"},
    {0x1001, "SKIPJACK_ECB64"},
    {0x1002, "SKIPJACK_CBC64"},
    {0x1003, "SKIPJACK_OFB64"},
    {0x1004, "SKIPJACK_CFB64"},
    {0x1005, "SKIPJACK_CFB32"},
    {0x1006, "SKIPJACK_CFB16"},
    {0x1007, "SKIPJACK_CFB8"},
    {0x1008, "SKIPJACK_WRAP"},
    {0x1009, "SKIPJACK_PRIVATE_WRAP"},
    {0x100A, "SKIPJACK_RELAYX"},
    {0x1010, "KEA_KEY_PAIR_GEN"},
    {0x1011, "KEA_KEY_DERIVE"},
    {0x1020, "FORTEZZA_TIMESTAMP"},
    {0x1030, "BATON_KEY_GEN"},
    {0x1031, "BATON_ECB128"},
    {0x1032, "BATON_ECB96"},
    {0x1033, "BATON_CBC128"},
    {0x1034, "BATON_COUNTER"},
    {0x1035, "BATON_SHUFFLE"},
    {0x1036, "BATON_WRAP"},
    {0x1040, "ECDSA_KEY_PAIR_GEN"},
    {0x1041, "ECDSA"},
    {0x1042, "ECDSA_SHA1"},
    {0x1060, "JUNIPER_KEY_GEN"},
    {0x1061, "JUNIPER_ECB128"},
    {0x1062, "JUNIPER_CBC128"},
    {0x1063, "JUNIPER_COUNTER"},
    {0x1064, "JUNIPER_SHUFFLE"},
    {0x1065, "JUNIPER_WRAP"},
    {0x1070, "FASTHASH"},
    {0x1080, "CKM_AES_KEY_GEN"},
    {0x1081, "CKM_AES_ECB"},
    {0x1082, "CKM_AES_CBC"},
    {0x1083, "CKM_AES_MAC"},
    {0x1084, "CKM_AES_MAC_GENERAL"},
    {0x1085, "CKM_AES_CBC_PAD"},
    {0x80000000, "VENDOR_DEFINED"},
};

// These are PKCS#11 key types, unrelated to the toolkit's own keyType numbers: 3 is ECDSA here,
// while DESKey has keyType 3. Values without a row, such as 0x4 and 0x1F, give the fallback text.
constexpr Named keyTypes[] = {
    {0x0, "RSA"},      {0x1, "DSA"},       {0x2, "HD"},
    {0x3, "ECDSA"},    {0x5, "KEA"},       {0x10, "GENERIC_SECRET"},
    {0x11, "RC2"},     {0x12, "RC4"},      {0x13, "DES"},
    {0x14, "DES2"},    {0x15, "DES3"},     {0x16, "CAST"},
    {0x17, "CAST3"},   {0x18, "CAST5"},    {0x19, "RC5"},
    {0x1A, "IDEA"},    {0x1B, "SKIPJACK"}, {0x1C, "BATON"},
    {0x1D, "JUNIPER"}, {0x1E, "CDMF"},     {0x80000000, "VENDOR DEFINED"},
};

// The last row stands for the exact value 0x80000000 and not for the range above it, so a vendor's
// own type such as 0x80000001 is reported as unknown.
constexpr Named certificateTypes[] = {
    {0, "X509"}, {1, "X509 Attribute"}, {2, "WTLS"}, {0x80000000, "VENDOR DEFINED"}};

// A state is a plain number and not a set of bits, so this table belongs with textOf: state 3 is
// RW_USER_FUNCTIONS, not states 1 and 2 together.
constexpr Named sessionStates[] = {{0, "RO_PUBLIC_SESSION"},
                                   {1, "RO_USER_FUNCTIONS"},
                                   {2, "RW_PUBLIC_SESSION"},
                                   {3, "RW_USER_FUNCTIONS"},
                                   {4, "RW_SO_FUNCTIONS"}};

// Flags in ascending bit order, each name followed by one blank.
constexpr Named slotFlags[] = {
    {0x1, "TOKEN_PRESENT "}, {0x2, "REMOVABLE_DEVICE "}, {0x4, "HW_SLOT "}};

// Row order is the order of the names in the text. Bits 0x10 and 0x80 have no row and are passed
// over. For example 0x40D, which is 0x400 + 0x8 + 0x4 + 0x1, gives "RNG LOGIN_REQUIRED
// USER_PIN_INITIALIZED TOKEN_INITIALIZED ".
constexpr Named tokenFlags[] = {
    {0x1, "RNG "},
    {0x2, "WRITE_PROTECTED "},
    {0x4, "LOGIN_REQUIRED "},
    {0x8, "USER_PIN_INITIALIZED "},
    {0x20, "RESTORE_KEY_NOT_NEEDED "},
    {0x40, "CLOCK_ON_TOKEN "},
    {0x100, "PROTECTED_AUTHENTICATION_PATH "},
    {0x200, "DUAL_CRYPTO_OPERATIONS "},
    {0x400, "TOKEN_INITIALIZED "},
    {0x800, "SECONDARY_AUTHENTICATION "},
    {0x10000, "USER_PIN_COUNT_LOW "},
    {0x20000, "USER_PIN_FINAL_TRY "},
    {0x40000, "USER_PIN_LOCKED "},
    {0x80000, "USER_PIN_TO_BE_CHANGED "},
    {0x100000, "SO_PIN_COUNT_LOW "},
    {0x200000, "SO_PIN_FINAL_TRY "},
    {0x400000, "SO_PIN_LOCKED "},
    {0x800000, "SO_PIN_TO_BE_CHANGED "},
};

// The rows run left to right, then down, and a new one must go in at its bit's place to keep the
// text ascending. Bits 0x2 to 0x80 have no row. For example 0x2800, which is 0x2000 + 0x800, gives
// "SIGN VERIFY ".
constexpr Named mechanismFlags[] = {
    {0x1, "HW "},          {0x100, "ENCRYPT "},
    {0x200, "DECRYPT "},   {0x400, "DIGEST "},
    {0x800, "SIGN "},      {0x1000, "SIGN_RECOVER "},
    {0x2000, "VERIFY "},   {0x4000, "VERIFY_RECOVER "},
    {0x8000, "GENERATE "}, {0x10000, "GENERATE_KEY_PAIR "},
    {0x20000, "WRAP "},    {0x40000, "UNWRAP "},
    {0x80000, "DERIVE "},  {0x80000000, "EXTENSION "},
};

// Bit 0x1 has no row. A read/write serial session has flags 0x6 and gives "RW_SESSION
// SERIAL_SESSION "; a read-only one has 0x4 and gives "SERIAL_SESSION " alone.
constexpr Named sessionFlags[] = {{0x2, "RW_SESSION "}, {0x4, "SERIAL_SESSION "}};

// The single place where the returned arrays are made, so that delete[] fits every text function
// of the class. The argument must not be null, since strlen reads it; when memory runs out, new
// throws instead of returning null.
char* newText(const char* text) {
    // The extra byte makes memcpy carry the terminating zero along: "OK" takes 3 bytes, and an
    // empty text still takes 1.
    const size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}

// Exact lookup. The table is passed as a reference to an array, so n is deduced from it and the
// loop covers just its rows; a table can grow without an end marker or a count to update. Passing
// a plain pointer would not compile.
template <size_t n>
char* textOf(const Named (&table)[n], CK_ULONG value, const char* other) {
    // A linear scan from the top, so the rows need no sorting for the lookup to work.
    for (const Named& row : table) {
        if (row.value == value)
            return newText(row.text);
    }
    // The fallback is copied as well. Returning other itself would hand the caller a literal that
    // delete[] must not touch.
    return newText(other);
}

// Unlike textOf, this does not stop at the first match: each row whose bit is set adds its name.
// There is no fallback text, so a value with only unlisted bits looks the same as no flags at all.
template <size_t n>
char* flagsText(const Named (&table)[n], CK_FLAGS flags) {
    // The length depends on how many bits are set, so the names are gathered in a growing string
    // first.
    std::string text;
    for (const Named& row : table) {
        // A mask test and not a comparison, because flags usually carry several bits at once. A
        // row with two bits would match when either of them is set.
        if (flags & row.value)
            text += row.text;
    }
    // Copied because text is destroyed on return and its buffer with it. The blank after the last
    // name stays in the result, so a caller that compares or joins texts must allow for it.
    return newText(text.c_str());
}

}  // namespace

// Codes from a loaded library and those made by call are looked up alike: without a bound list,
// 0x190 gives "cryptoki non inizializzato". No list is needed for the lookup itself, so this also
// works on an unbound object's errors.
char* CryptokiLibrary::resultText(CK_RV rv) {
    return textOf(results, rv, "errore sconosciuto");
}

// The text comes back as the table stores it, so callers cannot count on the prefix being there or
// not: 0x1 gives "RSA_PKCS" but 0x1082 gives "CKM_AES_CBC". A value in a gap, such as 0x1050,
// gives the fallback.
char* CryptokiLibrary::mechanismName(CK_MECHANISM_TYPE type) {
    return textOf(mechanisms, type, "Unknown Mechanism");
}

// For example 0x15 gives "DES3". The fallback text is the same as for certificate types, so the
// text alone does not tell which lookup missed.
char* CryptokiLibrary::keyTypeName(CK_KEY_TYPE type) {
    return textOf(keyTypes, type, "Unknown type");
}

// For example 2 gives "WTLS", while 3 has no row and gives the fallback.
char* CryptokiLibrary::certificateTypeName(CK_CERTIFICATE_TYPE type) {
    return textOf(certificateTypes, type, "Unknown type");
}

// A null info and a state outside 0 to 4 give the same text, so the caller cannot tell the two
// cases apart.
char* CryptokiLibrary::sessionStateText(const CK_SESSION_INFO* info) {
    // The pointer is tested before state is read. The null branch goes through newText too, so
    // that both results are released in the same way.
    return info ? textOf(sessionStates, info->state, "Unknown State") : newText("Unknown State");
}

// A null info counts as no flags, so the result is an empty array that still has to be released,
// never a null pointer.
char* CryptokiLibrary::slotFlagsText(const CK_SLOT_INFO* info) {
    return flagsText(slotFlags, info ? info->flags : 0);
}

// Only the flags field is read; the labels and counters of the structure play no part. Null is
// treated as in slotFlagsText.
char* CryptokiLibrary::tokenFlagsText(const CK_TOKEN_INFO* info) {
    return flagsText(tokenFlags, info ? info->flags : 0);
}

// The flags tell what the mechanism can be used for; the key size limits in the same structure are
// not part of the text.
char* CryptokiLibrary::mechanismFlagsText(const CK_MECHANISM_INFO* info) {
    return flagsText(mechanismFlags, info ? info->flags : 0);
}

// Reads flags, while sessionStateText reads state from the same structure, so a full description
// of a session takes both calls and two arrays to release.
char* CryptokiLibrary::sessionFlagsText(const CK_SESSION_INFO* info) {
    return flagsText(sessionFlags, info ? info->flags : 0);
}
