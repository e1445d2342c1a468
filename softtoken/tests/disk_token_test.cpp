// Disk tokens in process: the file the token writes, judged byte by byte and by openssl with keys
// from the SHA-1 model; PINs and their limits; initialising again; tokens of two slots in turn;
// loading into free entries; damaged files; files that cannot take a write; links. A new
// SoftToken over the same files stands for a new process.

#include "PKCS11Data.h"
#include "testing/peerkit/peerkit.h"
#include "token_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

using namespace nexa;
using namespace nexa::test;
using namespace peerkit;

namespace {

constexpr size_t block = 4096;

// The salt of a token's PIN keys and master key: serial byte i plus i.
Bytes saltOf(const std::string& file) {
    Bytes salt;
    for (size_t i = 0; i < 8; ++i)
        salt.push_back(static_cast<unsigned char>(file[80 + i] + i));
    return salt;
}

// `openssl enc -des-cbc` under the key the model draws from a PIN and the file's serial.
Bytes openUnderPin(const std::string& pin, const std::string& file, size_t at, size_t length) {
    auto model = peerkit::run({"/usr/bin/python3", NEXA_SOURCE_DIR "/softtoken/tests/sha1_model.py",
                               "derive", hex(pin), hex(saltOf(file))});
    EXPECT_EQ(model.status, 0);
    const std::string& keyIv = model.output;
    std::string key = keyIv.substr(0, 16), iv = keyIv.substr(17, 16);
    Bytes sealed(file.begin() + at, file.begin() + at + length);
    return opensslEnc({"-des-cbc", "-d", "-K", key, "-iv", iv}, sealed);
}

Bytes bytesOf(const std::string& s, size_t at, size_t length) {
    return Bytes(s.begin() + at, s.begin() + at + length);
}

uint16_t be16At(const std::string& file, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(file[at]) << 8 |
                                 static_cast<unsigned char>(file[at + 1]));
}

// The length field of directory entry i.
uint16_t entryLength(const std::string& file, size_t i) {
    return be16At(file, 188 + 40 * i + 32);
}

std::string withByte(std::string file, size_t at, unsigned char value) {
    file[at] = static_cast<char>(value);
    return file;
}

class DiskToken : public ::testing::Test {
protected:
    peerkit::TempDir dir;
    std::string prefix = (dir / "tok").string();
    std::unique_ptr<SoftToken> token = fresh();

    std::unique_ptr<SoftToken> fresh() const {
        return std::make_unique<SoftToken>(
            std::vector<std::string>{prefix + "01", prefix + "02", prefix + "03", prefix + "04"});
    }
    std::string path(CK_SLOT_ID slot) const { return prefix + "0" + std::to_string(slot); }
    std::string file(CK_SLOT_ID slot) const { return peerkit::readFile<std::string>(path(slot)); }
    void rewrite(CK_SLOT_ID slot, const std::string& bytes) const {
        peerkit::writeFile(path(slot), bytes);
    }

    static CK_UTF8CHAR_PTR utf8(const std::string& s) {
        return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
    }
    CK_RV init(CK_SLOT_ID slot, const std::string& soPin, const std::string& label = "Disk") {
        return token->initToken(slot, utf8(soPin), soPin.size(), utf8(label + '\0'));
    }
    CK_SESSION_HANDLE open(CK_SLOT_ID slot, bool rw = true) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(token->openSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr,
                                     nullptr, &h),
                  CKR_OK);
        return h;
    }
    CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const std::string& pin) {
        return token->login(h, type, utf8(pin), pin.size());
    }
    // A token with both PINs set and no session left open.
    void prepare(CK_SLOT_ID slot, const std::string& soPin, const std::string& userPin) {
        ASSERT_EQ(init(slot, soPin), CKR_OK);
        CK_SESSION_HANDLE h = open(slot);
        ASSERT_EQ(login(h, CKU_SO, soPin), CKR_OK);
        ASSERT_EQ(token->initPIN(h, utf8(userPin), userPin.size()), CKR_OK);
        ASSERT_EQ(token->closeSession(h), CKR_OK);
    }
    // Slot 1 with both PINs set and a public and a private data object stored; the user's
    // session.
    CK_SESSION_HANDLE withTwoObjects() {
        prepare(1, "12345678", "11111");
        CK_SESSION_HANDLE h = open(1);
        EXPECT_EQ(login(h, CKU_USER, "11111"), CKR_OK);
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(storeData(h, "public", false, &o), CKR_OK);
        EXPECT_EQ(storeData(h, "private", true, &o), CKR_OK);
        return h;
    }
    CK_RV storeData(CK_SESSION_HANDLE h, const std::string& label, bool isPrivate,
                    CK_OBJECT_HANDLE* o, const Bytes& value = Bytes(20, 0x5A)) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL priv = isPrivate ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE t[5] = {attr(CKA_CLASS, cls),
                             attr(CKA_TOKEN, yes),
                             attr(CKA_PRIVATE, priv),
                             {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                             bytesAttr(CKA_VALUE, value)};
        return token->createObject(h, t, 5, o);
    }
    std::vector<CK_OBJECT_HANDLE> findAll(CK_SESSION_HANDLE h) {
        EXPECT_EQ(token->findObjectsInit(h, nullptr, 0), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> found(40);
        CK_ULONG count = 0;
        EXPECT_EQ(token->findObjects(h, found.data(), found.size(), &count), CKR_OK);
        found.resize(count);
        token->findObjectsFinal(h);
        return found;
    }
    std::string labelOf(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
        char label[64] = {};
        CK_ATTRIBUTE t{CKA_LABEL, label, sizeof label};
        EXPECT_EQ(token->getAttributeValue(h, o, &t, 1), CKR_OK);
        return t.ulValueLen == CK_UNAVAILABLE_INFORMATION ? "?" : std::string(label, t.ulValueLen);
    }
    std::vector<std::string> labels(CK_SESSION_HANDLE h) {
        std::vector<std::string> out;
        for (CK_OBJECT_HANDLE o : findAll(h))
            out.push_back(labelOf(h, o));
        return out;
    }
    CK_FLAGS flags(CK_SLOT_ID slot) {
        CK_TOKEN_INFO info;
        EXPECT_EQ(token->getTokenInfo(slot, &info), CKR_OK);
        return info.flags;
    }
};

using Labels = std::vector<std::string>;

// Both PIN blocks and a private object's block, opened by openssl with keys from outside our code.
TEST_F(DiskToken, BlocksOpenWithOpenssl) {
    ASSERT_EQ(init(1, "12345678", "Disk One"), CKR_OK);
    std::string f = file(1);
    ASSERT_EQ(f.size(), block);
    struct stat st;
    ASSERT_EQ(stat(path(1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    Bytes pad8(8, 8);
    Bytes check = openUnderPin("12345678", f, 106, 24);
    EXPECT_EQ(hex(check), hex(std::string("Talmira S.p.A.  ")) + hex(pad8));
    EXPECT_EQ(f.substr(130, 38), std::string(38, ' '));

    CK_SESSION_HANDLE h = open(1);
    ASSERT_EQ(login(h, CKU_SO, "12345678"), CKR_OK);
    ASSERT_EQ(token->initPIN(h, utf8("54321"), 5), CKR_OK);
    ASSERT_EQ(token->logout(h), CKR_OK);
    ASSERT_EQ(login(h, CKU_USER, "54321"), CKR_OK);
    Bytes value = {'p', 'r', 'i', 'v', 'a', 't', 'e'};
    CK_OBJECT_HANDLE o = 0;
    ASSERT_EQ(storeData(h, "mine", true, &o, value), CKR_OK);
    f = file(1);
    Bytes master = openUnderPin("54321", f, 130, 32);
    ASSERT_EQ(master.size(), 32u);
    EXPECT_EQ(hex(bytesOf(std::string(master.begin(), master.end()), 24, 8)), hex(pad8));

    // The record as the object model writes it, from the same template.
    PKCS11Data expected;
    CK_ATTRIBUTE t[4] = {attr(CKA_TOKEN, yes),
                         attr(CKA_PRIVATE, yes),
                         {CKA_LABEL, const_cast<char*>("mine"), 4},
                         bytesAttr(CKA_VALUE, value)};
    ASSERT_EQ(expected.setAttribute(t, 4), CKR_OK);
    SecretBytes record = serializeRecord(expected);
    ASSERT_EQ(entryLength(f, 1), record.size());
    Bytes sealed = bytesOf(f, block, record.size());
    EXPECT_NE(hex(sealed), hex(record));
    // Mode 10 is three CFB-8 passes from the salt: undone as decrypt K3, encrypt K2, decrypt K1.
    std::string salt = hex(saltOf(f));
    auto k = [&](int i) { return hex(Bytes(master.begin() + 8 * i, master.begin() + 8 * i + 8)); };
    Bytes plain = opensslEnc({"-des-cfb8", "-d", "-K", k(2), "-iv", salt}, sealed);
    plain = opensslEnc({"-des-cfb8", "-K", k(1), "-iv", salt}, plain);
    plain = opensslEnc({"-des-cfb8", "-d", "-K", k(0), "-iv", salt}, plain);
    EXPECT_EQ(hex(plain), hex(record));
    // The rest of the block is zero.
    EXPECT_EQ(f.substr(block + record.size(), block - record.size()),
              std::string(block - record.size(), '\0'));
}

// PIN lengths: the token's limits at initialisation, at most 12 bytes for a PIN that is checked;
// a refused length counts nothing.
TEST_F(DiskToken, PinLengths) {
    for (const std::string pin : {"1234", "123456789"})
        EXPECT_EQ(init(1, pin), CKR_PIN_LEN_RANGE) << pin;
    EXPECT_EQ(token->initToken(1,
                               utf8(std::string("123\0"
                                                "5678",
                                                8)),
                               8, utf8("x")),
              CKR_ARGUMENTS_BAD);
    EXPECT_FALSE(std::filesystem::exists(path(1)));
    prepare(1, "12345678", "11111");
    std::string before = file(1);
    CK_SESSION_HANDLE h = open(1);
    EXPECT_EQ(login(h, CKU_USER, "1111111111111"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(login(h, CKU_SO, "1234567812345"), CKR_PIN_LEN_RANGE);
    // Twelve bytes are judged, and wrong.
    EXPECT_EQ(login(h, CKU_USER, "111111111111"), CKR_PIN_INCORRECT);
    EXPECT_EQ(file(1)[105], 1);
    ASSERT_EQ(login(h, CKU_USER, "11111"), CKR_OK);
    EXPECT_EQ(token->setPIN(h, utf8("1111111111111"), 13, utf8("22222"), 5), CKR_PIN_LEN_RANGE);
    for (const std::string pin : {"2222", "222222222"})
        EXPECT_EQ(token->setPIN(h, utf8("11111"), 5, utf8(pin), pin.size()), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(file(1)[105], 0);
    EXPECT_EQ(token->setPIN(h, utf8("11111"), 5, utf8("22222"), 5), CKR_OK);
    EXPECT_NE(file(1), before);
}

// A right PIN whose record cannot be written logs nobody in.
TEST_F(DiskToken, AFailedWriteLeavesNobodyLoggedIn) {
    prepare(1, "12345678", "11111");
    CK_SESSION_HANDLE h = open(1);
    CK_TOKEN_INFO info;
    ASSERT_EQ(token->getTokenInfo(1, &info), CKR_OK);
    std::filesystem::remove(path(1));
    EXPECT_EQ(login(h, CKU_USER, "11111"), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_INFO session;
    ASSERT_EQ(token->getSessionInfo(h, &session), CKR_OK);
    EXPECT_EQ(session.state, CKS_RW_PUBLIC_SESSION);
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(storeData(h, "private", true, &o), CKR_USER_NOT_LOGGED_IN);
}

// Initialising an initialised token takes its security officer's PIN; then nothing of the old
// token stays: no object, counter, flag or byte beyond the header.
TEST_F(DiskToken, InitialisingAgain) {
    CK_SESSION_HANDLE h = withTwoObjects();
    ASSERT_EQ(token->logout(h), CKR_OK);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(login(h, CKU_USER, "99999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(h, CKU_USER, "11111"), CKR_PIN_LOCKED);
    // A new user PIN does not unlock.
    ASSERT_EQ(login(h, CKU_SO, "12345678"), CKR_OK);
    ASSERT_EQ(token->initPIN(h, utf8("11111"), 5), CKR_OK);
    ASSERT_EQ(token->logout(h), CKR_OK);
    EXPECT_EQ(login(h, CKU_USER, "11111"), CKR_PIN_LOCKED);
    EXPECT_EQ(init(1, "12345678"), CKR_SESSION_EXISTS);
    ASSERT_EQ(token->closeSession(h), CKR_OK);

    std::string before = file(1);
    EXPECT_EQ(init(1, "87654321"), CKR_PIN_INCORRECT);
    std::string after = file(1);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] != before[i]) {
            EXPECT_TRUE((i >= 96 && i < 105) || (i >= 168 && i < 188)) << "byte " << i;
        }
    }
    EXPECT_EQ(after[104], 1);
    EXPECT_NE(flags(1) & CKF_SO_PIN_COUNT_LOW, 0u);

    ASSERT_EQ(init(1, "12345678", "Again"), CKR_OK);
    std::string fresh = file(1);
    EXPECT_EQ(fresh.size(), block);
    EXPECT_EQ(fresh.substr(0, 5), "Again");
    EXPECT_EQ(hex(bytesOf(fresh, 96, 10)), "00000000000004050000");
    EXPECT_EQ(flags(1), CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED);
    h = open(1);
    EXPECT_TRUE(findAll(h).empty());
    EXPECT_EQ(login(h, CKU_USER, "11111"), CKR_USER_PIN_NOT_INITIALIZED);
    CK_OBJECT_HANDLE o = 0;
    ASSERT_EQ(login(h, CKU_SO, "12345678"), CKR_OK);
    ASSERT_EQ(token->initPIN(h, utf8("33333"), 5), CKR_OK);
    ASSERT_EQ(token->logout(h), CKR_OK);
    ASSERT_EQ(login(h, CKU_USER, "33333"), CKR_OK);
    ASSERT_EQ(storeData(h, "new", false, &o), CKR_OK);
    EXPECT_EQ(labels(h), Labels{"new"});
    EXPECT_EQ(file(1).size(), 2 * block);
    ASSERT_EQ(token->closeSession(h), CKR_OK);

    // Three wrong security-officer PINs lock the token until its file is gone.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(init(1, "87654321"), CKR_PIN_INCORRECT);
    EXPECT_EQ(init(1, "12345678"), CKR_PIN_LOCKED);
    std::filesystem::remove(path(1));
    EXPECT_EQ(init(1, "12345678"), CKR_OK);
}

// Two disk tokens used in turn by one token: nothing done on one reaches the other's file, and
// each private object is stored under its own token's master key.
TEST_F(DiskToken, TwoTokensInTurn) {
    prepare(1, "11111111", "11111");
    prepare(2, "22222222", "22222");
    CK_TOKEN_INFO info;
    for (CK_SLOT_ID s = 0; s < 5; ++s)
        token->getTokenInfo(s, &info);
    CK_SESSION_HANDLE one = open(1), two = open(2);
    ASSERT_EQ(login(two, CKU_USER, "22222"), CKR_OK);
    CK_OBJECT_HANDLE o = 0;
    ASSERT_EQ(storeData(two, "two", true, &o), CKR_OK);
    std::string second = file(2);
    ASSERT_EQ(login(one, CKU_USER, "11111"), CKR_OK);
    ASSERT_EQ(storeData(one, "one", true, &o), CKR_OK);
    ASSERT_EQ(token->logout(one), CKR_OK);
    EXPECT_EQ(login(one, CKU_USER, "22222"), CKR_PIN_INCORRECT);
    ASSERT_EQ(login(one, CKU_USER, "11111"), CKR_OK);
    ASSERT_EQ(token->setPIN(one, utf8("11111"), 5, utf8("33333"), 5), CKR_OK);
    EXPECT_EQ(file(2), second);
    std::string first = file(1);
    ASSERT_EQ(token->closeSession(one), CKR_OK);
    ASSERT_EQ(token->setPIN(two, utf8("22222"), 5, utf8("44444"), 5), CKR_OK);
    EXPECT_EQ(file(1), first);

    token = fresh();
    one = open(1);
    two = open(2);
    ASSERT_EQ(login(one, CKU_USER, "33333"), CKR_OK);
    ASSERT_EQ(login(two, CKU_USER, "44444"), CKR_OK);
    EXPECT_EQ(labels(one), Labels{"one"});
    EXPECT_EQ(labels(two), Labels{"two"});
}

// Stored objects go into free entries: never over another slot's object, and when the table has
// no room for all of them, none comes in and the next session tries again.
TEST_F(DiskToken, LoadingTakesFreeEntries) {
    prepare(1, "12345678", "11111");
    CK_SESSION_HANDLE h = open(1);
    CK_OBJECT_HANDLE o = 0;
    for (const char* label : {"a", "b", "c"})
        ASSERT_EQ(storeData(h, label, false, &o), CKR_OK);
    ASSERT_EQ(token->closeSession(h), CKR_OK);

    token = fresh();
    CK_SESSION_HANDLE memory = open(0);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t = attr(CKA_CLASS, cls);
    for (int i = 0; i < 37; ++i)
        ASSERT_EQ(token->createObject(memory, &t, 1, &o), CKR_OK);
    CK_SESSION_HANDLE disk = 0;
    EXPECT_EQ(token->openSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &disk),
              CKR_DEVICE_MEMORY);
    EXPECT_EQ(findAll(memory).size(), 37u);
    ASSERT_EQ(token->destroyObject(memory, 1), CKR_OK);
    disk = open(1, false);
    EXPECT_EQ(labels(disk), (Labels{"a", "b", "c"}));
    EXPECT_EQ(findAll(disk).front(), 1u);
    EXPECT_EQ(findAll(memory).size(), 36u);
}

// An RC2 key in a file written here by hand is loaded and encrypts as openssl does.
TEST_F(DiskToken, Rc2KeysLoad) {
    ASSERT_EQ(init(1, "12345678"), CKR_OK);
    Bytes value = fromHex("00112233445566778899aabbccddeeff");
    std::string record;
    auto le64 = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i)
            record += static_cast<char>(v >> (8 * i));
    };
    le64(value.size());
    record.append(value.begin(), value.end());
    // Sensitive, encrypt, decrypt, sign, verify, wrap, unwrap, extractable, always sensitive,
    // never extractable; key type, no id, blank dates, derive, local; token, private,
    // modifiable, label "rc2".
    record += std::string("\0\1\1\0\0\0\0\1\0\0", 10);
    le64(CKK_RC2);
    record += std::string(4, '\0') + std::string(16, ' ') + std::string(2, '\0');
    record += std::string("\1\0\1\0\0\0\3rc2", 10);
    std::string f = file(1);
    f.resize(2 * block);
    f.replace(block, record.size(), record);
    std::string entry = std::string("\0\0\0\0\0\0\0\4\0\0\0\0\0\0\0\x11\1\0", 18) +
                        std::string(6, '\0') + std::string("\0\0\0\0\0\0\x10\0", 8);
    entry += static_cast<char>(record.size() >> 8);
    entry += static_cast<char>(record.size());
    entry += std::string(6, '\0');
    f.replace(188 + 40, 40, entry);
    rewrite(1, f);

    token = fresh();
    CK_SESSION_HANDLE h = open(1, false);
    std::vector<CK_OBJECT_HANDLE> found = findAll(h);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(labelOf(h, found[0]), "rc2");
    unsigned char parameter[8] = {};
    CK_ULONG bits = 128;
    std::memcpy(parameter, &bits, sizeof bits);
    CK_MECHANISM ecb{CKM_RC2_ECB, parameter, sizeof parameter};
    Bytes plain(16, 0x61), out(16);
    CK_ULONG n = out.size();
    ASSERT_EQ(token->encryptInit(h, &ecb, found[0]), CKR_OK);
    ASSERT_EQ(token->encrypt(h, plain.data(), plain.size(), out.data(), &n), CKR_OK);
    EXPECT_EQ(hex(out), hex(opensslEnc({"-rc2-ecb", "-K", hex(value)}, plain)));
}

// Keys the token made itself come back from the file as they were made: generated, derived (a
// derived key of a type the token cannot make is stored as the generic key it is) and a key pair.
TEST_F(DiskToken, MadeKeysAreStoredAsMade) {
    prepare(1, "12345678", "11111");
    CK_SESSION_HANDLE h = open(1);
    ASSERT_EQ(login(h, CKU_USER, "11111"), CKR_OK);
    CK_ULONG sixteen = 16, bits = 1024;
    CK_KEY_TYPE rc2 = CKK_RC2, generic = CKK_GENERIC_SECRET;
    CK_OBJECT_HANDLE generated = 0, base = 0, derived = 0, pub = 0, priv = 0;
    auto label = [](const char* text) {
        return CK_ATTRIBUTE{CKA_LABEL, const_cast<char*>(text), std::strlen(text)};
    };
    CK_MECHANISM rc2Gen{CKM_RC2_KEY_GEN, nullptr, 0};
    CK_ATTRIBUTE rc2Template[] = {attr(CKA_TOKEN, yes), attr(CKA_VALUE_LEN, sixteen), label("g1")};
    ASSERT_EQ(token->generateKey(h, &rc2Gen, rc2Template, 3, &generated), CKR_OK);
    CK_MECHANISM genericGen{CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
    CK_ATTRIBUTE genericTemplate[] = {attr(CKA_VALUE_LEN, sixteen), attr(CKA_KEY_TYPE, generic)};
    ASSERT_EQ(token->generateKey(h, &genericGen, genericTemplate, 2, &base), CKR_OK);
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    CK_ATTRIBUTE deriveTemplate[] = {attr(CKA_TOKEN, yes), attr(CKA_KEY_TYPE, rc2), label("d1")};
    ASSERT_EQ(token->deriveKey(h, &sha1, base, deriveTemplate, 3, &derived), CKR_OK);
    CK_MECHANISM pairGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pubTemplate[] = {attr(CKA_TOKEN, yes), attr(CKA_MODULUS_BITS, bits), label("p1")};
    CK_ATTRIBUTE privTemplate[] = {attr(CKA_TOKEN, yes), attr(CKA_SIGN, yes), label("s1")};
    ASSERT_EQ(token->generateKeyPair(h, &pairGen, pubTemplate, 3, privTemplate, 3, &pub, &priv),
              CKR_OK);
    auto describe = [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) {
        CK_KEY_TYPE type = 0;
        unsigned char value[300] = {};
        CK_ATTRIBUTE t[] = {attr(CKA_KEY_TYPE, type), {CKA_MODULUS, value, sizeof value}};
        token->getAttributeValue(s, o, t, 1);
        CK_ATTRIBUTE v{CKA_VALUE, value, sizeof value};
        if (token->getAttributeValue(s, o, &v, 1) != CKR_OK)
            token->getAttributeValue(s, o, &t[1], 1), v = t[1];
        return labelOf(s, o) + " " + std::to_string(type) + " " +
               hex(value, v.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : v.ulValueLen);
    };
    std::vector<std::string> before;
    for (CK_OBJECT_HANDLE o : {generated, derived, pub, priv})
        before.push_back(describe(h, o));
    EXPECT_EQ(before[1].substr(0, 5), "d1 16") << "the derived key is generic";

    token = fresh();
    CK_SESSION_HANDLE again = open(1);
    ASSERT_EQ(login(again, CKU_USER, "11111"), CKR_OK);
    std::vector<std::string> after;
    for (CK_OBJECT_HANDLE o : findAll(again))
        after.push_back(describe(again, o));
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
}

// Derivation keeps the creation rule: a public session makes no private key, a read-only one no
// token key.
TEST_F(DiskToken, DerivedKeysFollowTheCreationRule) {
    prepare(1, "12345678", "11111");
    CK_SESSION_HANDLE readOnly = open(1, false);
    CK_SESSION_HANDLE readWrite = open(1);
    CK_ULONG sixteen = 16;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    CK_OBJECT_HANDLE base = 0, derived = 0;
    CK_MECHANISM genericGen{CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
    CK_ATTRIBUTE baseTemplate[] = {attr(CKA_VALUE_LEN, sixteen), attr(CKA_KEY_TYPE, generic)};
    ASSERT_EQ(token->generateKey(readWrite, &genericGen, baseTemplate, 2, &base), CKR_OK);
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    CK_ATTRIBUTE privateKey[] = {attr(CKA_PRIVATE, yes), attr(CKA_VALUE_LEN, sixteen)};
    CK_ATTRIBUTE tokenKey[] = {attr(CKA_TOKEN, yes), attr(CKA_VALUE_LEN, sixteen)};
    EXPECT_EQ(token->deriveKey(readWrite, &sha1, base, privateKey, 2, &derived),
              CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(token->deriveKey(readOnly, &sha1, base, tokenKey, 2, &derived),
              CKR_SESSION_READ_ONLY);
    EXPECT_EQ(findAll(readWrite).size(), 1u);
    EXPECT_EQ(token->deriveKey(readWrite, &sha1, base, tokenKey, 2, &derived), CKR_OK);
}

// Damaged files end in an error code, never in a read beyond what is there.
TEST_F(DiskToken, DamagedFilesFailCleanly) {
    CK_SESSION_HANDLE h = withTwoObjects();
    ASSERT_EQ(token->closeSession(h), CKR_OK);
    const std::string good = file(1);
    ASSERT_EQ(good.size(), 3 * block);

    std::string shortRecord = good;
    shortRecord[188 + 40 + 33] = 10;
    const struct {
        const char* name;
        std::string bytes;
        CK_RV info;
        CK_RV session;
    } cases[] = {
        {"byte 0", withByte(good, 0, 'X'), CKR_DEVICE_ERROR, CKR_OK},
        {"187 bytes", good.substr(0, 187), CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {"4095 bytes", good.substr(0, 4095), CKR_OK, CKR_DEVICE_ERROR},
        {"count 41", withByte(good, 221, 41), CKR_OK, CKR_DEVICE_ERROR},
        {"entry length 4097", withByte(withByte(good, 188 + 40 + 32, 0x10), 188 + 40 + 33, 1),
         CKR_OK, CKR_DEVICE_ERROR},
        {"offset 8192", withByte(good, 188 + 40 + 30, 0x20), CKR_OK, CKR_DEVICE_ERROR},
        {"cut block", good.substr(0, 2 * block + 10), CKR_OK, CKR_DEVICE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rewrite(1, c.bytes);
        token = fresh();
        CK_TOKEN_INFO info;
        EXPECT_EQ(token->getTokenInfo(1, &info), c.info);
        EXPECT_EQ(token->openSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), c.session);
        if (c.session == CKR_OK) {
            ASSERT_EQ(token->closeSession(h), CKR_OK);
        }
    }

    // Restored, the same token reads the file again.
    rewrite(1, good);
    CK_TOKEN_INFO info;
    EXPECT_EQ(token->getTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_TOKEN_INITIALIZED, CKF_TOKEN_INITIALIZED);

    // A public record that does not read back within its length is left out; its entry is kept.
    rewrite(1, shortRecord);
    token = fresh();
    h = open(1);
    CK_OBJECT_HANDLE o = 0;
    EXPECT_TRUE(findAll(h).empty());
    ASSERT_EQ(storeData(h, "next", false, &o), CKR_OK);
    EXPECT_EQ(entryLength(file(1), 1), 10u);
    EXPECT_NE(entryLength(file(1), 3), 0u);
    ASSERT_EQ(token->closeSession(h), CKR_OK);

    // No entry at all: the load passes, a store finds no room.
    rewrite(1, withByte(good, 221, 0));
    token = fresh();
    h = open(1);
    EXPECT_EQ(storeData(h, "none", false, &o), CKR_DEVICE_MEMORY);
    EXPECT_EQ(file(1), withByte(good, 221, 0));
}

// A private object under an earlier master key stays empty after the user logs in.
TEST_F(DiskToken, PrivateObjectsOfAnEarlierMasterKeyStayEmpty) {
    prepare(1, "12345678", "11111");
    CK_SESSION_HANDLE h = open(1);
    ASSERT_EQ(login(h, CKU_USER, "11111"), CKR_OK);
    CK_OBJECT_HANDLE o = 0;
    ASSERT_EQ(storeData(h, "private", true, &o), CKR_OK);
    EXPECT_EQ(labels(h), Labels{"private"});
    ASSERT_EQ(token->logout(h), CKR_OK);
    Bytes out(8);
    CK_ATTRIBUTE read = bytesAttr(CKA_LABEL, out);
    EXPECT_EQ(token->getAttributeValue(h, o, &read, 1), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(h, CKU_SO, "12345678"), CKR_OK);
    ASSERT_EQ(token->initPIN(h, utf8("11111"), 5), CKR_OK);
    ASSERT_EQ(token->logout(h), CKR_OK);
    ASSERT_EQ(login(h, CKU_USER, "11111"), CKR_OK);
    EXPECT_EQ(labels(h), Labels{""});
    CK_BBOOL isPrivate = CK_FALSE;
    CK_ATTRIBUTE flag = attr(CKA_PRIVATE, isPrivate);
    ASSERT_EQ(token->getAttributeValue(h, o, &flag, 1), CKR_OK);
    EXPECT_EQ(isPrivate, CK_TRUE);
}

// A write that cannot go through (a full disk, as a file size limit makes it) leaves no object;
// a record beyond a block is refused before anything is written.
TEST_F(DiskToken, WritesThatDoNotFit) {
    prepare(1, "12345678", "11111");
    CK_SESSION_HANDLE h = open(1);
    std::string before = file(1);
    {
        rlimit old{}, limited{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        limited = old;
        limited.rlim_cur = block + 100;
        sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(storeData(h, "full", false, &o), CKR_DEVICE_ERROR);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, handler);
    }
    EXPECT_TRUE(findAll(h).empty());
    EXPECT_EQ(entryLength(file(1), 1), 0u);

    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(storeData(h, "big", false, &o, Bytes(block, 1)), CKR_DEVICE_MEMORY);
    ASSERT_EQ(storeData(h, "small", false, &o), CKR_OK);
    std::string stored = file(1);
    Bytes big(block, 2);
    CK_ATTRIBUTE grow = bytesAttr(CKA_VALUE, big);
    EXPECT_EQ(token->setAttributeValue(h, o, &grow, 1), CKR_DEVICE_MEMORY);
    EXPECT_EQ(file(1), stored);
    Bytes value(40);
    CK_ATTRIBUTE read = bytesAttr(CKA_VALUE, value);
    ASSERT_EQ(token->getAttributeValue(h, o, &read, 1), CKR_OK);
    EXPECT_EQ(read.ulValueLen, 20u);
    EXPECT_EQ(labels(h), Labels{"small"});
}

// A key pair whose public half cannot be stored leaves nothing: the private half already written
// is erased from the file and the table.
TEST_F(DiskToken, AHalfStoredPairIsErased) {
    prepare(1, "12345678", "11111");
    CK_SESSION_HANDLE h = open(1);
    ASSERT_EQ(login(h, CKU_USER, "11111"), CKR_OK);
    const std::string before = file(1);
    CK_ULONG bits = 1024;
    CK_MECHANISM pairGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pub[] = {attr(CKA_TOKEN, yes), attr(CKA_MODULUS_BITS, bits)};
    CK_ATTRIBUTE priv[] = {attr(CKA_TOKEN, yes), attr(CKA_SIGN, yes)};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    {
        rlimit old{}, limited{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        limited = old;
        limited.rlim_cur = before.size() + block + 100;  // room for one object's block
        sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        EXPECT_EQ(token->generateKeyPair(h, &pairGen, pub, 2, priv, 2, &publicKey, &privateKey),
                  CKR_DEVICE_ERROR);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, handler);
    }
    EXPECT_TRUE(findAll(h).empty());
    EXPECT_EQ(entryLength(file(1), 1), 0u);
    token = fresh();
    CK_SESSION_HANDLE again = open(1);
    ASSERT_EQ(login(again, CKU_USER, "11111"), CKR_OK);
    EXPECT_TRUE(findAll(again).empty());
}

// A stored key keeps its material and its storage flags; its label may change, and the block is
// written again.
TEST_F(DiskToken, StoredKeysKeepTheirMaterial) {
    prepare(1, "12345678", "11111");
    CK_SESSION_HANDLE h = open(1);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    Bytes value(16, 0x33);
    CK_ATTRIBUTE t[5] = {attr(CKA_CLASS, cls), attr(CKA_KEY_TYPE, generic), attr(CKA_TOKEN, yes),
                         bytesAttr(CKA_VALUE, value), attr(CKA_SIGN, yes)};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(token->createObject(h, t, 5, &key), CKR_OK);
    ASSERT_EQ(token->closeSession(h), CKR_OK);

    token = fresh();
    h = open(1);
    key = findAll(h).at(0);
    Bytes other(16, 0x44);
    CK_ULONG shorter = 8;
    CK_ATTRIBUTE refused[] = {bytesAttr(CKA_VALUE, other), attr(CKA_VALUE_LEN, shorter),
                              attr(CKA_TOKEN, no), attr(CKA_PRIVATE, yes),
                              attr(CKA_MODIFIABLE, no)};
    std::string before = file(1);
    for (CK_ATTRIBUTE& a : refused) {
        EXPECT_EQ(token->setAttributeValue(h, key, &a, 1), CKR_ATTRIBUTE_READ_ONLY) << a.type;
        CK_OBJECT_HANDLE copy = 0;
        if (a.type == CKA_VALUE || a.type == CKA_VALUE_LEN) {
            EXPECT_EQ(token->copyObject(h, key, &a, 1, &copy), CKR_ATTRIBUTE_READ_ONLY);
        }
    }
    EXPECT_EQ(file(1), before);
    CK_ATTRIBUTE label{CKA_LABEL, const_cast<char*>("renamed"), 7};
    ASSERT_EQ(token->setAttributeValue(h, key, &label, 1), CKR_OK);
    EXPECT_NE(file(1), before);

    // A copy takes its storage flags from its template.
    CK_OBJECT_HANDLE copy = 0;
    CK_ATTRIBUTE session = attr(CKA_TOKEN, no);
    ASSERT_EQ(token->copyObject(h, key, &session, 1, &copy), CKR_OK);
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE read = attr(CKA_TOKEN, onToken);
    ASSERT_EQ(token->getAttributeValue(h, copy, &read, 1), CKR_OK);
    EXPECT_EQ(onToken, CK_FALSE);

    token = fresh();
    h = open(1);
    EXPECT_EQ(labels(h), Labels{"renamed"});
    Bytes out(16);
    CK_ATTRIBUTE secret = bytesAttr(CKA_VALUE, out);
    ASSERT_EQ(token->getAttributeValue(h, findAll(h).at(0), &secret, 1), CKR_OK);
    EXPECT_EQ(out, value);
}

// Slot 0 keeps its token in memory: no PIN functions there, no file made or read.
TEST_F(DiskToken, MemorySlotHasNoFile) {
    std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    CK_SESSION_HANDLE h = open(0);
    EXPECT_EQ(init(0, "12345678"), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token->setPIN(h, utf8("12345"), 5, utf8("54321"), 5), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token->initPIN(h, utf8("12345"), 5), CKR_FUNCTION_NOT_SUPPORTED);
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(storeData(h, "token", false, &o), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(token->logout(h), CKR_OK);
    CK_SESSION_INFO info;
    ASSERT_EQ(token->getSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    ASSERT_EQ(token->getSessionInfo(open(0, false), &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    EXPECT_FALSE(std::filesystem::exists("Virtual Slot"));
    std::filesystem::current_path(here);
}

// Files are never reached through a symbolic link, and a token file is the owner's alone.
TEST_F(DiskToken, LinksAreNotFollowed) {
    std::filesystem::path target = dir / "target";
    peerkit::writeFile(target, "keep");
    std::filesystem::create_symlink(target, path(1));
    std::filesystem::create_symlink(dir / "missing", path(2));
    EXPECT_EQ(init(1, "12345678"), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(init(2, "12345678"), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(peerkit::readFile<std::string>(target), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    CK_TOKEN_INFO info;
    EXPECT_EQ(token->getTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);

    peerkit::writeFile(path(3), std::string(9000, 'x'));
    ASSERT_EQ(chmod(path(3).c_str(), 0644), 0);
    ASSERT_EQ(init(3, "12345678"), CKR_OK);
    struct stat st;
    ASSERT_EQ(stat(path(3).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(block));
}

}  // namespace
