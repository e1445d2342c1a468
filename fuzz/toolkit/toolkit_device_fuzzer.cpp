// Drives the crypto device against a token whose every answer comes from the input: slot counts,
// the manufacturer, token flags, object counts (also more than asked for), attribute results and
// lengths (also longer than the arrays given, or unavailable), digest and signature lengths. The
// device must neither read nor write outside its arrays, whatever the token says.
#include "AlgorithmIdentifier.h"
#include "BitString.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "DigestInfo.h"
#include "SubjectPublicKeyInfo.h"

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// The answers still to give; zeros once the input is used up.
const uint8_t* script = nullptr;
// Every scripted function draws from this one supply, so the order of the device's calls decides
// which byte answers what. An added or dropped draw shifts all later answers.
size_t scriptLeft = 0;

// The zeros after the end do not all mean success: result() gives CKR_OK and length() the length
// asked for, but getInfo, openSession and login fail on 0, and getSlotList reports no slots.
uint8_t next() {
    if (!scriptLeft)
        return 0;
    --scriptLeft;
    return *script++;
}

// Mostly CKR_OK, sometimes the results the device treats specially.
CK_RV result() {
    // Four of the eight entries are CKR_OK, so each error comes up for one byte value in eight;
    // byte 12 picks index 4, CKR_ATTRIBUTE_SENSITIVE.
    static const CK_RV results[] = {CKR_OK,
                                    CKR_OK,
                                    CKR_OK,
                                    CKR_OK,
                                    CKR_ATTRIBUTE_SENSITIVE,
                                    CKR_ATTRIBUTE_TYPE_INVALID,
                                    CKR_GENERAL_ERROR,
                                    CKR_BUFFER_TOO_SMALL};
    return results[next() % 8];
}

// A length near the one asked for, sometimes longer, sometimes unavailable.
CK_ULONG length(CK_ULONG asked) {
    // Takes one byte, or two where a second one supplies the length. Asked for 16, the bytes 1 and
    // 200 give 216, while 3 and 200 give 200 whatever was asked.
    switch (next() % 4) {
    case 0:
        return asked;
    case 1:
        return asked + next();
    case 2:
        return CK_UNAVAILABLE_INFORMATION;
    default:
        return next();
    }
}

// Writes at most the array's size, and reports whatever length the script says.
void fill(CK_BYTE_PTR out, CK_ULONG room, CK_ULONG_PTR reported) {
    // With room 20 and a drawn length of 220, 20 bytes are written and 220 reported. A null array
    // gets only the length, as in a size query.
    const CK_ULONG n = length(room);
    if (out)
        for (CK_ULONG i = 0; i < std::min(n, room); ++i)
            out[i] = next();
    *reported = n;
}

// The count is drawn anew at each call, so the size query may say 1 and the fetch find 3, which
// then ends in CKR_BUFFER_TOO_SMALL with the caller's count unchanged.
CK_RV getSlotList(CK_BBOOL, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
    const CK_ULONG n = next() % 4;
    if (slots) {
        if (*count < n)
            return CKR_BUFFER_TOO_SMALL;
        for (CK_ULONG i = 0; i < n; ++i)
            slots[i] = i + 7;
    }
    *count = n;
    return CKR_OK;
}

// The manufacturer field is padded with blanks and has no terminating NUL, as PKCS#11 lays down,
// so a device that treats it as a C string would run on into the next fields.
CK_RV getInfo(CK_INFO_PTR info) {
    static const char* const makers[] = {"Chrysalis-ITS", "SafeNet AEP", "Eracom", "Talmira S.p.A.",
                                         "Someone else"};
    std::memset(info, 0, sizeof *info);
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    const char* maker = makers[next() % 5];
    std::memcpy(info->manufacturerID, maker, std::strlen(maker));
    // Drawn after the structure is filled, so a failure also comes with plausible contents.
    return next() % 16 ? CKR_OK : CKR_GENERAL_ERROR;
}

// The session handle is set even when the call reports an error.
CK_RV openSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    *session = 1;
    return next() % 8 ? CKR_OK : CKR_TOKEN_WRITE_PROTECTED;
}

CK_RV getTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
    std::memset(info, 0, sizeof *info);
    // One byte reaches only the lowest eight flags, such as CKF_LOGIN_REQUIRED; higher ones, such
    // as CKF_PROTECTED_AUTHENTICATION_PATH, stay clear.
    info->flags = next();
    return CKR_OK;
}

CK_RV login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
    return next() % 8 ? CKR_OK : CKR_PIN_INCORRECT;
}

// Serves logout, closing a session and ending a search, which share this signature. It draws
// nothing, so cleaning up uses none of the script.
CK_RV noSession(CK_SESSION_HANDLE) {
    return CKR_OK;
}

CK_RV findObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return CKR_OK;
}

// Reports up to 255 objects, more than the device asks for; writes only what it asked for.
CK_RV findObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount,
                  CK_ULONG_PTR count) {
    // Asked for 10 with 200 drawn, it writes handles 1 to 10 and reports 200. Once the script is
    // used up it reports 0, so a search repeated until nothing is found comes to an end.
    const CK_ULONG n = next();
    for (CK_ULONG i = 0; i < std::min(n, maxCount); ++i)
        objects[i] = i + 1;
    *count = n;
    // The other errors result() may give are turned into CKR_OK here.
    return result() == CKR_GENERAL_ERROR ? CKR_GENERAL_ERROR : CKR_OK;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count) {
    // A null pValue asks for the size, and 64 stands in as the room so that lengths near 64 come
    // back. The later fetch draws again and may disagree with it.
    for (CK_ULONG i = 0; i < count; ++i)
        fill(static_cast<CK_BYTE_PTR>(attributes[i].pValue),
             attributes[i].pValue ? attributes[i].ulValueLen : 64, &attributes[i].ulValueLen);
    // One result for the whole call, so an error can arrive although the arrays were filled.
    return result();
}

CK_RV withKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return result();
}

CK_RV digestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR) {
    return result();
}

// Also serves C_Sign, C_Decrypt and C_Encrypt, whose parameters are the same. With a null output
// the room is 0, and the reported length is still whatever the script makes of it.
CK_RV digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    fill(out, out ? *outLength : 0, outLength);
    return result();
}

CK_RV verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
    return result();
}

// Handles run from 1 to 256, so CK_INVALID_HANDLE, which is 0, is not given out.
CK_RV createObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR object) {
    *object = next() + 1;
    return result();
}

CK_RV destroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
    return result();
}

CK_RV seedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
}

// Uses one script byte for each random byte, so a 16-byte request takes 16 of them before the
// result is drawn.
CK_RV generateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR random, CK_ULONG length) {
    for (CK_ULONG i = 0; i < length; ++i)
        random[i] = next();
    return result();
}

// Entries not set below stay null pointers, so a Cryptoki function the device newly calls needs an
// entry here first.
CK_FUNCTION_LIST scripted = [] {
    CK_FUNCTION_LIST list{};
    list.C_GetSlotList = getSlotList;
    list.C_GetInfo = getInfo;
    list.C_OpenSession = openSession;
    list.C_GetTokenInfo = getTokenInfo;
    list.C_Login = login;
    list.C_Logout = noSession;
    list.C_CloseSession = noSession;
    list.C_FindObjectsInit = findObjectsInit;
    list.C_FindObjects = findObjects;
    list.C_FindObjectsFinal = noSession;
    list.C_GetAttributeValue = getAttributeValue;
    list.C_DigestInit = digestInit;
    list.C_Digest = digest;
    // C_DigestFinal takes no input data, so digest() does not fit its signature.
    list.C_DigestFinal = [](CK_SESSION_HANDLE, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
        fill(out, out ? *outLength : 0, outLength);
        return result();
    };
    list.C_SignInit = withKey;
    list.C_Sign = digest;
    list.C_VerifyInit = withKey;
    list.C_Verify = verify;
    list.C_DecryptInit = withKey;
    list.C_Decrypt = digest;
    list.C_EncryptInit = withKey;
    list.C_Encrypt = digest;
    list.C_CreateObject = createObject;
    list.C_DestroyObject = destroyObject;
    list.C_SeedRandom = seedRandom;
    list.C_GenerateRandom = generateRandom;
    return list;
}();

// An RSA public-key info to verify and encrypt with.
std::unique_ptr<SubjectPublicKeyInfo> recipient() {
    // Fixed instead of drawn from the input, so the script is spent on the token's answers alone.
    static const unsigned char der[] = {0x30, 0x24, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                        0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x13, 0x00,
                                        0x30, 0x10, 0x02, 0x09, 0x00, 0xc3, 0x5f, 0x11, 0x8a, 0x22,
                                        0x6d, 0x90, 0x3b, 0x02, 0x03, 0x01, 0x00, 0x01};
    Buffer b;
    b.attach(der, sizeof der);
    auto info = std::make_unique<SubjectPublicKeyInfo>();
    info->decode(&b);
    return info;
}

}  // namespace

// Hands out the scripted table under an unmangled C name. The table is static, so the pointer
// holds for the whole run.
extern "C" CK_RV softtoken_getFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    *list = &scripted;
    return CKR_OK;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Set before the library and device exist, since any call into the token draws from it, and
    // set for each input because the previous input's bytes may be gone.
    script = data;
    scriptLeft = size;
    // Declared before the device that points to it, and so destroyed after it.
    CryptokiLibrary library;
    CryptoDevice device(&library);
    // The results of this and later calls are not tested: the remaining operations must also hold
    // up on a device whose session or login failed.
    device.openSession(0, reinterpret_cast<const CK_UTF8CHAR*>("1234"), 4);
    device.refreshObjects();

    const unsigned char text[] = "fuzzed content";
    device.selectDigestByOid("2.16.840.1.101.3.4.2.1");
    std::unique_ptr<DigestInfo> digest(device.digest(text, sizeof text));
    // No data is added between these two calls, so this is the digest of an empty message in
    // parts.
    device.digestInit();
    std::unique_ptr<DigestInfo> parts(device.digestFinal());
    std::unique_ptr<BitString> signature(device.sign(text, sizeof text));
    unsigned char block[16];
    device.randomFill(block, sizeof block);

    auto info = recipient();
    DigestInfo checked;
    checked.setAlgorithm("2.16.840.1.101.3.4.2.1");
    // Twelve bytes, where a SHA-256 digest has 32, so the digest's length does not match its
    // algorithm.
    checked.setDigest(text, 12);
    BitString claimed(text, sizeof text);
    device.verifyWithPublicKeyInfo(&claimed, &checked, info.get());
    CK_ULONG length = sizeof text;
    delete[] device.encryptWithPublicKeyInfo(text, &length, info.get());
    // The length goes in as the input's size and may come back as the output's, so it is set
    // again; otherwise decrypt could be told to read beyond the text.
    length = sizeof text;
    delete[] device.decrypt(text, &length);
    const unsigned char id[] = {1};
    delete device.publicKeyInfoById(id, 1);
    return 0;
}
