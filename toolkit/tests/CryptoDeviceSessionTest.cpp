// The device's session, vendor rules and object tables, on softhsm2 tokens seeded by pkcs11-tool
// and PyKCS11, with the spy and the forwarding module in front where a test needs them.
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "Pkcs11TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

using namespace peerkit;

namespace {

// Checks how a CryptoDevice opens and closes its session, adapts to the library's manufacturer and
// fills its object tables, with pkcs11-tool, PyKCS11 and the spy's log as witnesses. Objects are
// put on the token and the environment is set for the spy and the forwarding module before the
// DeviceOver is constructed; the test then opens a session and inspects tables, return values and
// logged calls. The tables are null while no session is open, and otherwise end at the first entry
// with handle 0 or after tableSize entries. Tests that examine what happens on destruction put the
// device in an inner block and read the log after it.
const CK_UTF8CHAR* pinBytes() {
    return reinterpret_cast<const CK_UTF8CHAR*>(userPin);
}

// Runs a PyKCS11 script on softhsm2 with a logged-in read-write session named s; its output.
std::string pykcs11(const std::string& body) {
    // The session is read-write because a body may create objects, and logged in so that private
    // ones can be seen. The body is appended at the top level of the script, so its first line
    // must not be indented.
    return runOk({"/usr/bin/python3", "-c",
                  "import PyKCS11\nfrom PyKCS11 import *\nlib = PyKCS11.PyKCS11Lib()\nlib.load('" +
                      std::string(softhsmModule) +
                      "')\ns = lib.openSession(lib.getSlotList(tokenPresent=True)[0], "
                      "CKF_SERIAL_SESSION | CKF_RW_SESSION)\ns.login('" +
                      userPin + "')\n" + body});
}

// Two RSA pairs, a certificate with the first pair's id, a data object, a triple-DES key and an
// EC pair.
struct Seed {
    Bytes certificate;
    // Set here so that seed writes to the token exactly the bytes a test later expects back, final
    // newline included.
    Bytes data = bytesOf("hello, token\n");
};

Seed seed(SoftHsmToken& token) {
    Seed s;
    token.tool({"--keypairgen", "--key-type", "rsa:1024", "--id", "01", "--label", "Signing key"});
    token.tool({"--keypairgen", "--key-type", "rsa:1024", "--id", "02", "--label", "Other key"});
    // The certificate gets a newly made key of its own, not the one on the token. Only the shared
    // id 01 ties it to "Signing key", so hasCertificate can be true there only by a match of ids.
    runOk({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
           token.file("cert.key"), "-outform", "DER", "-out", token.file("cert.der"), "-subj",
           "/CN=Token Holder/O=Nexa", "-days", "2"});
    s.certificate = readFile(token.file("cert.der"));
    token.tool({"--write-object", token.file("cert.der"), "--type", "cert", "--id", "01", "--label",
                "Signing cert"});
    writeFile(token.file("data.bin"), s.data);
    token.tool({"--write-object", token.file("data.bin"), "--type", "data", "--label", "Data one",
                "--application-id", "1.2.3.4"});
    // 48 hex digits make the 24 bytes that DES3:24 asks for.
    writeFile(token.file("des3.bin"), fromHex("0123456789abcdeffedcba987654321089abcdef01234567"));
    token.tool({"--write-object", token.file("des3.bin"), "--type", "secrkey", "--key-type",
                "DES3:24", "--id", "03", "--label", "Des3 key"});
    // A key without an RSA modulus, to show that the tables hold it while RSA lookups pass over
    // it.
    token.tool({"--keypairgen", "--key-type", "EC:prime256v1", "--id", "04", "--label", "EC key"});
    return s;
}

// pkcs11-tool -O as kind -> {label, id} pairs.
std::multiset<std::pair<std::string, std::string>> listed(SoftHsmToken& token,
                                                          const std::string& kind) {
    std::istringstream lines(token.tool({"--list-objects"}));
    std::multiset<std::pair<std::string, std::string>> objects;
    std::string line, current, label, id;
    // An object is complete only when the next heading or the end of the output is reached.
    // Clearing all three strings keeps a label or id from passing to a following object that
    // prints none; such an object gets an empty string.
    auto flush = [&] {
        if (current == kind)
            objects.insert({label, id});
        current = label = id = "";
    };
    std::smatch m;
    while (std::getline(lines, line)) {
        // A heading closes the object before it. At the very first heading current is still empty,
        // equals no kind, and nothing is inserted. The pattern takes both spellings of "object",
        // with a capital and without.
        if (std::regex_search(
                line, m,
                std::regex(R"(^(Private Key|Public Key|Secret Key|Certificate|Data) [Oo]bject)"))) {
            flush();
            current = m[1];
        } else if (std::regex_search(line, m, std::regex(R"(^  label:\s+'?([^']*)'?$)"))) {
            label = m[1];
        } else if (std::regex_search(line, m, std::regex(R"(^  ID:\s+(\w+))"))) {
            id = m[1];
        }
    }
    // The last object has no heading after it and would be lost without this call.
    flush();
    return objects;
}

// Brings a table into the form that listed returns, so the two can be compared whole. A multiset
// ignores the order of the objects but still counts duplicates.
template <class Entry>
std::multiset<std::pair<std::string, std::string>> inTable(const Entry* table) {
    std::multiset<std::pair<std::string, std::string>> objects;
    for (int i = 0; i < CryptoDevice::tableSize && table[i].handle; ++i) {
        // Chosen at compile time, so the branch that reads an id is not instantiated for
        // DataEntry; the empty string takes its place.
        if constexpr (std::is_same_v<Entry, DataEntry>)
            objects.insert({textIn(table[i].label), ""});
        else
            objects.insert({textIn(table[i].label), hex(bytesIn(table[i].id))});
    }
    return objects;
}

// The tables hold what pkcs11-tool lists.
TEST(CryptoDeviceTables, HoldWhatPkcs11ToolLists) {
    SoftHsmToken token;
    const Seed seeded = seed(token);
    DeviceOver d(softhsmModule);
    ASSERT_TRUE(d.open()) << std::hex << d->getLastRv();

    EXPECT_EQ(inTable(d->peekPrivateKeys()), listed(token, "Private Key"));
    EXPECT_EQ(inTable(d->peekPublicKeys()), listed(token, "Public Key"));
    EXPECT_EQ(inTable(d->peekSecretKeys()), listed(token, "Secret Key"));
    EXPECT_EQ(inTable(d->peekCertificates()), listed(token, "Certificate"));
    // inTable leaves the second half of a data object's pair empty, so the listing's half is
    // blanked in the same way before the comparison.
    std::multiset<std::pair<std::string, std::string>> dataLabels;
    for (const auto& object : listed(token, "Data"))
        dataLabels.insert({object.first, ""});
    EXPECT_EQ(inTable(d->peekDataObjects()), dataLabels);

    struct KeyExpectation {
        std::string label;
        CK_KEY_TYPE keyType;
        uint32_t modulusBits;
        unsigned char hasCertificate;
    };
    // Both RSA keys have 1024 bits but only id 01 is shared with a certificate; the EC key reports
    // 0 bits because it has no modulus.
    for (const KeyExpectation& k :
         {KeyExpectation{"Signing key", CKK_RSA, 1024, 1},
          KeyExpectation{"Other key", CKK_RSA, 1024, 0}, KeyExpectation{"EC key", CKK_EC, 0, 0}}) {
        const KeyEntry* key = entryLabelled(d->peekPrivateKeys(), k.label);
        ASSERT_NE(key, nullptr) << k.label;
        EXPECT_EQ(key->keyType, k.keyType) << k.label;
        EXPECT_EQ(key->modulusBits, k.modulusBits) << k.label;
        EXPECT_EQ(key->hasCertificate, k.hasCertificate) << k.label;
        EXPECT_EQ(key->startTime, 0);
    }
    EXPECT_EQ(entryLabelled(d->peekSecretKeys(), "Des3 key")->keyType, CKK_DES3);

    const CertificateEntry* certificate = entryLabelled(d->peekCertificates(), "Signing cert");
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(certificate->certificateType, CKC_X_509);
    EXPECT_EQ(bytesIn(certificate->value), seeded.certificate);
    // A separate ASN.1 parser takes the subject out of the certificate file, so the expected bytes
    // do not depend on the device.
    const std::string subject = runOk(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom asn1crypto import x509\nprint(x509.Certificate.load(open(sys.argv[1], "
         "'rb').read()).subject.dump().hex())",
         token.file("cert.der")});
    // The script's text passes through fromHex and toHex so that both sides are written in the
    // same form.
    EXPECT_EQ(toHex(bytesIn(certificate->subject)), toHex(fromHex(subject)));

    const DataEntry* data = entryLabelled(d->peekDataObjects(), "Data one");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(bytesIn(data->value), seeded.data);
    const std::string objectId = pykcs11(
        "data = s.findObjects([(CKA_CLASS, CKO_DATA)])[0]\n"
        "print(bytes(s.getAttributeValue(data, [CKA_OBJECT_ID])[0]).hex())\n");
    EXPECT_EQ(toHex(bytesIn(data->objectId)), toHex(fromHex(objectId)));

    // Lookups of RSA keys pass over the EC key.
    const unsigned char ecId[] = {0x04};
    // The key with id 04 is in the private table, as checked above, yet the lookup answers handle
    // 0 and an argument error.
    EXPECT_EQ(d->privateKeyHandleById(ecId, 1), 0u);
    EXPECT_EQ(d->getLastRv(), CKR_ARGUMENTS_BAD);
    const unsigned char rsaId[] = {0x02};
    EXPECT_EQ(d->privateKeyHandleById(rsaId, 1),
              entryLabelled(d->peekPrivateKeys(), "Other key")->handle);
}

// softhsm2 refuses an EC key's CKA_MODULUS with 0x12 and an unavailable length: the key stays in
// its table without modulus, and the refresh reads on.
TEST(CryptoDeviceTables, KeepKeysWithoutModulus) {
    SoftHsmToken token;
    token.tool({"--keypairgen", "--key-type", "EC:prime256v1", "--id", "04", "--label", "EC key"});
    token.tool({"--keypairgen", "--key-type", "rsa:1024", "--id", "05", "--label", "RSA key"});
    spyOn(softhsmModule, token.file("spy.log"));
    DeviceOver d(spyModule);
    ASSERT_TRUE(d.open()) << std::hex << d->getLastRv();

    bool refused = false;
    // Gathers over the whole log, since one refused read of CKA_MODULUS is enough. Without this
    // check the test would prove nothing on a token that does not refuse.
    for (const SpyCall& call : readSpyLog(token.file("spy.log")))
        refused |= call.name == "C_GetAttributeValue" && call.rv == CKR_ATTRIBUTE_TYPE_INVALID &&
                   call.has("CKA_MODULUS");
    EXPECT_TRUE(refused);
    for (const KeyEntry* table : {d->peekPrivateKeys(), d->peekPublicKeys()}) {
        const KeyEntry* ec = entryLabelled(table, "EC key");
        ASSERT_NE(ec, nullptr);
        EXPECT_EQ(ec->keyType, CKK_EC);
        EXPECT_EQ(ec->modulusBits, 0u);
        // The id is the single byte 0x04, not the two characters that pkcs11-tool was given.
        EXPECT_EQ(textIn(ec->id), "\x04");
        // The RSA key still has its own 1024 bits, so the refusal met with the EC key did not
        // spill over to other entries.
        EXPECT_EQ(entryLabelled(table, "RSA key")->modulusBits, 1024u);
    }
}

// More objects of a class than a table holds: the first 128 are listed, nothing beyond.
TEST(CryptoDeviceTables, KeepTheFirst128ObjectsOfAClass) {
    SoftHsmToken token;
    // 130 objects are two more than fit. Their values grow from 0 to 129 bytes, so an empty value
    // is among them.
    pykcs11(
        "for i in range(130):\n"
        "    s.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_PRIVATE, True),\n"
        "                    (CKA_LABEL, 'item %d' % i), (CKA_VALUE, b'v' * i)])\n");
    DeviceOver d(softhsmModule);
    ASSERT_TRUE(d.open());
    std::set<CK_OBJECT_HANDLE> handles;
    for (int i = 0; i < CryptoDevice::tableSize; ++i)
        handles.insert(d->peekDataObjects()[i].handle);
    // A set drops duplicates, so 128 distinct handles without a 0 mean that every entry is filled
    // and no object is listed twice.
    EXPECT_EQ(handles.size(), 128u);
    EXPECT_EQ(handles.count(0), 0u);
}

// ---- Vendors ------------------------------------------------------------------------------------

// The letters and digits of a text, as gtest takes a parameter's name.
std::string testName(const std::string& text) {
    // "Talmira S.p.A." becomes "TalmiraSpA". Two parameters of a suite must not shrink to the same
    // name, because gtest requires unique ones.
    std::string name;
    for (char c : text) {
        // The cast matters for characters outside ASCII: isalnum is undefined for negative values
        // other than EOF.
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
    }
    return name;
}

struct VendorCase {
    const char* manufacturer;  // null: softhsm2's own
    unsigned char vendorType;
    unsigned char vendorOption;
    // The flags that the successful C_OpenSession must carry.
    CK_FLAGS sessionFlags;
};

class CryptoDeviceVendor : public testing::TestWithParam<VendorCase> {};

// Through the forwarding module reporting the manufacturer; a null PIN logs in as the user PIN.
TEST_P(CryptoDeviceVendor, DecidesSessionLoginAndDataObjects) {
    const VendorCase& c = GetParam();
    SoftHsmToken token;
    // Reading /dev/null gives the object a value of zero bytes; it must appear in the table all
    // the same.
    token.tool({"--write-object", "/dev/null", "--type", "data", "--label", "Empty",
                "--application-id", "1.2.3.4"});
    spyOn(forwardModule, token.file("spy.log"));
    forwardTo(softhsmModule);
    // Names the PIN that the forwarding module uses when it receives a null one, without which
    // such a login could not succeed.
    setenv("NEXA_FORWARD_NULL_PIN", userPin, 1);
    if (c.manufacturer)
        setenv("NEXA_FORWARD_MANUFACTURER", c.manufacturer, 1);

    DeviceOver d(spyModule);
    // The vendor is already known here, before any session is opened.
    EXPECT_EQ(d->getVendorType(), c.vendorType);
    EXPECT_EQ(d->getVendorOption(), c.vendorOption);
    // A wrong PIN given to a Chrysalis library is never passed on.
    ASSERT_EQ(d->openSession(0, reinterpret_cast<const CK_UTF8CHAR*>("0000"), 4),
              c.vendorType == CryptoDevice::vendorChrysalis ? 255 : 0);
    // The others still have no session and open one with the right PIN; a vendorChrysalis device
    // keeps the one it has.
    if (c.vendorType != CryptoDevice::vendorChrysalis) {
        ASSERT_TRUE(d.open());
    }

    const auto calls = readSpyLog(token.file("spy.log"));
    std::stringstream flags;
    // CKF_SERIAL_SESSION is 4 and CKF_RW_SESSION is 2, so the text ends in 0x4 for read-only and
    // 0x6 for read-write.
    flags << "[in] flags = 0x" << std::hex << c.sessionFlags;
    bool opened = false, nullLogin = false, objectIdAsked = false;
    for (const SpyCall& call : calls) {
        // Assigned, not accumulated: the last session that opened decides, which is the one whose
        // tables are checked.
        if (call.name == "C_OpenSession" && call.rv == CKR_OK)
            opened = call.has(flags.str());
        // Both spellings of a null PIN in the log are accepted.
        if (call.name == "C_Login")
            nullLogin |= call.has("pPin[ulPinLen] (nil) / 0") || call.has("pPin[ulPinLen] NULL");
        if (call.name == "C_GetAttributeValue")
            objectIdAsked |= call.has("CKA_OBJECT_ID");
    }
    EXPECT_TRUE(opened) << flags.str();
    EXPECT_EQ(nullLogin, c.vendorType == CryptoDevice::vendorChrysalis);
    // For vendorAep the attribute must not even be requested, and the entry then reports its
    // objectId as not present.
    EXPECT_EQ(objectIdAsked, c.vendorType != CryptoDevice::vendorAep);
    const DataEntry* data = entryLabelled(d->peekDataObjects(), "Empty");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->objectId.present(), c.vendorType != CryptoDevice::vendorAep);
}

// The row with two known names in one string expects type 1, so vendorChrysalis wins over
// vendorAep. The null row keeps the token's own manufacturer, which matches no rule: type 0 and a
// read-only session.
INSTANTIATE_TEST_SUITE_P(
    Manufacturers, CryptoDeviceVendor,
    testing::Values(VendorCase{"Chrysalis-ITS", 1, 0, CKF_SERIAL_SESSION},
                    VendorCase{"Eracom Technologies", 3, 0, CKF_SERIAL_SESSION | CKF_RW_SESSION},
                    VendorCase{"SafeNet AEP", 2, 4, CKF_SERIAL_SESSION | CKF_RW_SESSION},
                    VendorCase{"Talmira S.p.A.", 4, 0, CKF_SERIAL_SESSION | CKF_RW_SESSION},
                    VendorCase{"AEP Chrysalis", 1, 0, CKF_SERIAL_SESSION},
                    VendorCase{nullptr, 0, 0, CKF_SERIAL_SESSION}),
    [](const testing::TestParamInfo<VendorCase>& info) {
        return testName(info.param.manufacturer ? info.param.manufacturer : "SoftHSM");
    });

struct RetryCase {
    const char* manufacturer;
    bool opens;
};

class CryptoDeviceReadWriteRefused : public testing::TestWithParam<RetryCase> {};

// Only a Talmira library gets a second, read-only try when read-write sessions are refused.
TEST_P(CryptoDeviceReadWriteRefused, RetriesReadOnlyForTalmiraOnly) {
    const RetryCase& c = GetParam();
    SoftHsmToken token;
    spyOn(forwardModule, token.file("spy.log"));
    forwardTo(softhsmModule);
    setenv("NEXA_FORWARD_MANUFACTURER", c.manufacturer, 1);
    setenv("NEXA_FORWARD_REFUSE_RW", "1", 1);
    DeviceOver d(spyModule);
    EXPECT_EQ(d.open(), c.opens);

    std::vector<std::pair<bool, CK_RV>> opens;  // read-write asked, result
    for (const SpyCall& call : readSpyLog(token.file("spy.log"))) {
        // 0x6 is the serial flag 4 plus the read-write flag 2, so the pair's first half is false
        // for a read-only try.
        if (call.name == "C_OpenSession")
            opens.push_back({call.has("[in] flags = 0x6"), call.rv});
    }
    // Comparing the complete list also rules out further tries: one refused attempt, followed by
    // one read-only success only where the case expects the device to open.
    std::vector<std::pair<bool, CK_RV>> expected = {{true, CKR_TOKEN_WRITE_PROTECTED}};
    if (c.opens)
        expected.push_back({false, CKR_OK});
    EXPECT_EQ(opens, expected);
}

INSTANTIATE_TEST_SUITE_P(Manufacturers, CryptoDeviceReadWriteRefused,
                         testing::Values(RetryCase{"Talmira S.p.A.", true},
                                         RetryCase{"Eracom Technologies", false}),
                         [](const testing::TestParamInfo<RetryCase>& info) {
                             return testName(info.param.manufacturer);
                         });

// ---- Session ------------------------------------------------------------------------------------

// A refused login closes the session again, and the device has nothing to close when it goes.
TEST(CryptoDeviceSession, WrongPinLeavesNoSession) {
    SoftHsmToken token;
    spyOn(softhsmModule, token.file("spy.log"));
    {
        // The inner block destroys the device before the log is read, so a stray logout or second
        // close on destruction would show up in the list.
        DeviceOver d(spyModule);
        EXPECT_EQ(d->openSession(0, reinterpret_cast<const CK_UTF8CHAR*>("9999"), 4), 0);
        EXPECT_EQ(d->getLastRv(), CKR_PIN_INCORRECT);
        EXPECT_EQ(d->peekPrivateKeys(), nullptr);
    }
    std::vector<std::string> sessionCalls;
    for (const std::string& name : callNames(readSpyLog(token.file("spy.log")))) {
        if (name == "C_OpenSession" || name == "C_Login" || name == "C_Logout" ||
            name == "C_CloseSession" || name == "C_FindObjectsInit")
            sessionCalls.push_back(name);
    }
    // No C_Logout, since the login failed, and no C_FindObjectsInit, since the tables are not
    // loaded without a session.
    EXPECT_EQ(sessionCalls,
              (std::vector<std::string>{"C_OpenSession", "C_Login", "C_CloseSession"}));
}

// A token that asks for no login gets none; the tables are loaded all the same.
TEST(CryptoDeviceSession, NoLoginWithoutLoginFlags) {
    SoftHsmToken token;
    spyOn(forwardModule, token.file("spy.log"));
    forwardTo(softhsmModule);
    setenv("NEXA_FORWARD_NO_LOGIN_FLAGS", "1", 1);
    DeviceOver d(spyModule);
    ASSERT_EQ(d->openSession(0, pinBytes(), 4), 255);
    EXPECT_NE(d->peekPublicKeys(), nullptr);
    const auto calls = readSpyLog(token.file("spy.log"));
    EXPECT_EQ(countCalls(calls, "C_Login"), 0u);
    // Searches in the log show that the tables were really read from the token and not merely
    // allocated.
    EXPECT_GT(countCalls(calls, "C_FindObjectsInit"), 0u);
}

// Slot indexes outside the slot list fail without a call; the session is closed on destruction.
TEST(CryptoDeviceSession, SlotIndexOutsideTheListCallsNothing) {
    SoftHsmToken token;
    spyOn(softhsmModule, token.file("spy.log"));
    {
        DeviceOver d(spyModule);
        ASSERT_GT(d->getSlotCount(), 0u);
        // Valid indexes run from 0 to the slot count minus 1, so -1 and the count itself are the
        // nearest values outside on either side.
        EXPECT_EQ(d->openSession(-1, pinBytes(), 4), 0);
        EXPECT_EQ(d->openSession(int(d->getSlotCount()), pinBytes(), 4), 0);
        EXPECT_EQ(countCalls(readSpyLog(token.file("spy.log")), "C_OpenSession"), 0u);
        ASSERT_TRUE(d.open());
    }
    const auto names = callNames(readSpyLog(token.file("spy.log")));
    // Guards the iterator arithmetic below, which needs at least three logged calls.
    ASSERT_GE(names.size(), 3u);
    // The order matters: logout needs the session, closing it needs the library, and C_Finalize
    // therefore comes last.
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_Finalize"}));
}

// Without preloading, a session has empty tables until something is created.
TEST(CryptoDeviceSession, WithoutPreloadingTablesStartEmpty) {
    SoftHsmToken token;
    // With a key on the token, an empty table can only mean that nothing was loaded.
    token.tool({"--keypairgen", "--key-type", "rsa:1024", "--id", "01", "--label", "Present"});
    DeviceOver d(softhsmModule);
    d->setPreloadObjects(false);
    ASSERT_TRUE(d.open());
    // Open but empty differs from having no session: the table exists and its first handle is 0,
    // where a device without a session returns a null table.
    ASSERT_NE(d->peekPrivateKeys(), nullptr);
    EXPECT_EQ(d->peekPrivateKeys()[0].handle, 0u);
    // Lookups by id ask the token.
    const unsigned char id[] = {0x01};
    EXPECT_EQ(d->selectPrivateKeyById(id, 1), 255);
    EXPECT_NE(d->getCurrentPrivateKey(), 0u);
}

}  // namespace
