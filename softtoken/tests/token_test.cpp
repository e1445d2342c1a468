// The software token in process: slots, sessions, the object table and its rules, the operation
// conventions, and the hostile calls that must end in error codes.

#include "DES.h"
#include "PKCS11SecretKeys.h"
#include "RSAPublicKey.h"
#include "taRSA.h"
#include "token_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace nexa;
using namespace nexa::test;
using namespace peerkit;

namespace {

// Drives SoftToken in process through its Cryptoki-style methods and compares return codes,
// handles and output bytes with fixed values, openssl or the toolkit's own engines. A typical test
// opens a session, creates objects from attribute templates, starts an operation with an Init call
// and then runs it in one call or in parts. Session and object handles are small numbers counted
// from 1 and given out again once freed, and many checks rely on their exact values. A session
// holds one such operation: a later Init replaces an unfinished one, while a refused call often
// leaves it active for the next line.
std::string text(const unsigned char* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Googletest builds this fixture anew for each test, so handles start at 1 every time. The helpers
// check with EXPECT, which does not stop the test: after a failure they return handle 0 and later
// calls fail as well. Their templates point at locals and parameters, which only have to live
// until createObject returns.
class Token : public ::testing::Test {
protected:
    // Without names for disk slots there is only slot 0, the memory token; slot 1 is already an
    // invalid slot.
    SoftToken token{{}};

    CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION,
                           CK_SLOT_ID slot = 0) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(token.openSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }

    CK_OBJECT_HANDLE data(CK_SESSION_HANDLE h, const std::string& label, bool isPrivate = false) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL priv = isPrivate ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE t[3] = {attr(CKA_CLASS, cls),
                             {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                             attr(CKA_PRIVATE, priv)};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(token.createObject(h, t, 3, &o), CKR_OK);
        return o;
    }

    // The key gets just one usage flag. A test that needs a second, such as decryption after
    // encryption, adds it with setAttributeValue.
    CK_OBJECT_HANDLE secret(CK_SESSION_HANDLE h, CK_KEY_TYPE type, const Bytes& value,
                            CK_ATTRIBUTE_TYPE usage) {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_ATTRIBUTE t[4] = {attr(CKA_CLASS, cls), attr(CKA_KEY_TYPE, type),
                             bytesAttr(CKA_VALUE, value), attr(usage, yes)};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(token.createObject(h, t, 4, &o), CKR_OK);
        return o;
    }

    // Runs a whole search and ends it, so it can be called repeatedly in one session. Room for 40
    // handles is enough for one findObjects call, because the table takes 39 objects. With n at 0
    // the template matches every object the session can see.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n) {
        EXPECT_EQ(token.findObjectsInit(h, t, n), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> found(40);
        CK_ULONG count = 0;
        EXPECT_EQ(token.findObjects(h, found.data(), found.size(), &count), CKR_OK);
        found.resize(count);
        token.findObjectsFinal(h);
        return found;
    }
};

TEST_F(Token, SlotAndTokenInformation) {
    CK_INFO info;
    ASSERT_EQ(token.getInfo(&info), CKR_OK);
    // These fields are padded with blanks to a fixed width and have no terminating zero, so the
    // text is cut by length.
    EXPECT_EQ(text(info.manufacturerID, 32), "Talmira S.p.A.                  ");
    EXPECT_EQ(text(info.libraryDescription, 32), "PKCS #11 DOZE11DuvareZo         ");
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 0);
    CK_TOKEN_INFO t;
    ASSERT_EQ(token.getTokenInfo(0, &t), CKR_OK);
    EXPECT_EQ(t.flags, 0x401u);
    EXPECT_EQ(text(t.label, 32), "Not Persistent Token            ");
    EXPECT_EQ(text(t.model, 16), "Virtual Token   ");
    EXPECT_EQ(text(t.serialNumber, 16), "0000000000000000");
    EXPECT_EQ(text(t.utcTime, 16), std::string(16, ' '));
    EXPECT_EQ(t.ulMaxSessionCount, 4u);
    EXPECT_EQ(t.ulFreePublicMemory, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(token.getTokenInfo(1, &t), CKR_SLOT_ID_INVALID);

    CK_ULONG n = 0;
    ASSERT_EQ(token.getMechanismList(0, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 40u);
    // A list one entry too short is refused as a whole. The refusal also writes the needed count
    // into n, 40 instead of 39, and the next call relies on that because n is not set again.
    std::vector<CK_MECHANISM_TYPE> list(39);
    n = 39;
    EXPECT_EQ(token.getMechanismList(0, list.data(), &n), CKR_BUFFER_TOO_SMALL);
    list.resize(40);
    ASSERT_EQ(token.getMechanismList(0, list.data(), &n), CKR_OK);
    EXPECT_EQ(list.front(), CKM_MD5);
    EXPECT_EQ(list.back(), CKM_SHA512_RSA_PKCS);
    CK_MECHANISM_INFO m;
    ASSERT_EQ(token.getMechanismInfo(0, CKM_RIPEMD160, &m), CKR_OK);
    EXPECT_EQ(m.flags, CKF_DIGEST);
    EXPECT_EQ(token.getMechanismInfo(0, CKM_SHA224, &m), CKR_MECHANISM_INVALID);
}

TEST(TokenDiskSlots, FourMoreSlotsWithoutTokensYet) {
    SoftToken token({"x01", "x02", "x03", "x04"});
    CK_ULONG n = 0;
    ASSERT_EQ(token.getSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    // Slot 0 plus one slot for each of the four names. The disk slots are counted even when the
    // caller asks for slots with a token, although getTokenInfo answers below that none is
    // present.
    EXPECT_EQ(n, 5u);
    CK_SLOT_INFO slot;
    EXPECT_EQ(token.getSlotInfo(4, &slot), CKR_OK);
    EXPECT_EQ(token.getSlotInfo(5, &slot), CKR_SLOT_ID_INVALID);
    CK_SESSION_HANDLE h = 0;
    for (CK_SLOT_ID s = 1; s <= 4; ++s) {
        CK_TOKEN_INFO t;
        EXPECT_EQ(token.getTokenInfo(s, &t), CKR_TOKEN_NOT_PRESENT);
        EXPECT_EQ(token.openSession(s, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
                  CKR_TOKEN_NOT_PRESENT);
    }
    // No entry was taken by the refused opens.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(token.openSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    // Handles are given out in order from 1, so the fourth open gives 4. Entries lost to the
    // refused opens would have raised this number or used up the four sessions a slot allows.
    EXPECT_EQ(h, 4u);
}

TEST_F(Token, SessionHandlesCountsAndStates) {
    CK_SESSION_HANDLE rw = open();
    EXPECT_EQ(rw, 1u);
    CK_SESSION_HANDLE h = 0;
    // The slot allows one read/write session at a time, so this second one is refused though three
    // entries are still free.
    EXPECT_EQ(token.openSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_COUNT);
    // The missing CKF_SERIAL_SESSION is noticed before the read/write count: a read/write session
    // is open here too, yet the answer is the one about parallel sessions.
    EXPECT_EQ(token.openSession(0, CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(open(CKF_SERIAL_SESSION), 2u);
    EXPECT_EQ(open(CKF_SERIAL_SESSION), 3u);
    EXPECT_EQ(open(CKF_SERIAL_SESSION), 4u);
    // Four sessions are open, the limit reported as ulMaxSessionCount, so even a read-only one is
    // refused.
    EXPECT_EQ(token.openSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_COUNT);
    CK_SESSION_INFO info;
    ASSERT_EQ(token.getSessionInfo(rw, &info), CKR_OK);
    // The state is that of a logged-in user although login was never called.
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    ASSERT_EQ(token.getSessionInfo(2, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    // Handle 0 counts as a closed session, while 5 lies beyond the four entries and is no handle
    // at all.
    EXPECT_EQ(token.closeSession(0), CKR_SESSION_CLOSED);
    EXPECT_EQ(token.closeSession(5), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(token.closeSession(2), CKR_OK);
    // The freed entry is used again before any higher number, so the new session gets handle 2
    // back.
    EXPECT_EQ(open(CKF_SERIAL_SESSION), 2u);
    CK_TOKEN_INFO t;
    token.getTokenInfo(0, &t);
    // Sessions 1, 3, 4 and the reopened 2, of which only the first is read/write.
    EXPECT_EQ(t.ulSessionCount, 4u);
    EXPECT_EQ(t.ulRwSessionCount, 1u);
    ASSERT_EQ(token.closeSession(rw), CKR_OK);
    token.getTokenInfo(0, &t);
    EXPECT_EQ(t.ulRwSessionCount, 0u);
    // Slot 0's user is always logged in, and stays so.
    CK_UTF8CHAR pin[] = "12345";
    EXPECT_EQ(token.login(2, CKU_USER, pin, 5), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(token.login(2, CKU_SO, pin, 5), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    // A user type that is neither CKU_USER nor CKU_SO is a bad argument, not a login conflict.
    EXPECT_EQ(token.login(2, 2, pin, 5), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.logout(2), CKR_OK);
    EXPECT_EQ(token.logout(2), CKR_OK);
    EXPECT_EQ(token.initToken(0, pin, 5, pin), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token.initPIN(2, pin, 5), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token.generateKey(2, nullptr, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
}

// Nothing is faked: no operation state, no slot events, no dual-function operations.
TEST_F(Token, UnservedFunctionsSaySo) {
    CK_SESSION_HANDLE h = open();
    CK_ULONG length = 0;
    CK_BYTE state[4];
    EXPECT_EQ(token.getOperationState(h, nullptr, &length), CKR_STATE_UNSAVEABLE);
    EXPECT_EQ(token.getOperationState(h, state, nullptr), CKR_ARGUMENTS_BAD);
    // The fourth argument is the handle of an encryption key, with 0 for none. Handle 40 is
    // outside the object table, and that is reported before the saved state itself is judged.
    EXPECT_EQ(token.setOperationState(h, state, 4, 0, 0), CKR_SAVED_STATE_INVALID);
    EXPECT_EQ(token.setOperationState(h, state, 4, 40, 0), CKR_KEY_HANDLE_INVALID);
    // 77 is a marker: the two calls that find no event must leave the caller's variable alone,
    // which is checked after them.
    CK_SLOT_ID slot = 77;
    EXPECT_EQ(token.waitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(token.waitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(slot, 77u);
    CK_BYTE part[8] = {};
    EXPECT_EQ(token.digestEncryptUpdate(h, part, 8, part, &length), CKR_FUNCTION_NOT_SUPPORTED);
    // A null input is reported before the answer that the function is not supported.
    EXPECT_EQ(token.digestEncryptUpdate(h, nullptr, 8, part, &length), CKR_ARGUMENTS_BAD);
    // Session 3 is within the table but was never opened, which gives the same answer as a closed
    // session.
    EXPECT_EQ(token.getFunctionStatus(3), CKR_SESSION_CLOSED);
    EXPECT_EQ(token.seedRandom(h, part, 8), CKR_RANDOM_SEED_NOT_SUPPORTED);
    EXPECT_EQ(token.generateRandom(h, part, 0), CKR_OK);
}

TEST_F(Token, CreationRulesAndTheTableLimit) {
    CK_SESSION_HANDLE rw = open(), ro = open(CKF_SERIAL_SESSION);
    CK_OBJECT_CLASS dataClass = CKO_DATA, pubClass = CKO_PUBLIC_KEY, secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE dsa = CKK_DSA, rc2 = CKK_RC2;
    CK_ULONG len = 8;
    CK_OBJECT_HANDLE o = 0;
    struct Case {
        const char* name;
        CK_SESSION_HANDLE session;
        std::vector<CK_ATTRIBUTE> t;
        CK_RV rv;
    };
    // The first two rows use the same template: the read-only session is refused for being
    // read-only before the token's absence is looked at. In the row named "incomplete key" the key
    // type is present but holds the number 8, which is refused as a value. The last two rows give
    // a length that does not fit the type: 4 bytes for a class, none for a flag.
    const Case cases[] = {
        {"token object on the memory token",
         rw,
         {attr(CKA_CLASS, dataClass), attr(CKA_TOKEN, yes)},
         CKR_TOKEN_NOT_PRESENT},
        {"token object in a read-only session",
         ro,
         {attr(CKA_CLASS, dataClass), attr(CKA_TOKEN, yes)},
         CKR_SESSION_READ_ONLY},
        {"no class", rw, {attr(CKA_TOKEN, no)}, CKR_TEMPLATE_INCOMPLETE},
        {"value length",
         rw,
         {attr(CKA_CLASS, dataClass), attr(CKA_VALUE_LEN, len)},
         CKR_TEMPLATE_INCONSISTENT},
        {"local", rw, {attr(CKA_CLASS, dataClass), attr(CKA_LOCAL, yes)}, CKR_ATTRIBUTE_READ_ONLY},
        {"pin flags",
         rw,
         {attr(CKA_CLASS, dataClass), attr(CKA_AUTH_PIN_FLAGS, len)},
         CKR_ATTRIBUTE_READ_ONLY},
        {"dsa",
         rw,
         {attr(CKA_CLASS, pubClass), attr(CKA_KEY_TYPE, dsa)},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"rc2",
         rw,
         {attr(CKA_CLASS, secretClass), attr(CKA_KEY_TYPE, rc2)},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"key without type", rw, {attr(CKA_CLASS, secretClass)}, CKR_TEMPLATE_INCOMPLETE},
        {"incomplete key",
         rw,
         {attr(CKA_CLASS, pubClass), attr(CKA_KEY_TYPE, len)},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"short class", rw, {{CKA_CLASS, &dataClass, 4}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"short flag",
         rw,
         {attr(CKA_CLASS, dataClass), {CKA_PRIVATE, &o, 0}},
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            token.createObject(c.session, const_cast<CK_ATTRIBUTE*>(c.t.data()), c.t.size(), &o),
            c.rv)
            << c.name;

    // Handle 1 is still free, so none of the refused creations above kept an entry in the table.
    EXPECT_EQ(data(rw, "first"), 1u);
    // Odd numbers go to the read/write session and even ones to the read-only session, which may
    // create objects too as long as they are not token objects. With "first" that makes 20 and 19,
    // together the 39 that fill the table.
    for (int i = 2; i <= 39; ++i)
        data(i % 2 ? rw : ro, "more");
    CK_ATTRIBUTE t = attr(CKA_CLASS, dataClass);
    EXPECT_EQ(token.createObject(rw, &t, 1, &o), CKR_DEVICE_MEMORY);
    // The read-only session's objects go with it.
    ASSERT_EQ(token.closeSession(ro), CKR_OK);
    // Of the 39 objects, the 19 even-numbered ones went with their session; "first" and the 19 odd
    // ones from 3 to 39 remain.
    EXPECT_EQ(find(rw, nullptr, 0).size(), 20u);
}

TEST_F(Token, HandlesAttributesAndSizes) {
    CK_SESSION_HANDLE h = open();
    CK_OBJECT_HANDLE o = data(h, "label");
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    // Handles run from 1 to 39, so 0 and 40 are out of range. Handle 2 is in range but holds no
    // object, and reading treats all three alike.
    EXPECT_EQ(token.getAttributeValue(h, 0, &label, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(token.getAttributeValue(h, 40, &label, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(token.getAttributeValue(h, 2, &label, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(token.destroyObject(h, 40), CKR_OBJECT_HANDLE_INVALID);
    // Destroying the unused handle 2 answers CKR_OK, unlike reading from it; 40, outside the
    // table, is refused by both.
    EXPECT_EQ(token.destroyObject(h, 2), CKR_OK);
    // The object's own answer comes through.
    CK_ATTRIBUTE bad[2] = {{CKA_LABEL, nullptr, 0}, {CKA_MODULUS, nullptr, 0}};
    // One unknown attribute decides the return code, but the others are still answered: the
    // label's length, 5, has been written.
    EXPECT_EQ(token.getAttributeValue(h, o, bad, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(bad[0].ulValueLen, 5u);
    CK_ULONG size = 0;
    ASSERT_EQ(token.getObjectSize(h, o, &size), CKR_OK);
    // 24 bytes: 19 beside the five of the label. The copy of a 70000-byte value in a later test
    // has the same 19 on top of its value.
    EXPECT_EQ(size, 4u + 4 + 4 + 3 + 4 + 5);
    EXPECT_EQ(token.getObjectSize(h, 2, &size), CKR_OBJECT_HANDLE_INVALID);

    // Read-only first, before anything else is looked at; then the object's own answer.
    EXPECT_EQ(token.setAttributeValue(h, 2, nullptr, 0), CKR_ATTRIBUTE_READ_ONLY);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE fixed[2] = {attr(CKA_CLASS, cls), attr(CKA_MODIFIABLE, no)};
    CK_OBJECT_HANDLE frozen = 0;
    ASSERT_EQ(token.createObject(h, fixed, 2, &frozen), CKR_OK);
    // Both objects get the same null template. The frozen one answers that it is read-only, so
    // CKA_MODIFIABLE is looked at before the arguments.
    EXPECT_EQ(token.setAttributeValue(h, frozen, nullptr, 0), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(token.setAttributeValue(h, o, nullptr, 0), CKR_ARGUMENTS_BAD);
    // The second entry of bad is CKA_MODULUS, which a data object does not have.
    EXPECT_EQ(token.setAttributeValue(h, o, bad + 1, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    // The object was made with CKA_PRIVATE off, and that is fixed at creation.
    CK_ATTRIBUTE privateAgain = attr(CKA_PRIVATE, yes);
    EXPECT_EQ(token.setAttributeValue(h, o, &privateAgain, 1), CKR_ATTRIBUTE_READ_ONLY);
}

TEST_F(Token, SearchesGoOnWhereTheyStopped) {
    CK_SESSION_HANDLE h = open();
    for (const char* l : {"a", "b", "c"})
        data(h, l);
    // A fourth object of another class, which the filter on CKO_DATA must leave out.
    secret(h, CKK_DES, Bytes(8, 1), CKA_ENCRYPT);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t = attr(CKA_CLASS, cls);
    ASSERT_EQ(token.findObjectsInit(h, &t, 1), CKR_OK);
    CK_OBJECT_HANDLE one = 0;
    CK_ULONG count = 0;
    // Room for one handle per call makes the session remember its place: three calls give objects
    // 1, 2 and 3 with no repeat.
    for (CK_OBJECT_HANDLE expected : {1u, 2u, 3u}) {
        ASSERT_EQ(token.findObjects(h, &one, 1, &count), CKR_OK);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(one, expected);
    }
    // An exhausted search is no error. The caller learns of the end from a count of 0.
    ASSERT_EQ(token.findObjects(h, &one, 1, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(token.findObjects(h, &one, 0, &count), CKR_ARGUMENTS_BAD);
}

// An object is seen only from the sessions of its own slot, whatever their login state.
TEST(TokenSlots, ObjectsStayInTheirSlot) {
    SoftToken token({"disk01", "disk02", "disk03", "disk04"});
    // Without this mark, opening a session on a disk slot answers CKR_TOKEN_NOT_PRESENT. It only
    // sets the slot's loaded flags, so no disk file has to exist.
    SoftTokenTestAccess::markLoaded(token, 1);
    CK_SESSION_HANDLE memory = 0, disk = 0;
    ASSERT_EQ(token.openSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &memory),
              CKR_OK);
    ASSERT_EQ(token.openSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &disk),
              CKR_OK);
    CK_SESSION_INFO info;
    ASSERT_EQ(token.getSessionInfo(disk, &info), CKR_OK);
    // A disk slot starts as a public session, whereas a session on slot 0 has the user's rights at
    // once.
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);

    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE des = CKK_DES;
    Bytes value(8, 0x31);
    // CKA_SENSITIVE is off so that the owning session can read the value at the end; the refusals
    // for the other session then come from the slot and not from the key's own guard.
    CK_ATTRIBUTE t[5] = {attr(CKA_CLASS, secretClass), attr(CKA_KEY_TYPE, des),
                         bytesAttr(CKA_VALUE, value), attr(CKA_ENCRYPT, yes),
                         attr(CKA_SENSITIVE, no)};
    CK_OBJECT_HANDLE key = 0, copy = 0;
    ASSERT_EQ(token.createObject(memory, t, 5, &key), CKR_OK);

    // A null template with a count of 1 is refused, while a count of 0 is taken and matches
    // everything visible.
    ASSERT_EQ(token.findObjectsInit(disk, nullptr, 1), CKR_ARGUMENTS_BAD);
    CK_OBJECT_HANDLE found[4];
    // The count starts at 9 so that the 0 checked below must have been written by the call.
    CK_ULONG count = 9;
    ASSERT_EQ(token.findObjectsInit(disk, t, 0), CKR_OK);
    ASSERT_EQ(token.findObjects(disk, found, 4, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    Bytes out(8);
    CK_ATTRIBUTE read = bytesAttr(CKA_VALUE, out);
    EXPECT_EQ(token.getAttributeValue(disk, key, &read, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(token.copyObject(disk, key, nullptr, 0, &copy), CKR_OBJECT_HANDLE_INVALID);
    // Setting answers read-only for an object the session cannot see, just as it does for an empty
    // handle. The other object calls name the handle as invalid.
    EXPECT_EQ(token.setAttributeValue(disk, key, t + 3, 1), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(token.destroyObject(disk, key), CKR_OBJECT_HANDLE_INVALID);
    CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
    EXPECT_EQ(token.encryptInit(disk, &ecb, key), CKR_KEY_HANDLE_INVALID);
    // No digest is active in this session, so the key handle is checked before the state of the
    // operation.
    EXPECT_EQ(token.digestKey(disk, key), CKR_KEY_HANDLE_INVALID);
    CK_ULONG size = 0;
    EXPECT_EQ(token.getObjectSize(disk, key, &size), CKR_OBJECT_HANDLE_INVALID);
    // The owner still reads the full value, which shows that the refused destroy and change from
    // the other slot had no effect.
    EXPECT_EQ(token.getAttributeValue(memory, key, &read, 1), CKR_OK);
    EXPECT_EQ(out, value);
}

// Copies take a record-sized buffer, pass on the template's answer and leave nothing behind when
// refused.
TEST_F(Token, CopiesOfAnySizeAndRefusedCopies) {
    CK_SESSION_HANDLE h = open();
    // 70000 is more than a 16-bit length can hold, so a copy working with such a length or a fixed
    // 64 KB buffer would lose data.
    Bytes big(70000, 0x42);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[2] = {attr(CKA_CLASS, cls), bytesAttr(CKA_VALUE, big)};
    CK_OBJECT_HANDLE o = 0, copy = 0;
    ASSERT_EQ(token.createObject(h, t, 2, &o), CKR_OK);
    ASSERT_EQ(token.copyObject(h, o, nullptr, 0, &copy), CKR_OK);
    Bytes out(big.size());
    CK_ATTRIBUTE read = bytesAttr(CKA_VALUE, out);
    ASSERT_EQ(token.getAttributeValue(h, copy, &read, 1), CKR_OK);
    EXPECT_EQ(out, big);
    CK_ULONG size = 0;
    ASSERT_EQ(token.getObjectSize(h, copy, &size), CKR_OK);
    EXPECT_EQ(size, 70000u + 19);

    // A copy keeps its source's key material: its template can neither lengthen nor cut it.
    Bytes value(20, 0x17);
    CK_OBJECT_HANDLE key = secret(h, CKK_GENERIC_SECRET, value, CKA_SIGN);
    // The real value has 20 bytes: 1048576 would make the copy read far past it, and 10 would cut
    // it to a weaker key.
    CK_ULONG tooLong = 1u << 20, shorter = 10;
    CK_ULONG before = find(h, nullptr, 0).size();
    for (CK_ULONG* length : {&tooLong, &shorter}) {
        CK_ATTRIBUTE t = attr(CKA_VALUE_LEN, *length);
        EXPECT_EQ(token.copyObject(h, key, &t, 1, &copy), CKR_ATTRIBUTE_READ_ONLY) << *length;
        // The number of visible objects is the same as before, so the refused copy did not stay in
        // the table half made.
        EXPECT_EQ(find(h, nullptr, 0).size(), before);
    }
    ASSERT_EQ(token.copyObject(h, key, nullptr, 0, &copy), CKR_OK);
    // The digest of the copy reads the twenty bytes of its source.
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    ASSERT_EQ(token.digestInit(h, &sha1), CKR_OK);
    ASSERT_EQ(token.digestKey(h, copy), CKR_OK);
    Bytes digest(20);
    CK_ULONG n = 20;
    ASSERT_EQ(token.digestFinal(h, digest.data(), &n), CKR_OK);
    SHA1 reference;
    Bytes expected(20);
    reference.digest(value.data(), value.size(), expected.data());
    EXPECT_EQ(hex(digest), hex(expected));
}

// A copy keeps the guard of the key it came from: neither its template nor a later change turns
// CKA_SENSITIVE off or CKA_EXTRACTABLE on, and its secret stays unreadable.
TEST_F(Token, CopiesKeepTheGuardOfTheirSource) {
    CK_SESSION_HANDLE h = open();
    RsaObjects rsa = makeRsaObjects(token, h);
    Bytes value(24, 0x5A);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE des3 = CKK_DES3, generic = CKK_GENERIC_SECRET;
    // Each of the two secret keys carries a single guard, one CKA_SENSITIVE and the other
    // CKA_EXTRACTABLE off, so both are seen to work alone.
    CK_ATTRIBUTE sensitiveKey[4] = {attr(CKA_CLASS, cls), attr(CKA_KEY_TYPE, des3),
                                    bytesAttr(CKA_VALUE, value), attr(CKA_SENSITIVE, yes)};
    CK_ATTRIBUTE lockedKey[4] = {attr(CKA_CLASS, cls), attr(CKA_KEY_TYPE, generic),
                                 bytesAttr(CKA_VALUE, value), attr(CKA_EXTRACTABLE, no)};
    CK_OBJECT_HANDLE des3Key = 0, genericKey = 0;
    ASSERT_EQ(token.createObject(h, sensitiveKey, 4, &des3Key), CKR_OK);
    ASSERT_EQ(token.createObject(h, lockedKey, 4, &genericKey), CKR_OK);

    struct Case {
        const char* name;
        CK_OBJECT_HANDLE key;
        CK_ATTRIBUTE_TYPE secret;
    };
    // The private key's template names neither guard, so the refusals expected for it rest on what
    // a private key gets by default.
    const Case cases[] = {
        {"private key", rsa.privateKey, CKA_PRIVATE_EXPONENT},
        {"sensitive secret key", des3Key, CKA_VALUE},
        {"unextractable secret key", genericKey, CKA_VALUE},
    };
    CK_ATTRIBUTE loosen[2] = {attr(CKA_SENSITIVE, no), attr(CKA_EXTRACTABLE, yes)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_ULONG before = find(h, nullptr, 0).size();
        CK_OBJECT_HANDLE copy = 0;
        EXPECT_EQ(token.copyObject(h, c.key, loosen, 2, &copy), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(find(h, nullptr, 0).size(), before);

        ASSERT_EQ(token.copyObject(h, c.key, nullptr, 0, &copy), CKR_OK);
        // The plain copy must refuse the same loosening afterwards, or copying first and changing
        // second would get round the check made on the copy's template.
        EXPECT_EQ(token.setAttributeValue(h, copy, loosen, 2), CKR_ATTRIBUTE_READ_ONLY);
        // 256 bytes is more than any of the three secrets needs, so a refusal cannot come from a
        // short buffer.
        Bytes out(256);
        CK_ATTRIBUTE read = bytesAttr(c.secret, out);
        EXPECT_EQ(token.getAttributeValue(h, copy, &read, 1), CKR_ATTRIBUTE_SENSITIVE);
        // The refused attribute has its length overwritten with this marker, so a caller cannot
        // take the buffer for a filled one.
        EXPECT_EQ(read.ulValueLen, CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(token.destroyObject(h, copy), CKR_OK);
    }

    // Guarding a copy of an open key does not make it a key that was always guarded.
    CK_OBJECT_HANDLE openKey = secret(h, CKK_DES3, value, CKA_ENCRYPT), copy = 0;
    // The opposite direction is allowed: a copy's template may add guards its source lacks.
    CK_ATTRIBUTE tighten[2] = {attr(CKA_SENSITIVE, yes), attr(CKA_EXTRACTABLE, no)};
    ASSERT_EQ(token.copyObject(h, openKey, tighten, 2, &copy), CKR_OK);
    // Each flag starts as the opposite of the value expected below, so an attribute the call did
    // not write would fail its check.
    CK_BBOOL flags[4] = {CK_FALSE, CK_TRUE, CK_TRUE, CK_TRUE};
    CK_ATTRIBUTE read[4] = {attr(CKA_SENSITIVE, flags[0]), attr(CKA_EXTRACTABLE, flags[1]),
                            attr(CKA_ALWAYS_SENSITIVE, flags[2]),
                            attr(CKA_NEVER_EXTRACTABLE, flags[3])};
    ASSERT_EQ(token.getAttributeValue(h, copy, read, 4), CKR_OK);
    EXPECT_EQ(flags[0], CK_TRUE);
    EXPECT_EQ(flags[1], CK_FALSE);
    // The source was readable and extractable, so the history flags stay off even though the copy
    // is now guarded.
    EXPECT_EQ(flags[2], CK_FALSE);
    EXPECT_EQ(flags[3], CK_FALSE);
}

TEST_F(Token, KeptResultsAndTheirDelivery) {
    CK_SESSION_HANDLE h = open();
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    CK_BYTE abc[] = "abc", other[] = "xyz";
    Bytes out(32);
    CK_ULONG n = 0;
    EXPECT_EQ(token.digest(h, abc, 3, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(token.digestUpdate(h, abc, 3), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(token.digestInit(h, &sha256), CKR_OK);
    // Asking for the length already computes the digest of "abc" and keeps it in the session; only
    // the delivery is still to come.
    ASSERT_EQ(token.digest(h, abc, 3, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 32u);
    n = 31;
    // The input of this call, "xyz", is ignored because a result is waiting. A buffer of 31 bytes
    // is too small, so n is set to 32 and the result is kept.
    EXPECT_EQ(token.digest(h, other, 3, out.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    ASSERT_EQ(token.digest(h, other, 3, out.data(), &n), CKR_OK);
    // This is the SHA-256 of "abc", not of the "xyz" passed with the delivering call. Handing it
    // over ends the operation, as the next call shows.
    EXPECT_EQ(hex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(token.digest(h, abc, 3, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    CK_MECHANISM ripemd128{0x230, nullptr, 0};
    EXPECT_EQ(token.digestInit(h, &ripemd128), CKR_MECHANISM_INVALID);
}

// The operation's key is the object that held the handle at Init, and a function only continues
// an operation of its own kind.
TEST_F(Token, OperationsKeepToTheirKindAndKey) {
    CK_SESSION_HANDLE h = open();
    RsaObjects rsa = makeRsaObjects(token, h);
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0}, signing{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "data";
    Bytes out(256);
    CK_ULONG n = out.size();
    ASSERT_EQ(token.digestInit(h, &sha1), CKR_OK);
    // An active operation of another kind gives CKR_MECHANISM_INVALID, not the "not initialized"
    // answer, and the three wrong calls do not get to use the digest.
    EXPECT_EQ(token.sign(h, data, 4, out.data(), &n), CKR_MECHANISM_INVALID);
    EXPECT_EQ(token.encrypt(h, data, 4, out.data(), &n), CKR_MECHANISM_INVALID);
    EXPECT_EQ(token.signFinal(h, out.data(), &n), CKR_MECHANISM_INVALID);

    ASSERT_EQ(token.signInit(h, &signing, rsa.privateKey), CKR_OK);
    EXPECT_EQ(token.digestUpdate(h, data, 4), CKR_MECHANISM_INVALID);
    EXPECT_EQ(token.decrypt(h, data, 4, out.data(), &n), CKR_MECHANISM_INVALID);
    ASSERT_EQ(token.destroyObject(h, rsa.privateKey), CKR_OK);
    // The signature was set up with a valid key, but the key is looked up again when signing and
    // is gone by then.
    EXPECT_EQ(token.sign(h, data, 4, out.data(), &n), CKR_KEY_HANDLE_INVALID);
    // Another object under the same handle is not the key either.
    RsaObjects again = makeRsaObjects(token, h);
    // The new public key is created first and takes the lowest free handle, which is the one the
    // destroyed private key had. The next call therefore tests a handle that is valid again but
    // names another object.
    ASSERT_EQ(again.publicKey, rsa.privateKey);
    EXPECT_EQ(token.sign(h, data, 4, out.data(), &n), CKR_KEY_HANDLE_INVALID);

    CK_MECHANISM verifying{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // The public key has the verify flag but not the sign flag, so it is refused at Init although
    // the mechanism fits.
    EXPECT_EQ(token.signInit(h, &verifying, again.publicKey), CKR_KEY_FUNCTION_NOT_PERMITTED);
    ASSERT_EQ(token.signInit(h, &signing, again.privateKey), CKR_OK);
    n = 0;
    // A null output gives the signature length, 128 bytes for the 1024-bit key, and leaves it in n
    // as the buffer size for the real call.
    ASSERT_EQ(token.sign(h, data, 4, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 128u);
    ASSERT_EQ(token.sign(h, data, 4, out.data(), &n), CKR_OK);
    ASSERT_EQ(token.verifyInit(h, &verifying, again.publicKey), CKR_OK);
    EXPECT_EQ(token.verify(h, data, 4, out.data(), n), CKR_OK);
    // The comparison ended the operation, so the same arguments need a new verifyInit.
    EXPECT_EQ(token.verify(h, data, 4, out.data(), n), CKR_OPERATION_NOT_INITIALIZED);
    CK_MECHANISM hmac{CKM_SHA_1_HMAC, nullptr, 0};
    // The DES key is allowed to sign, so what the HMAC mechanism refuses can only be its type.
    CK_OBJECT_HANDLE des = secret(h, CKK_DES, Bytes(8, 1), CKA_SIGN);
    EXPECT_EQ(token.signInit(h, &hmac, des), CKR_KEY_TYPE_INCONSISTENT);
    CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(token.signInit(h, &raw, again.privateKey), CKR_OK);
    // Plain CKM_RSA_PKCS signs in one call only; its data cannot be handed over in parts.
    EXPECT_EQ(token.signUpdate(h, data, 4), CKR_MECHANISM_INVALID);
}

TEST_F(Token, CipherChecksInTheirOrder) {
    CK_SESSION_HANDLE h = open();
    CK_OBJECT_HANDLE des = secret(h, CKK_DES, Bytes(8, 1), CKA_ENCRYPT);
    CK_OBJECT_HANDLE des2 = secret(h, CKK_DES2, Bytes(16, 2), CKA_ENCRYPT);
    CK_OBJECT_HANDLE noEncrypt = secret(h, CKK_DES, Bytes(8, 1), CKA_DECRYPT);
    unsigned char iv[8] = {};
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        CK_ULONG parameterLength;
        CK_RV rv;
    };
    // The rows fix which error wins when several apply. The handle comes first, then the usage
    // flag. Single DES then looks at the key type before the parameter: a DES2 key with a 7-byte
    // IV is a type error. Triple DES does the reverse: a DES key with 7 bytes is a parameter
    // error, and only with 8 does its type count. The last two rows show that a 16-byte DES2 key
    // serves the triple DES mechanisms.
    const Case cases[] = {
        {CKM_DES_ECB, 0, 0, CKR_KEY_HANDLE_INVALID},
        {CKM_DES_ECB, 40, 0, CKR_KEY_HANDLE_INVALID},
        {CKM_DES_ECB, noEncrypt, 0, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {CKM_DES_ECB, des2, 0, CKR_KEY_TYPE_INCONSISTENT},
        {CKM_DES_CBC, des2, 7, CKR_KEY_TYPE_INCONSISTENT},
        {CKM_DES_CBC, des, 7, CKR_MECHANISM_PARAM_INVALID},
        {CKM_DES3_CBC, des, 7, CKR_MECHANISM_PARAM_INVALID},
        {CKM_DES3_CBC, des, 8, CKR_KEY_TYPE_INCONSISTENT},
        {CKM_RC2_ECB, des, 8, CKR_KEY_TYPE_INCONSISTENT},
        {CKM_RSA_PKCS, des, 0, CKR_KEY_TYPE_INCONSISTENT},
        {CKM_AES_ECB, des, 0, CKR_MECHANISM_INVALID},
        {CKM_DES3_ECB, des2, 0, CKR_OK},
        {CKM_DES3_CBC_PAD, des2, 8, CKR_OK},
    };
    for (const Case& c : cases) {
        CK_MECHANISM m{c.mechanism, c.parameterLength ? iv : nullptr, c.parameterLength};
        EXPECT_EQ(token.encryptInit(h, &m, c.key), c.rv) << std::hex << c.mechanism << " " << c.key;
    }
    CK_MECHANISM cbc{CKM_DES_CBC, iv, 8}, pad{CKM_DES_CBC_PAD, iv, 8};
    CK_BYTE twelve[12] = {};
    Bytes out(32);
    CK_ULONG n = out.size();
    ASSERT_EQ(token.encryptInit(h, &cbc, des), CKR_OK);
    // 12 bytes are one and a half blocks, and CBC without padding has no way to fill the second.
    EXPECT_EQ(token.encrypt(h, twelve, 12, out.data(), &n), CKR_DATA_LEN_RANGE);
    ASSERT_EQ(token.encryptInit(h, &pad, des), CKR_OK);
    // The padded mechanism has no multi-part form here, so Final is refused, but the operation
    // stays active and the encrypt call below uses it without a new Init.
    EXPECT_EQ(token.encryptFinal(h, out.data(), &n), CKR_MECHANISM_INVALID);
    ASSERT_EQ(token.encrypt(h, twelve, 8, out.data(), &n), CKR_OK);
    // Eight bytes already fill a block, so the padding is a whole block of its own: 8 + 8 = 16.
    // Empty input likewise becomes one block of 8 further down.
    EXPECT_EQ(n, 16u);
    ASSERT_EQ(token.encryptInit(h, &pad, des), CKR_OK);
    n = out.size();
    ASSERT_EQ(token.encrypt(h, twelve, 0, out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 8u);
}

// Parts in CBC continue the chain: they give what one call over all of them gives.
TEST_F(Token, MultiPartChainingEqualsOneCall) {
    CK_SESSION_HANDLE h = open();
    Bytes key = fromHex("0123456789abcdeffedcba987654321089abcdef01234567");
    CK_OBJECT_HANDLE des3 = secret(h, CKK_DES3, key, CKA_ENCRYPT);
    // The helper gave the key only CKA_ENCRYPT; decryption has to be allowed before decryptInit
    // would take it.
    CK_ATTRIBUTE decrypt = attr(CKA_DECRYPT, yes);
    ASSERT_EQ(token.setAttributeValue(h, des3, &decrypt, 1), CKR_OK);
    unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes plain(64);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(i * 7);
    for (CK_MECHANISM_TYPE type : {CKM_DES3_CBC, CKM_DES3_ECB}) {
        CK_MECHANISM m{type, type == CKM_DES3_CBC ? iv : nullptr, type == CKM_DES3_CBC ? 8ul : 0ul};
        Bytes whole(64), parts;
        CK_ULONG n = whole.size();
        ASSERT_EQ(token.encryptInit(h, &m, des3), CKR_OK);
        ASSERT_EQ(token.encrypt(h, plain.data(), 64, whole.data(), &n), CKR_OK);
        ASSERT_EQ(token.encryptInit(h, &m, des3), CKR_OK);
        for (size_t at : {0u, 8u, 32u}) {
            // Parts of 8, 24 and 32 bytes at offsets 0, 8 and 32 make up the 64. They differ in
            // size so that the chain is carried over one block as well as several.
            size_t length = at == 32 ? 32 : at == 8 ? 24 : 8;
            Bytes out(length);
            n = 0;
            // The length query passes the real part but must neither encrypt it nor move the chain
            // on, since the same part follows again with a buffer.
            ASSERT_EQ(token.encryptUpdate(h, plain.data() + at, length, nullptr, &n), CKR_OK);
            ASSERT_EQ(token.encryptUpdate(h, plain.data() + at, length, out.data(), &n), CKR_OK);
            parts.insert(parts.end(), out.begin(), out.end());
        }
        // All parts were whole blocks and have been delivered, so Final has nothing left and gives
        // a length of 0.
        ASSERT_EQ(token.encryptFinal(h, nullptr, &n), CKR_OK);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(hex(parts), hex(whole));
        Bytes back;
        ASSERT_EQ(token.decryptInit(h, &m, des3), CKR_OK);
        // Decryption cuts the text every 16 bytes, at other places than encryption did, so the
        // result may not depend on where the parts end.
        for (size_t at = 0; at < 64; at += 16) {
            Bytes out(16);
            n = 16;
            ASSERT_EQ(token.decryptUpdate(h, whole.data() + at, 16, out.data(), &n), CKR_OK);
            back.insert(back.end(), out.begin(), out.end());
        }
        EXPECT_EQ(back, plain);
    }
}

// Padding is accepted only when all of its 1 to 8 bytes hold its length.
TEST_F(Token, PaddingIsCheckedWhole) {
    CK_SESSION_HANDLE h = open();
    Bytes key(8, 0x5e);
    CK_OBJECT_HANDLE des = secret(h, CKK_DES, key, CKA_ENCRYPT);
    CK_ATTRIBUTE decrypt = attr(CKA_DECRYPT, yes);
    ASSERT_EQ(token.setAttributeValue(h, des, &decrypt, 1), CKR_OK);
    unsigned char iv[8] = {};
    // Both mechanisms share key and IV. A block encrypted without padding and then decrypted with
    // it lets the test choose the padding bytes freely.
    CK_MECHANISM cbc{CKM_DES_CBC, iv, 8}, pad{CKM_DES_CBC_PAD, iv, 8};
    struct Case {
        const char* lastBlock;
        CK_RV rv;
        size_t length;
    };
    // The last byte gives the padding length. 03 with three equal bytes leaves 8 - 3 = 5 bytes of
    // data. In the second row the third byte from the end is 04, so the run is not uniform. 00 and
    // 09 lie outside 1 to 8, and eight bytes of 08 are a full padding block with no data.
    const Case cases[] = {
        {"4142434445030303", CKR_OK, 5},
        {"4142434445040303", CKR_FUNCTION_FAILED, 0},
        {"4142434445464700", CKR_FUNCTION_FAILED, 0},
        {"4142434445464709", CKR_FUNCTION_FAILED, 0},
        {"0808080808080808", CKR_OK, 0},
    };
    for (const Case& c : cases) {
        Bytes plain = fromHex(c.lastBlock), cipher(8), out(8);
        CK_ULONG n = 8;
        ASSERT_EQ(token.encryptInit(h, &cbc, des), CKR_OK);
        ASSERT_EQ(token.encrypt(h, plain.data(), 8, cipher.data(), &n), CKR_OK);
        ASSERT_EQ(token.decryptInit(h, &pad, des), CKR_OK);
        n = 8;
        EXPECT_EQ(token.decrypt(h, cipher.data(), 8, out.data(), &n), c.rv) << c.lastBlock;
        if (c.rv == CKR_OK) {
            EXPECT_EQ(n, c.length);
        }
    }
}

// Raw and ISO 9796 verification compare the whole recovered block.
TEST_F(Token, RawAndIso9796VerificationCompareWholeBlocks) {
    CK_SESSION_HANDLE h = open();
    RsaObjects rsa = makeRsaObjects(token, h);
    taRSA engine;
    // Applies the private key outside the token to a block of the test's choice. This gives
    // signatures that are correct RSA results over blocks the token itself would not build.
    auto raw = [&](const Bytes& block) {
        unsigned long n = block.size();
        std::unique_ptr<unsigned char[]> s(
            engine.privateOperation(block.data(), &n, rsa.key.get()));
        return Bytes(s.get(), s.get() + n);
    };
    CK_MECHANISM x509{CKM_RSA_X_509, nullptr, 0}, iso{CKM_RSA_9796, nullptr, 0};
    Bytes block(128, 0);
    // The first 100 bytes stay zero and the last 28 hold their own index, so the block is below
    // the modulus and a missing byte at the end shows.
    for (size_t i = 100; i < 128; ++i)
        block[i] = static_cast<unsigned char>(i);
    Bytes signature = raw(block);
    Bytes tail(block.begin() + 100, block.end()), prefix(block.begin() + 100, block.end() - 1);
    ASSERT_EQ(token.verifyInit(h, &x509, rsa.publicKey), CKR_OK);
    // Empty data is refused before any comparison and the verification stays active, so the next
    // call needs no Init. That one does compare, and its failure ends the operation.
    EXPECT_EQ(token.verify(h, nullptr, 0, signature.data(), 128), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(token.verify(h, prefix.data(), prefix.size(), signature.data(), 128),
              CKR_SIGNATURE_INVALID);
    ASSERT_EQ(token.verifyInit(h, &x509, rsa.publicKey), CKR_OK);
    // The 28-byte tail is accepted without the 100 zero bytes before it, as leading zeros do not
    // change the integer. The prefix above, which lacks the last byte, must fail.
    EXPECT_EQ(token.verify(h, tail.data(), tail.size(), signature.data(), 128), CKR_OK);

    Bytes message = {'m', 'e', 's', 's', 'a', 'g', 'e'};
    ASSERT_EQ(token.signInit(h, &iso, rsa.privateKey), CKR_OK);
    Bytes made(128);
    CK_ULONG n = made.size();
    ASSERT_EQ(token.sign(h, message.data(), message.size(), made.data(), &n), CKR_OK);
    unsigned long m = 128;
    std::unique_ptr<RSAPublicKey> pub(rsa.key->getPublicKey());
    // Opening the token's signature with the public key shows the block it built, which the
    // forgeries below start from.
    std::unique_ptr<unsigned char[]> opened(engine.publicOperation(made.data(), &m, pub.get()));
    Bytes built(opened.get(), opened.get() + m);
    EXPECT_EQ(hex(built).substr(0, 4), "4000");
    // The message sits near the end of the block: 128 - 22 - 7 = 99 holds the 01 marker, 100 to
    // 106 the message, the next 20 bytes the hash, and 127 the final BC.
    EXPECT_EQ(built[128 - 22 - message.size()], 0x01);
    EXPECT_EQ(built.back(), 0xBC);
    // The same block with other leading bytes carries the same message and hash.
    for (size_t at : {size_t{0}, size_t{5}}) {
        Bytes altered = built;
        // Turns the leading 40 into 42, or the zero at index 5 into 02. Message and hash are
        // untouched, so a check of those two alone would accept the block.
        altered[at] ^= 0x02;
        Bytes forged = raw(altered);
        ASSERT_EQ(token.verifyInit(h, &iso, rsa.publicKey), CKR_OK);
        EXPECT_EQ(token.verify(h, message.data(), message.size(), forged.data(), 128),
                  CKR_SIGNATURE_INVALID)
            << at;
        // Recovery has to reject the altered block as well, because its caller has no message of
        // its own to compare with.
        ASSERT_EQ(token.verifyRecoverInit(h, &iso, rsa.publicKey), CKR_OK);
        Bytes back(128);
        n = 128;
        EXPECT_EQ(token.verifyRecover(h, forged.data(), 128, back.data(), &n),
                  CKR_SIGNATURE_INVALID)
            << at;
    }
    ASSERT_EQ(token.verifyRecoverInit(h, &iso, rsa.publicKey), CKR_OK);
    Bytes back(128);
    n = 128;
    ASSERT_EQ(token.verifyRecover(h, made.data(), 128, back.data(), &n), CKR_OK);
    // The recovered length is that of the message alone, without the marker, the hash or the
    // filling.
    back.resize(n);
    EXPECT_EQ(back, message);
    // 65 bytes is one more than half of the 128-byte block and is refused, although the message
    // would still fit beside the 22 other bytes.
    Bytes long65(65, 1);
    ASSERT_EQ(token.signInit(h, &iso, rsa.privateKey), CKR_OK);
    n = 128;
    EXPECT_EQ(token.sign(h, long65.data(), 65, made.data(), &n), CKR_DATA_LEN_RANGE);
}

// A verification refused before its comparison stays active.
TEST_F(Token, RefusalsBeforeTheComparisonKeepTheVerification) {
    CK_SESSION_HANDLE h = open();
    RsaObjects rsa = makeRsaObjects(token, h);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    Bytes data(20, 0x33), signature(128);
    CK_ULONG n = 128;
    ASSERT_EQ(token.signInit(h, &pkcs, rsa.privateKey), CKR_OK);
    ASSERT_EQ(token.sign(h, data.data(), 20, signature.data(), &n), CKR_OK);
    ASSERT_EQ(token.verifyInit(h, &pkcs, rsa.publicKey), CKR_OK);
    // A signature of 127 bytes cannot belong to a 128-byte modulus. The length is checked first,
    // so the operation survives for the next two calls.
    EXPECT_EQ(token.verify(h, data.data(), 20, signature.data(), 127), CKR_SIGNATURE_LEN_RANGE);
    Bytes big(118, 1);
    // PKCS#1 v1.5 padding takes at least 11 bytes, which leaves 128 - 11 = 117 for the data; 118
    // is one too many.
    EXPECT_EQ(token.verify(h, big.data(), 118, signature.data(), 128), CKR_DATA_LEN_RANGE);
    // Here the lengths are right and the data is compared. The mismatch ends the operation, which
    // is why a new verifyInit follows.
    EXPECT_EQ(token.verify(h, data.data(), 19, signature.data(), 128), CKR_SIGNATURE_INVALID);
    ASSERT_EQ(token.verifyInit(h, &pkcs, rsa.publicKey), CKR_OK);
    EXPECT_EQ(token.verify(h, data.data(), 20, signature.data(), 128), CKR_OK);

    CK_MECHANISM encrypting{CKM_RSA_PKCS, nullptr, 0};
    Bytes m117(117, 5), m118(118, 5), c(128);
    ASSERT_EQ(token.encryptInit(h, &encrypting, rsa.publicKey), CKR_OK);
    // Encryption and decryption keep to the same rule: 118 bytes of data, or a ciphertext of 127
    // bytes, are refused on length and the operation goes on with the correct input.
    EXPECT_EQ(token.encrypt(h, m118.data(), 118, c.data(), &n), CKR_DATA_LEN_RANGE);
    n = 128;
    ASSERT_EQ(token.encrypt(h, m117.data(), 117, c.data(), &n), CKR_OK);
    ASSERT_EQ(token.decryptInit(h, &encrypting, rsa.privateKey), CKR_OK);
    EXPECT_EQ(token.decrypt(h, c.data(), 127, m118.data(), &n), CKR_DATA_LEN_RANGE);
    n = 128;
    ASSERT_EQ(token.decrypt(h, c.data(), 128, m118.data(), &n), CKR_OK);
    m118.resize(n);
    EXPECT_EQ(m118, m117);
}

// An RC2 key the token keeps (CKK_RC2 cannot be created from a template) encrypts and MACs.
TEST_F(Token, Rc2KeysAdoptedByTheToken) {
    CK_SESSION_HANDLE h = open();
    Bytes value = fromHex("00112233445566778899aabbccddeeff");
    // The key object is filled directly through setAttribute and then handed over. The move gives
    // the token ownership, so from here on the test reaches the key only by its handle.
    auto key = std::make_unique<PKCS11RC2SecretKey>();
    CK_ATTRIBUTE t[3] = {bytesAttr(CKA_VALUE, value), attr(CKA_ENCRYPT, yes), attr(CKA_SIGN, yes)};
    ASSERT_EQ(key->setAttribute(t, 3), CKR_OK);
    CK_OBJECT_HANDLE rc2 = 0;
    ASSERT_EQ(token.adoptObject(h, std::move(key), &rc2), CKR_OK);
    // The mechanism parameter starts with the effective key bits as a CK_ULONG in the first 8
    // bytes, and the IV, where there is one, takes the 8 after them. memcpy writes the number
    // without caring about the alignment of the byte array.
    unsigned char parameter[16] = {};
    CK_ULONG bits = 128;
    std::memcpy(parameter, &bits, sizeof bits);
    Bytes plain(16, 0x61), cipher(16);
    CK_ULONG n = 16;
    // ECB has no IV, so a length of 8 passes only the effective bits.
    CK_MECHANISM ecb{CKM_RC2_ECB, parameter, 8};
    ASSERT_EQ(token.encryptInit(h, &ecb, rc2), CKR_OK);
    ASSERT_EQ(token.encrypt(h, plain.data(), 16, cipher.data(), &n), CKR_OK);
    EXPECT_EQ(hex(cipher), hex(opensslEnc({"-rc2-ecb", "-K", hex(value)}, plain)));
    // CBC with its IV after the effective bits, padded and not.
    Bytes iv = fromHex("0001020304050607");
    std::memcpy(parameter + 8, iv.data(), 8);
    Bytes thirteen(13, 0x63);
    for (CK_MECHANISM_TYPE type : {CKM_RC2_CBC, CKM_RC2_CBC_PAD}) {
        CK_MECHANISM cbc{type, parameter, 16};
        const Bytes& input = type == CKM_RC2_CBC ? plain : thirteen;
        // For the padded mechanism openssl gets input that was padded by hand: 13 bytes and three
        // bytes of value 3 make 16. Both mechanisms can then be compared with the same openssl
        // command.
        Bytes padded = input, out(24);
        if (type == CKM_RC2_CBC_PAD)
            padded.resize(16, 3);
        n = out.size();
        ASSERT_EQ(token.encryptInit(h, &cbc, rc2), CKR_OK);
        ASSERT_EQ(token.encrypt(h, const_cast<unsigned char*>(input.data()), input.size(),
                                out.data(), &n),
                  CKR_OK);
        out.resize(n);
        EXPECT_EQ(hex(out), hex(opensslEnc({"-rc2-cbc", "-K", hex(value), "-iv", hex(iv)}, padded)))
            << type;
    }
    // The MAC takes only the effective bits and chains from a zero IV, as the openssl command it
    // is compared with shows.
    CK_MECHANISM mac{CKM_RC2_MAC, parameter, 8};
    ASSERT_EQ(token.signInit(h, &mac, rc2), CKR_OK);
    Bytes tag(4);
    n = 4;
    Bytes odd(13, 0x62);
    ASSERT_EQ(token.sign(h, odd.data(), 13, tag.data(), &n), CKR_OK);
    Bytes padded = odd;
    // The MAC fills its last block with zeros, unlike the counted padding of the cipher: 13 bytes
    // become 16 with three zero bytes.
    padded.resize(16, 0);
    Bytes chained = opensslEnc({"-rc2-cbc", "-K", hex(value), "-iv", "0000000000000000"}, padded);
    // The tag is the first half of the last CBC block. Sixteen hex digits skip the first block,
    // and the next eight are the 4 bytes of the tag.
    EXPECT_EQ(hex(tag), hex(chained).substr(16, 8));
    // 0 and 1025 lie just outside the 1 to 1024 effective bits RC2 accepts. Both are refused at
    // Init, once for the MAC and once for the cipher, before any data is given.
    bits = 0;
    std::memcpy(parameter, &bits, sizeof bits);
    EXPECT_EQ(token.signInit(h, &mac, rc2), CKR_MECHANISM_PARAM_INVALID);
    bits = 1025;
    std::memcpy(parameter, &bits, sizeof bits);
    EXPECT_EQ(token.encryptInit(h, &ecb, rc2), CKR_MECHANISM_PARAM_INVALID);
}

}  // namespace
