// The call contract between the module's C front end and its Lua program, seen from a C host:
// what each PKCS#11 call hands the program (as the contract program records it), what the host
// gets back, and how malformed answers end.
#include "module_copy.h"
#include "template_builder.h"

#include <cstring>
#include <functional>
#include <memory>

namespace {

// Puts bytes into the form the program's records use for string arguments, "s:" and then hex, so
// that zero bytes and unprintable ones can be compared as text. An empty string leaves the bare
// "s:" that the pin-pad login and the mechanisms without a parameter show.
std::string S(const std::string& bytes) {
    return "s:" + peerkit::hex(bytes);
}
// Fills up to width with blanks, since PKCS#11 text fields have a fixed size and no terminator.
// "contract" at width 16 gets 8 blanks. The text must not be longer than width: the subtraction is
// unsigned and would wrap to a huge count.
std::string Padded(const std::string& text, size_t width) {
    return text + std::string(width - text.size(), ' ');
}
// Takes the array by reference, so N is the field's real size and a wrong width in a test shows up
// as a mismatch. All N bytes are kept, without stopping at a zero byte, so a terminator written in
// place of padding fails the comparison.
template <size_t N>
std::string Field(const CK_UTF8CHAR (&field)[N]) {
    return std::string(reinterpret_cast<const char*>(field), N);
}
// Gives the string's own storage without a copy, because the PKCS#11 calls take even their input
// through non-const pointers. The pointer holds only while the string lives and is not resized.
CK_UTF8CHAR_PTR Bytes(std::string& text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(text.data());
}

// Gives each test its own module copy and ties the check of a result code to the check of the
// records that call left behind.
class Contract : public ::testing::Test {
protected:
    // Checks the code and the program's record of the call(s) since the last check.
    void expect(CK_RV rv, CK_RV wanted, const std::vector<std::string>& records) {
        // The call under test is an argument of expect, so it has finished before this body runs
        // and its records are there to be taken. Both checks are EXPECTs: a wrong code still
        // leaves the records emptied for the next call.
        EXPECT_EQ(rv, wanted);
        // Whole lists are compared, so a record too many fails just like a missing one. A call
        // made outside expect would turn up here in the next check.
        EXPECT_EQ(module.takeRecords(), records);
    }

    // Must stay declared before f: members are initialised in order of declaration, and f is read
    // from the module.
    ModuleCopy module;
    CK_FUNCTION_LIST_PTR f = module.f;
};

// Walks one session from C_Initialize to C_Finalize. The steps build on each other: the session
// handle, the running search and the active sign, decrypt or digest operation come from earlier
// calls, so steps can't be reordered freely.
TEST_F(Contract, EveryLuaBackedCallHandsOverItsArgumentsAndGetsItsResultsBack) {
    // The one call in this test that leaves two records.
    expect(f->C_Initialize(nullptr), CKR_OK, {"Initialize", "Lock nil"});

    CK_INFO info;
    // The pattern makes a field the module left unwritten visible. Without it, flags could be 0 by
    // chance and pass.
    memset(&info, 0xAA, sizeof info);
    expect(f->C_GetInfo(&info), CKR_OK, {"GetInfo"});
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    EXPECT_EQ(Field(info.manufacturerID), Padded("nexafil srl", 32));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(Field(info.libraryDescription), Padded("contract program", 32));
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 1);

    // A start value that no answer gives, so the 1 below must have been written by the call.
    CK_ULONG count = 99;
    // The second word of the record tells whether the list pointer was null, that is, whether only
    // the count is wanted. It turns to false below, where an array is passed.
    expect(f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK, {"GetSlotList true true"});
    EXPECT_EQ(count, 1u);
    // CK_BBOOL is a byte, and the program must see a plain true for any nonzero value, not the
    // number 2.
    expect(f->C_GetSlotList(2, nullptr, &count), CKR_OK, {"GetSlotList true true"});
    expect(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK, {"GetSlotList false true"});
    EXPECT_EQ(count, 2u);
    // There is room for three but only two slots exist. The count goes in as 3 and comes back as
    // 2, and the third entry must keep its 77.
    CK_SLOT_ID slots[3] = {77, 77, 77};
    count = 3;
    expect(f->C_GetSlotList(CK_FALSE, slots, &count), CKR_OK, {"GetSlotList false false"});
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(slots[0], 0u);
    EXPECT_EQ(slots[1], 1u);
    EXPECT_EQ(slots[2], 77u);

    CK_SLOT_INFO slotInfo;
    expect(f->C_GetSlotInfo(0, &slotInfo), CKR_OK, {"GetSlotInfo 0"});
    EXPECT_EQ(Field(slotInfo.slotDescription), Padded("Contract reader A", 64));
    EXPECT_EQ(slotInfo.flags, CK_FLAGS(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));
    EXPECT_EQ(slotInfo.hardwareVersion.minor, 2);
    EXPECT_EQ(slotInfo.firmwareVersion.major, 3);
    // A CK_ULONG reaches the program whole: 2^32 + 1 is no slot 1.
    expect(f->C_GetSlotInfo((CK_SLOT_ID(1) << 32) + 1, &slotInfo), CKR_SLOT_ID_INVALID,
           {"GetSlotInfo 4294967297"});

    CK_TOKEN_INFO token;
    memset(&token, 0xAA, sizeof token);
    expect(f->C_GetTokenInfo(0, &token), CKR_OK, {"GetTokenInfo 0"});
    // This label has exactly 32 characters and the serial number below exactly 16, so both fill
    // their fields with neither padding nor terminator. A copy that reserved a byte for a zero
    // would cut them.
    EXPECT_EQ(Field(token.label), "Contract token with a long label");
    EXPECT_EQ(Field(token.model), Padded("contract", 16));
    EXPECT_EQ(Field(token.serialNumber), "0123456789ABCDEF");
    EXPECT_EQ(token.flags, CK_FLAGS(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                                    CKF_TOKEN_INITIALIZED));
    EXPECT_EQ(token.ulMaxSessionCount, CK_EFFECTIVELY_INFINITE);
    // CK_UNAVAILABLE_INFORMATION is all ones across the whole CK_ULONG. Where that type has 64
    // bits, a result widened from 32 bits, 4294967295, would not be equal to it.
    EXPECT_EQ(token.ulSessionCount, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(token.ulMaxPinLen, 8u);
    EXPECT_EQ(token.ulFreePrivateMemory, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(token.firmwareVersion.minor, 8);
    // The flags above don't include CKF_CLOCK_ON_TOKEN, so the time means nothing, yet the field
    // must still be blanked rather than keep its 0xAA bytes.
    EXPECT_EQ(Field(token.utcTime), std::string(16, ' '));
    expect(f->C_GetTokenInfo(1, &token), CKR_TOKEN_NOT_PRESENT, {"GetTokenInfo 1"});

    CK_MECHANISM_INFO mechanismInfo;
    // Mechanism types are recorded in decimal: CKM_SHA1_RSA_PKCS is 6, and further down CKM_SHA_1,
    // 0x220, shows as 544.
    expect(f->C_GetMechanismInfo(0, CKM_SHA1_RSA_PKCS, &mechanismInfo), CKR_OK,
           {"GetMechanismInfo 0 6"});
    EXPECT_EQ(mechanismInfo.ulMinKeySize, 1024u);
    EXPECT_EQ(mechanismInfo.ulMaxKeySize, 2048u);
    EXPECT_EQ(mechanismInfo.flags, CK_FLAGS(CKF_SIGN | CKF_HW));

    // A flag word carries the low 32 bits of CK_FLAGS.
    CK_SESSION_HANDLE session = 0;
    // CKF_RW_SESSION is 2 and CKF_SERIAL_SESSION is 4, which makes the recorded 00000006. The 0xF
    // shifted up sets bits 32 to 35, and these must not reach the program.
    expect(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION | (CK_FLAGS(0xF) << 32), nullptr,
                            nullptr, &session),
           CKR_OK, {"OpenSession 0 f:00000006"});
    EXPECT_EQ(session, 3001u);
    CK_SESSION_INFO sessionInfo;
    expect(f->C_GetSessionInfo(session, &sessionInfo), CKR_OK, {"GetSessionInfo 3001"});
    EXPECT_EQ(sessionInfo.slotID, 0u);
    EXPECT_EQ(sessionInfo.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(sessionInfo.flags, CK_FLAGS(CKF_SERIAL_SESSION | CKF_RW_SESSION));
    EXPECT_EQ(sessionInfo.ulDeviceError, 0u);

    // PINs are strings of exactly their length, zero bytes included.
    std::string pin(
        "12\0"
        "34",
        5),
        newPin("new\0", 4), oldPin = "old", soPin = "5678";
    // The literal for pin is split after its zero byte because "\034" in one piece would be read
    // as a single octal escape. The explicit length 5 is needed too, as construction from a bare
    // char pointer would stop at the zero and keep only "12".
    expect(f->C_Login(session, CKU_USER, Bytes(pin), pin.size()), CKR_OK,
           {"Login 3001 1 " + S(pin)});
    expect(f->C_Logout(session), CKR_OK, {"Logout 3001"});
    // Nobody is logged in after the logout above, and the call still succeeds: this step checks
    // how the arguments are passed, not the login rules of a real token.
    expect(f->C_InitPIN(session, Bytes(soPin), soPin.size()), CKR_OK, {"InitPIN 3001 " + S(soPin)});
    expect(f->C_SetPIN(session, Bytes(oldPin), oldPin.size(), Bytes(newPin), newPin.size()), CKR_OK,
           {"SetPIN 3001 " + S(oldPin) + " " + S(newPin)});
    // A pin-pad login gives no PIN bytes.
    expect(f->C_Login(session, CKU_USER, nullptr, 0), CKR_OK, {"Login 3001 1 s:"});

    TemplateBuilder created;
    created.number(CKA_CLASS, CKO_DATA).value(CKA_LABEL, "made");
    CK_OBJECT_HANDLE object = 0;
    expect(f->C_CreateObject(session, created.data(), created.count(), &object), CKR_OK,
           {"CreateObject 3001 " + created.recorded()});
    EXPECT_EQ(object, 1003u);
    expect(f->C_DestroyObject(session, object), CKR_OK, {"DestroyObject 3001 1003"});

    CK_ULONG size = 0;
    expect(f->C_GetObjectSize(session, 1001, &size), CKR_OK, {"GetObjectSize 3001 1001"});
    EXPECT_EQ(size, 1234u);
    expect(f->C_GetObjectSize(session, 1002, &size), CKR_OK, {"GetObjectSize 3001 1002"});
    EXPECT_EQ(size, CK_UNAVAILABLE_INFORMATION);
    // 2^32 + 1001 is 4294968297. Cut to 32 bits it would be 1001, an object that exists, and the
    // call would wrongly succeed.
    expect(f->C_GetObjectSize(session, (CK_OBJECT_HANDLE(1) << 32) + 1001, &size),
           CKR_OBJECT_HANDLE_INVALID, {"GetObjectSize 3001 4294968297"});

    // The program writes lengths and values through the caller's template.
    TemplateBuilder query;
    query.query(CKA_LABEL).query(CKA_ID).query(CKA_VALUE);
    // Recorded before the call, because the call changes the lengths in the template. Calling
    // recorded() inside expect would not do: the order in which arguments are evaluated is not
    // fixed, so it might see the changed template.
    const std::string asked = query.recorded();
    // One attribute that can't be given decides the result code, but the other entries are still
    // answered: 20 is the length of "Contract certificate", 2 that of the ID, and only CKA_VALUE
    // is marked unavailable.
    expect(f->C_GetAttributeValue(session, 1001, query.data(), query.count()),
           CKR_ATTRIBUTE_TYPE_INVALID, {"GetAttributeValue 3001 1001 " + asked});
    EXPECT_EQ(query[0].ulValueLen, 20u);
    EXPECT_EQ(query[1].ulValueLen, 2u);
    EXPECT_EQ(query[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    TemplateBuilder fetch;
    // The label gets more room than its 20 bytes and must come back with its length lowered from
    // 32 to 20. The ID is offered exactly the 2 bytes it needs.
    fetch.buffer(CKA_LABEL, 32).buffer(CKA_ID, 2);
    const std::string offered = fetch.recorded();
    expect(f->C_GetAttributeValue(session, 1001, fetch.data(), fetch.count()), CKR_OK,
           {"GetAttributeValue 3001 1001 " + offered});
    EXPECT_EQ(fetch.bytes(0), "Contract certificate");
    EXPECT_EQ(fetch.bytes(1), "\1\2");

    TemplateBuilder changed;
    changed.value(CKA_LABEL, "renamed");
    expect(f->C_SetAttributeValue(session, 1001, changed.data(), changed.count()), CKR_OK,
           {"SetAttributeValue 3001 1001 " + changed.recorded()});

    CK_OBJECT_HANDLE found[4] = {};
    CK_ULONG foundCount = 99;
    expect(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK, {"FindObjectsInit 3001 t:0"});
    // Room for no handles is a valid request that still reaches the program. It must not move the
    // search on, as the next call still gets the first object, 1001.
    expect(f->C_FindObjects(session, found, 0, &foundCount), CKR_OK, {"FindObjects 3001 0"});
    EXPECT_EQ(foundCount, 0u);
    expect(f->C_FindObjects(session, found, 1, &foundCount), CKR_OK, {"FindObjects 3001 1"});
    EXPECT_EQ(foundCount, 1u);
    EXPECT_EQ(found[0], 1001u);
    // The search goes on where the last call stopped: 1001 is already handed out, so only 1002 is
    // left, although there is room for four.
    expect(f->C_FindObjects(session, found, 4, &foundCount), CKR_OK, {"FindObjects 3001 4"});
    EXPECT_EQ(foundCount, 1u);
    EXPECT_EQ(found[0], 1002u);
    expect(f->C_FindObjectsFinal(session), CKR_OK, {"FindObjectsFinal 3001"});

    // The parameter ends in a zero byte and is given its length, so the record shows whether the
    // mechanism's parameter is passed by length or cut at the zero.
    std::string parameter("\1\0", 2), data = "abc";
    CK_MECHANISM sha1Rsa{CKM_SHA1_RSA_PKCS, parameter.data(), parameter.size()};
    expect(f->C_SignInit(session, &sha1Rsa, 1002), CKR_OK,
           {"SignInit 3001 m:6:" + S(parameter) + " 1002"});
    CK_BYTE out[64];
    CK_ULONG outLength = 0;
    // A null output buffer asks only for the length and reaches the program as nil. It doesn't end
    // the operation, so the real C_Sign below needs no new C_SignInit. The 16 is the length of
    // "signature of abc".
    expect(f->C_Sign(session, Bytes(data), data.size(), nullptr, &outLength), CKR_OK,
           {"Sign 3001 " + S(data) + " nil"});
    EXPECT_EQ(outLength, 16u);
    outLength = sizeof out;
    expect(f->C_Sign(session, Bytes(data), data.size(), out, &outLength), CKR_OK,
           {"Sign 3001 " + S(data) + " 64"});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLength), "signature of abc");

    std::string first = "ab", second = "c";
    // A completed C_Sign ends its operation, so signing in parts starts with a new C_SignInit. The
    // parts "ab" and "c" must give the same signature as "abc" in one piece.
    expect(f->C_SignInit(session, &sha1Rsa, 1002), CKR_OK,
           {"SignInit 3001 m:6:" + S(parameter) + " 1002"});
    expect(f->C_SignUpdate(session, Bytes(first), first.size()), CKR_OK,
           {"SignUpdate 3001 " + S(first)});
    expect(f->C_SignUpdate(session, Bytes(second), second.size()), CKR_OK,
           {"SignUpdate 3001 " + S(second)});
    expect(f->C_SignFinal(session, nullptr, &outLength), CKR_OK, {"SignFinal 3001 nil"});
    EXPECT_EQ(outLength, 16u);
    // Exactly the needed size, the smallest buffer that must be accepted.
    outLength = 16;
    expect(f->C_SignFinal(session, out, &outLength), CKR_OK, {"SignFinal 3001 16"});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLength), "signature of abc");

    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    std::string encrypted = "xyz";
    expect(f->C_DecryptInit(session, &rsa, 1002), CKR_OK, {"DecryptInit 3001 m:1:s: 1002"});
    outLength = sizeof out;
    expect(f->C_Decrypt(session, Bytes(encrypted), encrypted.size(), out, &outLength), CKR_OK,
           {"Decrypt 3001 " + S(encrypted) + " 64"});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLength), "plain text of xyz");

    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    expect(f->C_DigestInit(session, &sha1), CKR_OK, {"DigestInit 3001 m:544:s:"});
    outLength = sizeof out;
    expect(f->C_Digest(session, Bytes(first), first.size(), out, &outLength), CKR_OK,
           {"Digest 3001 " + S(first) + " 64"});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLength), "digest of ab");
    // The digest above ended with its result, so another start is needed. The result "digest of c"
    // then also shows that nothing of the earlier "ab" was carried over.
    expect(f->C_DigestInit(session, &sha1), CKR_OK, {"DigestInit 3001 m:544:s:"});
    expect(f->C_DigestUpdate(session, Bytes(second), second.size()), CKR_OK,
           {"DigestUpdate 3001 " + S(second)});
    outLength = sizeof out;
    expect(f->C_DigestFinal(session, out, &outLength), CKR_OK, {"DigestFinal 3001 64"});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLength), "digest of c");

    // CKM_RSA_PKCS_KEY_PAIR_GEN has the value 0, so a mechanism type of zero must be passed on
    // like any other and not be taken for a missing one.
    CK_MECHANISM keyGeneration{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    TemplateBuilder publicTemplate, privateTemplate;
    publicTemplate.number(CKA_MODULUS_BITS, 2048);
    // CKA_SIGN is a CK_BBOOL of one byte, so it is set as a one-character string and not through
    // number().
    privateTemplate.value(CKA_SIGN, std::string(1, CK_TRUE));
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    expect(f->C_GenerateKeyPair(session, &keyGeneration, publicTemplate.data(),
                                publicTemplate.count(), privateTemplate.data(),
                                privateTemplate.count(), &publicKey, &privateKey),
           CKR_OK,
           {"GenerateKeyPair 3001 m:0:s: " + publicTemplate.recorded() + " " +
            privateTemplate.recorded()});
    // The two handles differ so that a swap of the public and the private one would be noticed.
    EXPECT_EQ(publicKey, 1101u);
    EXPECT_EQ(privateKey, 1102u);

    expect(f->C_CloseSession(session), CKR_OK, {"CloseSession 3001"});
    // Takes a slot, not a session, and succeeds although the only session is already closed.
    expect(f->C_CloseAllSessions(0), CKR_OK, {"CloseAllSessions 0"});
    expect(f->C_Finalize(nullptr), CKR_OK, {"Finalize"});
}

// What the host writes back into the caller's memory when the answer does not fit.
TEST(ContractWriteBack, ShortRoomTooManyItemsAndMissingResults) {
    // The answers in TEST stand in for the contract program's own functions of the same name.
    // FindObjects returns three handles whatever the room, and GenerateKeyPair leaves out the
    // private key's handle.
    ModuleCopy module(ModuleOptions().withScript(R"(TEST = {answers = {
        FindObjects = function() return CKR.OK, {1, 2, 3} end,
        GenerateKeyPair = function() return CKR.OK, 1101 end,
    }})"));
    CK_FUNCTION_LIST_PTR f = module.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    // Drops the records of the two calls above, so that the emptiness check below is about
    // C_GetSlotList alone.
    module.takeRecords();

    // The count is required; the program is not asked without it.
    CK_SLOT_ID slots[2] = {55, 55};
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, slots, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(module.takeRecords().empty());

    // Room for one slot where there are two. The count is raised to the 2 that are needed, and the
    // array stays as it was instead of being filled in part.
    CK_ULONG count = 1;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, slots, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(slots[0], 55u);

    CK_OBJECT_HANDLE found[2] = {55, 55};
    CK_ULONG foundCount = 55;
    ASSERT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    // The caller's limit of two was handed to the program, so three handles are the program's
    // fault and not a buffer that is too small. The two that would have fitted are not written
    // either, and the count keeps its 55.
    EXPECT_EQ(f->C_FindObjects(session, found, 2, &foundCount), CKR_GENERAL_ERROR);
    EXPECT_EQ(foundCount, 55u);
    EXPECT_EQ(found[0], 55u);
    EXPECT_EQ(found[1], 55u);

    CK_ULONG size = 0;
    EXPECT_EQ(f->C_GetObjectSize(session, 1002, &size), CKR_OK);
    EXPECT_EQ(size, CK_UNAVAILABLE_INFORMATION);

    // A short buffer gets the needed length and may be offered again at that size.
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    std::string data = "abc";
    CK_BYTE signature[32];
    memset(signature, 0x55, sizeof signature);
    CK_ULONG length = 0;
    ASSERT_EQ(f->C_SignInit(session, &rsa, 1002), CKR_OK);
    EXPECT_EQ(f->C_Sign(session, Bytes(data), data.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 16u);
    // One byte less than the signature needs. The refused call must leave the buffer untouched,
    // raise length to 16 and keep the operation active, so the next C_Sign can pass that same
    // length without another C_SignInit.
    length = 15;
    EXPECT_EQ(f->C_Sign(session, Bytes(data), data.size(), signature, &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(signature[0], 0x55);
    EXPECT_EQ(f->C_Sign(session, Bytes(data), data.size(), signature, &length), CKR_OK);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(signature), length), "signature of abc");
    // The first byte after the 16 written ones, which a terminating zero would have overwritten.
    EXPECT_EQ(signature[16], 0x55);

    CK_OBJECT_HANDLE publicKey = 55, privateKey = 55;
    // The mechanism doesn't matter, as the scripted answer ignores its arguments. The first
    // handle, 1101, is good, but it is not written when the second is missing: the caller gets
    // both or neither.
    EXPECT_EQ(f->C_GenerateKeyPair(session, &rsa, nullptr, 0, nullptr, 0, &publicKey, &privateKey),
              CKR_GENERAL_ERROR);
    EXPECT_EQ(publicKey, 55u);
    EXPECT_EQ(privateKey, 55u);

    const std::string trace = module.trace();
    EXPECT_NE(trace.find("Bad LUA:C_FindObjects return value. Too many items in the list."),
              std::string::npos);
    // The 15 is the room the caller offered, and the 16 is the length of the program's value.
    EXPECT_NE(trace.find("Bad LUA:C_Sign return values too long: got 15, expected 16"),
              std::string::npos);
}

// A template reaches the caller's memory only during its call: kept by the program, it and its
// attributes read nothing afterwards and refuse writes.
TEST(ContractWriteBack, TemplatesEndWithTheirCall) {
    // The first answer stores the template and its first entry in Lua globals, and the second uses
    // them during a later call. Only Lua code can look at them then, so the checks run in the
    // script and come back as the result code. pcall turns a refused write into false instead of
    // letting the error end the function.
    ModuleCopy module(ModuleOptions().withScript(R"(TEST = {answers = {
        FindObjectsInit = function(h, t) KEPT, ATTRIBUTE = t, t[1] return CKR.OK end,
        FindObjectsFinal = function()
            local written = pcall(function() ATTRIBUTE.value = "x" end)
            local lengthWritten = pcall(function() ATTRIBUTE.value_len = 1 end)
            if KEPT:getcount() == 0 and KEPT[1] == nil and ATTRIBUTE.type == nil and ATTRIBUTE.value == nil
               and not written and not lengthWritten then
                return CKR.OK
            end
            return CKR.FUNCTION_FAILED
        end,
    }})"));
    CK_FUNCTION_LIST_PTR f = module.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    TemplateBuilder kept;
    kept.value(CKA_LABEL, "kept");
    ASSERT_EQ(f->C_FindObjectsInit(session, kept.data(), kept.count()), CKR_OK);
    // CKR_OK is the script's verdict that the count is 0, the reads give nil and both writes were
    // refused.
    EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(kept.bytes(0), "kept");
    // Had the script's value_len = 1 got through, the length would be 1 here and not 4.
    EXPECT_EQ(kept[0].ulValueLen, 4u);
}

// A program that raises an entry's length reaches no further into the caller's buffer: a value
// longer than the buffer is neither read nor written, and the call answers CKR_BUFFER_TOO_SMALL
// with the length that value needed. The object handle gives the value's length.
TEST(ContractWriteBack, ValuesStayWithinTheCallersBuffers) {
    // The script claims 1000 bytes for a buffer of 16, and reading the value must then give nil.
    // It goes on to write as many "x" as the object handle says, which lets the host choose the
    // length for each case.
    ModuleCopy module(ModuleOptions().withScript(R"(TEST = {answers = {
        GetAttributeValue = function(h, object, t)
            t[1].value_len = 1000
            if t[1].value ~= nil then return CKR.FUNCTION_FAILED end
            t[1].value = string.rep("x", object)
            return CKR.OK
        end,
    }})"));
    CK_FUNCTION_LIST_PTR f = module.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    struct Case {
        CK_OBJECT_HANDLE length;
        CK_RV rv;
        std::string bytes;
    };
    // 17 is the first length that doesn't fit and 16 the last that does. With 3, only the first
    // three bytes change and the other 13 keep their "b", so nothing is padded or cleared behind
    // the value.
    const std::vector<Case> cases = {
        {100, CKR_BUFFER_TOO_SMALL, std::string(16, 'b')},
        {17, CKR_BUFFER_TOO_SMALL, std::string(16, 'b')},
        {16, CKR_OK, std::string(16, 'x')},
        {3, CKR_OK, "xxxbbbbbbbbbbbbb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // On the heap, where the sanitizer sees a byte beyond it.
        const auto buffer = std::make_unique<char[]>(16);
        std::memset(buffer.get(), 'b', 16);
        // Built anew for each case, because the call overwrites ulValueLen.
        CK_ATTRIBUTE value{CKA_VALUE, buffer.get(), 16};
        // No session was opened. The 1 is just a number here, as the scripted answer never looks
        // at its handle.
        EXPECT_EQ(f->C_GetAttributeValue(1, c.length, &value, 1), c.rv);
        // The length is that of the value written last, 100 or 17 in the refused cases, and not
        // the 1000 the script had set before.
        EXPECT_EQ(value.ulValueLen, c.length);
        EXPECT_EQ(std::string(buffer.get(), 16), c.bytes);
    }
    EXPECT_NE(module.trace().find("Bad LUA: attribute value longer than the caller's buffer"),
              std::string::npos);
}

// A pointer the call must read or write that is null ends the call before the program is asked.
TEST(ContractWriteBack, NullPointersAreRefused) {
    ModuleCopy module;
    CK_FUNCTION_LIST_PTR f = module.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    module.takeRecords();
    const CK_SESSION_HANDLE h = 3001;
    CK_ULONG n = 4;
    CK_BYTE buffer[8];
    // A null parameter with a length of 4 contradicts itself and must be refused. The mechanism
    // below, null with length 0, is the valid form, so in the key pair cases only the template or
    // handle pointer is wrong.
    CK_MECHANISM noParameter{CKM_RSA_PKCS, nullptr, 4};
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_ATTRIBUTE attribute{CKA_LABEL, nullptr, 0};
    CK_OBJECT_HANDLE handle;
    // Null alone is not an error everywhere: with length 0 it means a pin-pad login or an empty
    // template, and as an output buffer it asks for the length. The cases therefore pair a null
    // input with a nonzero length, or leave out a pointer that is required. The calls are wrapped
    // in functions so that the loop can check the records after each one.
    const std::vector<std::pair<const char*, std::function<CK_RV()>>> calls = {
        {"GetFunctionList", [&] { return f->C_GetFunctionList(nullptr); }},
        {"GetInfo", [&] { return f->C_GetInfo(nullptr); }},
        {"GetSlotList", [&] { return f->C_GetSlotList(CK_TRUE, nullptr, nullptr); }},
        {"GetSlotInfo", [&] { return f->C_GetSlotInfo(0, nullptr); }},
        {"GetTokenInfo", [&] { return f->C_GetTokenInfo(0, nullptr); }},
        {"GetMechanismList", [&] { return f->C_GetMechanismList(0, nullptr, nullptr); }},
        {"GetMechanismInfo", [&] { return f->C_GetMechanismInfo(0, CKM_RSA_PKCS, nullptr); }},
        {"InitPIN", [&] { return f->C_InitPIN(h, nullptr, 4); }},
        {"SetPIN old", [&] { return f->C_SetPIN(h, nullptr, 4, buffer, 4); }},
        {"SetPIN new", [&] { return f->C_SetPIN(h, buffer, 4, nullptr, 4); }},
        {"OpenSession",
         [&] { return f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); }},
        {"GetSessionInfo", [&] { return f->C_GetSessionInfo(h, nullptr); }},
        {"Login", [&] { return f->C_Login(h, CKU_USER, nullptr, 4); }},
        {"CreateObject template", [&] { return f->C_CreateObject(h, nullptr, 1, &handle); }},
        {"CreateObject handle", [&] { return f->C_CreateObject(h, &attribute, 1, nullptr); }},
        {"GetObjectSize", [&] { return f->C_GetObjectSize(h, 1001, nullptr); }},
        {"GetAttributeValue", [&] { return f->C_GetAttributeValue(h, 1001, nullptr, 2); }},
        {"SetAttributeValue", [&] { return f->C_SetAttributeValue(h, 1001, nullptr, 2); }},
        {"FindObjectsInit", [&] { return f->C_FindObjectsInit(h, nullptr, 2); }},
        {"FindObjects handles", [&] { return f->C_FindObjects(h, nullptr, 4, &n); }},
        {"FindObjects count", [&] { return f->C_FindObjects(h, &handle, 1, nullptr); }},
        {"SignInit", [&] { return f->C_SignInit(h, nullptr, 1002); }},
        {"SignInit parameter", [&] { return f->C_SignInit(h, &noParameter, 1002); }},
        {"Sign data", [&] { return f->C_Sign(h, nullptr, 4, buffer, &n); }},
        {"Sign length", [&] { return f->C_Sign(h, buffer, 4, buffer, nullptr); }},
        {"SignUpdate", [&] { return f->C_SignUpdate(h, nullptr, 4); }},
        {"SignFinal", [&] { return f->C_SignFinal(h, buffer, nullptr); }},
        {"DecryptInit", [&] { return f->C_DecryptInit(h, nullptr, 1002); }},
        {"Decrypt", [&] { return f->C_Decrypt(h, nullptr, 4, buffer, &n); }},
        {"Decrypt length", [&] { return f->C_Decrypt(h, buffer, 4, buffer, nullptr); }},
        {"DigestInit", [&] { return f->C_DigestInit(h, nullptr); }},
        {"Digest", [&] { return f->C_Digest(h, nullptr, 4, buffer, &n); }},
        {"Digest length", [&] { return f->C_Digest(h, buffer, 4, nullptr, nullptr); }},
        {"DigestUpdate", [&] { return f->C_DigestUpdate(h, nullptr, 4); }},
        {"DigestFinal", [&] { return f->C_DigestFinal(h, nullptr, nullptr); }},
        {"GenerateKeyPair mechanism",
         [&] {
             return f->C_GenerateKeyPair(h, nullptr, nullptr, 0, nullptr, 0, &handle, &handle);
         }},
        {"GenerateKeyPair public template",
         [&] { return f->C_GenerateKeyPair(h, &rsa, nullptr, 1, nullptr, 0, &handle, &handle); }},
        {"GenerateKeyPair private template",
         [&] { return f->C_GenerateKeyPair(h, &rsa, nullptr, 0, nullptr, 1, &handle, &handle); }},
        {"GenerateKeyPair public handle",
         [&] { return f->C_GenerateKeyPair(h, &rsa, nullptr, 0, nullptr, 0, nullptr, &handle); }},
        {"GenerateKeyPair private handle",
         [&] { return f->C_GenerateKeyPair(h, &rsa, nullptr, 0, nullptr, 0, &handle, nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call(), CKR_ARGUMENTS_BAD) << name;
        EXPECT_EQ(module.takeRecords(), std::vector<std::string>{}) << name;
    }
    // Before C_Initialize the missing state is what counts.
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_GetInfo(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// A malformed answer of the program is the program's fault: CKR_GENERAL_ERROR with a trace line
// that tells what was wrong, and the next call works.
TEST(ContractMalformedAnswers, FailTheCallAndLeaveTheModuleWorking) {
    // One fault: the script that causes it, the call that meets it, and the pieces of trace text
    // expected in this order.
    struct Case {
        std::string name, script;
        std::function<CK_RV(CK_FUNCTION_LIST_PTR)> call;
        std::vector<std::string> trace;
    };
    // These helpers drop the results they receive, since only the result code is checked. Each can
    // be called twice with the same arguments.
    const auto getInfo = [](CK_FUNCTION_LIST_PTR f) {
        CK_INFO info;
        return f->C_GetInfo(&info);
    };
    const auto getSlotInfo = [](CK_FUNCTION_LIST_PTR f) {
        CK_SLOT_INFO info;
        return f->C_GetSlotInfo(0, &info);
    };
    const auto getTokenInfo = [](CK_FUNCTION_LIST_PTR f) {
        CK_TOKEN_INFO info;
        return f->C_GetTokenInfo(0, &info);
    };
    const auto openSession = [](CK_FUNCTION_LIST_PTR f) {
        CK_SESSION_HANDLE h;
        return f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    };
    // NaN needs its own cases because it compares false with both limits, so a check for "below 0
    // or above the maximum" would let it pass. 2^32 is the first number past the range. Where
    // checks are nested, the innermost reports first: a minor of 256 fails as CK_BYTE, then as
    // CK_VERSION, then as CK_INFO. Text that looks like a number is refused by its type, which Lua
    // numbers 4 for strings. The raised error is matched in two pieces because Lua puts the
    // position in front of the message.
    const std::vector<Case> cases = {
        {"error raised",
         "TEST = {once = {GetInfo = function() error('program fault') end}}",
         getInfo,
         {"ERROR: p11_call_global_fn(\"GetInfo\", 0, 2) -- \"", "program fault\""}},
        {"CK_RV as text",
         "TEST = {once = {GetInfo = function() return '0' end}}",
         getInfo,
         {"ERROR: CK_RV not a LUA_TNUMBER"}},
        {"CK_RV NaN",
         "TEST = {once = {GetInfo = function() return 0/0 end}}",
         getInfo,
         {"ERROR: CK_RV not in the [0;4294967295] range"}},
        {"CK_RV -1",
         "TEST = {once = {GetInfo = function() return -1 end}}",
         getInfo,
         {"ERROR: CK_RV not in the [0;4294967295] range"}},
        {"CK_RV 2^32",
         "TEST = {once = {GetInfo = function() return 2^32 end}}",
         getInfo,
         {"ERROR: CK_RV not in the [0;4294967295] range"}},
        {"33-byte label",
         "TEST = {patch = {GetTokenInfo = {label = string.rep('L', 33)}}}",
         getTokenInfo,
         {"ERROR: p11_check_CK_UTF8CHAR -- string too long",
          "ERROR: p11_check_CK_TOKEN_INFO -- label is not a CK_UTF8CHAR[32]"}},
        {"label as number",
         "TEST = {patch = {GetTokenInfo = {label = 12}}}",
         getTokenInfo,
         {"ERROR: p11_check_CK_UTF8CHAR -- is not a string"}},
        {"flags as number",
         "TEST = {patch = {GetSlotInfo = {flags = 7}}}",
         getSlotInfo,
         {"ERROR: p11_check_CK_FLAGS -- is not a udata flags",
          "ERROR: p11_check_CK_SLOT_INFO -- flags is not a CK_FLAGS"}},
        {"minor 256",
         "TEST = {patch = {GetInfo = {cryptokiVersion = {major = 2, minor = 256}}}}",
         getInfo,
         {"ERROR: p11_check_CK_BYTE -- is not a number in the [0;255] range",
          "ERROR: p11_check_CK_VERSION -- minor is not a CK_BYTE",
          "ERROR: p11_check_CK_INFO -- cryptokiVersion is not a CK_VERSION"}},
        {"info not a table",
         "TEST = {once = {GetInfo = function() return 0, 'info' end}}",
         getInfo,
         {"ERROR: p11_check_CK_INFO -- is not a table"}},
        {"info missing",
         "TEST = {once = {GetInfo = function() return 0 end}}",
         getInfo,
         {"ERROR: p11_check_CK_INFO -- is not a table"}},
        {"handle NaN",
         "TEST = {once = {OpenSession = function() return 0, 0/0 end}}",
         openSession,
         {"ERROR: p11_check_CK_ULONG -- is not a number in the [0;4294967295] range"}},
        {"handle 2^32",
         "TEST = {once = {OpenSession = function() return 0, 2^32 end}}",
         openSession,
         {"ERROR: p11_check_CK_ULONG -- is not a number in the [0;4294967295] range"}},
        {"handle as text",
         "TEST = {once = {OpenSession = function() return 0, '3001' end}}",
         openSession,
         {"ERROR: p11_check_CK_ULONG -- is not a number: 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new module for each case keeps one case's trace and Lua state out of the next.
        ModuleCopy module(ModuleOptions().withScript(c.script));
        ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(c.call(module.f), CKR_GENERAL_ERROR);
        // The same call now succeeds, which shows both that the fault did no lasting harm and that
        // the once and patch entries in TEST last for one call.
        EXPECT_EQ(c.call(module.f), CKR_OK);
        std::vector<std::string> wanted = c.trace;
        // 5 is CKR_GENERAL_ERROR. Being last in the list, this line must come after the messages
        // that explain it.
        wanted.push_back("EXIT: 0x5");
        const std::string trace = module.trace();
        EXPECT_TRUE(ContainsInOrder(trace, wanted)) << trace;
    }
}

// The setup function takes GetInfo out of the program's table C. The start still succeeds, the gap
// shows only when that function is called, and the slot list goes on working.
TEST(ContractMalformedAnswers, MissingFunctionFailsThatCallOnly) {
    ModuleCopy module(
        ModuleOptions().withScript("TEST = {setup = function() C.GetInfo = nil end}"));
    CK_FUNCTION_LIST_PTR f = module.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_GENERAL_ERROR);
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_NE(
        module.trace().find("ERROR: p11_call_global_fn(\"GetInfo\", 0, 2) -- is not a function."),
        std::string::npos);
}

// Without a table C not even C_Initialize gets through; the state is closed again.
TEST(ContractMalformedAnswers, CNotATableFailsTheStart) {
    ModuleCopy module;
    CK_FUNCTION_LIST_PTR f = module.f;
    // Sets the module's own variable directly instead of using withScript. strdup is needed
    // because the variable is a char* and can't point to a const literal.
    module.variable<char*>("gStartCode") = strdup("TEST = {setup = function() C = 5 end} return 0");
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    // A failed start must not leave a Lua state behind.
    EXPECT_EQ(module.variable<void*>("gL"), nullptr);
    EXPECT_NE(
        module.trace().find("ERROR: p11_call_global_fn(\"Initialize\", 0, 1) -- C is not a table."),
        std::string::npos);
    // The test doesn't set gStartCode again, yet this start succeeds, so the start code that
    // spoiled C applies to one C_Initialize only.
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
}

// A result code from the program that is not CKR_OK reaches the caller as it is, with nothing
// written back.
TEST(ContractMalformedAnswers, ProgramCodesPassThrough) {
    ModuleCopy module(ModuleOptions().withScript(
        "TEST = {answers = {OpenSession = function() return CKR.VENDOR_DEFINED + 7, 3001 end}}"));
    CK_FUNCTION_LIST_PTR f = module.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // The script returns 3001 along with its error code. The 55 must survive, because results are
    // written back only with CKR_OK.
    CK_SESSION_HANDLE h = 55;
    EXPECT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
              CKR_VENDOR_DEFINED + 7);
    EXPECT_EQ(h, 55u);
    // The trace prints the code as a signed 32-bit number: CKR_VENDOR_DEFINED + 7 is 0x80000007,
    // or 2147483655, and less 2^32 that is -2147483641. The caller still gets the unsigned value.
    EXPECT_NE(module.trace().find(
                  "ERROR: p11_call_global_fn(\"OpenSession\", 2, 2) -- failed with rv=-2147483641"),
              std::string::npos);
}

}  // namespace
