// Signing and decryption with the keys of a CNS-profile card, over pcscd, vsmartcard-vpcd and the
// card model testing/pcsc/cns_card.py: the CNS key deciphers a block the module pads (PSO
// DECIPHER), the DS keys sign on the card under the DS PIN (PSO COMPUTE DIGITAL SIGNATURE through
// secure messaging). pkcs11-tool, PyKCS11 and this program ask; openssl judges the results.
#include "pcsc_card_tools.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using pcsccard::ExpectNotTraced;
using pcsccard::kCardModel;
using pcsccard::PkcsTool;
using pcsclab::CardEmulator;
using pcsclab::CardOptions;
using pcsclab::PcscLab;

namespace {

const char* kUserPin = "12345678";
const char* kDsPin = "87654321";
const std::string kCnsId = "CNS0";
const std::string kDsId = "DS0";

std::string Hex(const std::string& bytes) {
    return peerkit::hex(bytes);
}

std::string Repeat(const std::string& hexByte, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += hexByte;
    return out;
}

bool StartsWith(const std::string& text, const std::string& head) {
    return text.rfind(head, 0) == 0;
}

// The card model with the module's secure-messaging key, dumping its certificates and PIN
// counters into a folder of the test; the certificates' public keys as PEM files beside them.
class ModelCardWithDump {
public:
    ModelCardWithDump(PcscLab& lab, std::vector<std::string> arguments = {})
        : card_(lab, Options(dump_, arguments)) {}

    CardEmulator& card() { return card_; }
    std::filesystem::path file(const std::string& name) const { return dump_.path() / name; }
    std::string counters() const { return peerkit::readFile<std::string>(file("counters")); }

    // "cns0" or "ds0": the public key of that certificate.
    std::filesystem::path publicKey(const std::string& name) const {
        const auto pem = file(name + ".pem");
        if (!std::filesystem::exists(pem))
            peerkit::writeFile(pem,
                               peerkit::runOk({"openssl", "x509", "-inform", "DER", "-in",
                                               file(name + ".der").string(), "-pubkey", "-noout"}));
        return pem;
    }

    // The block a signature opens to, or the raw encryption of a block, with the public key.
    std::string verifyRecover(const std::string& name, const std::string& signature) const {
        return Raw(name, "-verifyrecover", signature);
    }
    std::string encryptRaw(const std::string& name, const std::string& block) const {
        return Raw(name, "-encrypt", block);
    }

private:
    static CardOptions Options(const peerkit::TempDir& dump, std::vector<std::string> arguments) {
        CardOptions options;
        options.model = kCardModel;
        options.modelArguments = {"--ds-key", NEXA_SM_KEY, "--dump", dump.path().string(),
                                  "--pin-per-signature"};
        options.modelArguments.insert(options.modelArguments.end(), arguments.begin(),
                                      arguments.end());
        return options;
    }

    std::string Raw(const std::string& name, const char* operation,
                    const std::string& input) const {
        const auto in = file("raw-in"), out = file("raw-out");
        peerkit::writeFile(in, input);
        peerkit::runOk({"openssl", "pkeyutl", operation, "-pubin", "-inkey",
                        publicKey(name).string(), "-pkeyopt", "rsa_padding_mode:none", "-in",
                        in.string(), "-out", out.string()});
        return peerkit::readFile<std::string>(out);
    }

    peerkit::TempDir dump_;
    CardEmulator card_;
};

// The command APDUs of one private-key operation.
std::vector<std::string> Operations(CardEmulator& card, const char* instruction) {
    std::vector<std::string> found;
    for (const auto& command : card.commands())
        if (command.size() >= 8 && command.substr(2, 6) == instruction)
            found.push_back(command);
    return found;
}

struct Result {
    CK_RV rv;
    std::string bytes;
};

// A logged-in session of this program on the lab's card.
class KeySession {
public:
    explicit KeySession(const ModuleCopy& module) : f_(module.f) {
        EXPECT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(
            f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
            CKR_OK);
    }
    ~KeySession() { f_->C_Finalize(nullptr); }

    CK_RV login(std::string pin, CK_USER_TYPE user = CKU_USER) {
        return f_->C_Login(session_, user, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                           pin.size());
    }

    // The first object of a class with the id, CK_INVALID_HANDLE when there is none.
    CK_OBJECT_HANDLE find(CK_OBJECT_CLASS kind, std::string id) {
        CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &kind, sizeof kind}, {CKA_ID, id.data(), id.size()}};
        CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        EXPECT_EQ(f_->C_FindObjectsInit(session_, wanted, 2), CKR_OK);
        EXPECT_EQ(f_->C_FindObjects(session_, &found, 1, &count), CKR_OK);
        EXPECT_EQ(f_->C_FindObjectsFinal(session_), CKR_OK);
        return count ? found : CK_INVALID_HANDLE;
    }
    CK_OBJECT_HANDLE privateKey(const std::string& id) {
        const CK_OBJECT_HANDLE found = find(CKO_PRIVATE_KEY, id);
        EXPECT_NE(found, CK_INVALID_HANDLE) << id;
        return found;
    }

    CK_RV signInit(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE kind) {
        CK_MECHANISM mechanism = {kind, nullptr, 0};
        return f_->C_SignInit(session_, &mechanism, key);
    }
    // C_Sign of an initialised operation; a null output asks for the length only.
    Result sign(std::string data, bool lengthOnly = false) {
        CK_BYTE out[512];
        CK_ULONG length = sizeof out;
        CK_RV rv =
            f_->C_Sign(session_, Bytes(data), data.size(), lengthOnly ? nullptr : out, &length);
        if (lengthOnly)
            return {rv, std::to_string(length)};
        return {rv, rv == CKR_OK ? std::string(reinterpret_cast<char*>(out), length) : ""};
    }
    Result sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE kind, const std::string& data) {
        CK_RV rv = signInit(key, kind);
        if (rv != CKR_OK)
            return {rv, ""};
        return sign(data);
    }
    Result decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE kind, std::string data) {
        CK_MECHANISM mechanism = {kind, nullptr, 0};
        CK_RV rv = f_->C_DecryptInit(session_, &mechanism, key);
        if (rv != CKR_OK)
            return {rv, ""};
        CK_BYTE out[512];
        CK_ULONG length = sizeof out;
        rv = f_->C_Decrypt(session_, Bytes(data), data.size(), out, &length);
        return {rv, rv == CKR_OK ? std::string(reinterpret_cast<char*>(out), length) : ""};
    }

    CK_RV set(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE kind, std::string value) {
        CK_ATTRIBUTE attribute = {kind, value.data(), value.size()};
        return f_->C_SetAttributeValue(session_, object, &attribute, 1);
    }
    std::string get(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE kind) {
        char value[2048];
        CK_ATTRIBUTE attribute = {kind, value, sizeof value};
        if (f_->C_GetAttributeValue(session_, object, &attribute, 1) != CKR_OK)
            return "";
        return std::string(value, attribute.ulValueLen);
    }
    CK_RV destroy(CK_OBJECT_HANDLE object) { return f_->C_DestroyObject(session_, object); }

    // C_CreateObject of a token object of the class; the attributes as type and bytes.
    Result create(CK_OBJECT_CLASS kind,
                  std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>> attributes) {
        CK_BBOOL yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kind, sizeof kind},
                                       {CKA_TOKEN, &yes, sizeof yes}};
        for (auto& [type, value] : attributes)
            t.push_back({type, value.data(), value.size()});
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        const CK_RV rv = f_->C_CreateObject(session_, t.data(), t.size(), &h);
        return {rv, std::to_string(h)};
    }

    // C_GenerateKeyPair of an RSA pair with the given id and size (0: none asked).
    CK_RV generate(std::string id, CK_ULONG bits) {
        CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                              {CKA_ID, id.data(), id.size()},
                              {CKA_MODULUS_BITS, &bits, sizeof bits}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes}};
        CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
        return f_->C_GenerateKeyPair(session_, &mechanism, pub, bits ? 3 : 2, priv, 1, &hPub,
                                     &hPriv);
    }

private:
    static CK_BYTE_PTR Bytes(std::string& data) {
        return reinterpret_cast<CK_BYTE_PTR>(data.data());
    }
    CK_FUNCTION_LIST_PTR f_;
    CK_SESSION_HANDLE session_ = 0;
};

// pkcs11-tool signs with the CNS key under every hash, and with CKM_RSA_PKCS over a DigestInfo
// that openssl made; openssl verifies each against the card's certificate. The card deciphers
// 00 01 FF..FF 00 DigestInfo, as its log shows.
TEST(PcscSign, CnsKeySignaturesVerifyWithOpenssl) {
    PcscLab lab;
    ModelCardWithDump model(lab);
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const auto data = model.file("data.txt");
    peerkit::writeFile(data, std::string("Documento firmato con la carta\n"));
    const std::string sha256Prefix = "3031300d060960864801650304020105000420";
    const std::string digest =
        peerkit::runOk({"openssl", "dgst", "-sha256", "-binary", data.string()});
    const auto digestInfo = model.file("digestinfo.bin");
    peerkit::writeFile(digestInfo, peerkit::fromHex<std::string>(sha256Prefix) + digest);

    const struct {
        std::string mechanism, hash;
        bool digestInfoInput;
    } cases[] = {{"SHA1-RSA-PKCS", "-sha1", false},
                 {"SHA256-RSA-PKCS", "-sha256", false},
                 {"SHA384-RSA-PKCS", "-sha384", false},
                 {"SHA512-RSA-PKCS", "-sha512", false},
                 {"RSA-PKCS", "-sha256", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mechanism);
        model.card().clearLog();
        const auto signature = model.file("signature.bin");
        const auto run = PkcsTool(
            module, {"--login", "--pin", kUserPin, "--sign", "-m", c.mechanism, "--id", Hex(kCnsId),
                     "--input-file", (c.digestInfoInput ? digestInfo : data).string(),
                     "--output-file", signature.string()});
        ASSERT_EQ(run.status, 0) << run.output << module.trace();
        const auto verified =
            peerkit::run({"openssl", "dgst", c.hash, "-verify", model.publicKey("cns0").string(),
                          "-signature", signature.string(), data.string()});
        EXPECT_EQ(verified.status, 0) << verified.output;
        const auto pso = Operations(model.card(), "2a8086");
        ASSERT_EQ(pso.size(), 1u);
        if (c.digestInfoInput) {
            const std::string block =
                "0001" + Repeat("ff", 128 - 3 - 51) + "00" + sha256Prefix + Hex(digest);
            EXPECT_EQ(pso[0], "002a80868100" + block + "80");
        }
    }
}

// What the module sends for each length and mechanism: PKCS#1 type 1 with eight FF bytes at
// least, a whole block as it is, CKM_RSA_X_509 data left-padded with zeros; anything else is
// refused before the card. A length query sends nothing; one signature costs five commands.
TEST(PcscSign, CnsKeyBlocksPerLength) {
    PcscLab lab;
    ModelCardWithDump model(lab);
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    KeySession s(module);
    ASSERT_EQ(s.login(kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE key = s.privateKey(kCnsId);

    const struct {
        CK_MECHANISM_TYPE mechanism;
        size_t length;
        CK_RV rv;
        std::string blockHead;  // hex: the block is this, then the data
    } cases[] = {
        {CKM_RSA_PKCS, 35, CKR_OK, "0001" + Repeat("ff", 90) + "00"},
        {CKM_RSA_PKCS, 117, CKR_OK, "0001" + Repeat("ff", 8) + "00"},
        {CKM_RSA_PKCS, 118, CKR_DATA_LEN_RANGE, ""},
        {CKM_RSA_PKCS, 125, CKR_DATA_LEN_RANGE, ""},
        {CKM_RSA_PKCS, 127, CKR_DATA_LEN_RANGE, ""},
        {CKM_RSA_PKCS, 128, CKR_OK, ""},
        {CKM_RSA_PKCS, 129, CKR_DATA_LEN_RANGE, ""},
        {CKM_RSA_X_509, 20, CKR_OK, Repeat("00", 108)},
        {CKM_RSA_X_509, 128, CKR_OK, ""},
        {CKM_RSA_X_509, 129, CKR_DATA_LEN_RANGE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mechanism) + " " + std::to_string(c.length));
        // A leading zero keeps a whole block below the modulus.
        const std::string data = std::string(1, '\0') + std::string(c.length - 1, 'A');
        ASSERT_EQ(s.signInit(key, c.mechanism), CKR_OK);
        model.card().clearLog();
        const Result size = s.sign(data, true);
        EXPECT_EQ(size.rv, c.rv);
        EXPECT_TRUE(model.card().commands().empty());
        if (c.rv != CKR_OK)
            continue;
        EXPECT_EQ(size.bytes, "128");
        const Result signature = s.sign(data);
        ASSERT_EQ(signature.rv, CKR_OK);
        EXPECT_EQ(Hex(model.verifyRecover("cns0", signature.bytes)), c.blockHead + Hex(data));
        const auto commands = model.card().commands();
        ASSERT_EQ(commands.size(), 5u);
        EXPECT_EQ(commands[0], "0020001000");
        EXPECT_EQ(commands[1], "00a40000023f00");
        EXPECT_EQ(commands[2], "0022f303");
        EXPECT_EQ(commands[3], "0022f1b803830101");
        EXPECT_TRUE(StartsWith(commands[4], "002a808681"));
    }
}

// pkcs11-tool decrypts openssl's PKCS#1 cipher text; CKM_RSA_X_509 gives the whole block back.
// A block without eight padding bytes before its separator, of another type or length, or a DS
// key is refused. The trace holds no text and no PIN.
TEST(PcscSign, CnsKeyDecryption) {
    PcscLab lab;
    ModelCardWithDump model(lab);
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const std::string text = "Chiave di sessione 0123456789";
    const auto plain = model.file("plain.txt"), sealed = model.file("sealed.bin"),
               opened = model.file("opened.bin");
    peerkit::writeFile(plain, text);
    peerkit::runOk({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                    model.publicKey("cns0").string(), "-in", plain.string(), "-out",
                    sealed.string()});
    const auto run = PkcsTool(
        module, {"--login", "--pin", kUserPin, "--decrypt", "-m", "RSA-PKCS", "--id", Hex(kCnsId),
                 "--input-file", sealed.string(), "--output-file", opened.string()});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(peerkit::readFile<std::string>(opened), text);

    KeySession s(module);
    ASSERT_EQ(s.login(kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE key = s.privateKey(kCnsId);
    const std::string tail = std::string(1, '\0') + text;
    auto block = [&](const std::string& head) {
        std::string out = peerkit::fromHex<std::string>(head);
        return out + std::string(128 - out.size() - tail.size(), 'P') + tail;
    };
    const struct {
        std::string block;
        CK_MECHANISM_TYPE mechanism;
        CK_RV rv;
        std::string result;
    } cases[] = {
        {block("0002"), CKM_RSA_PKCS, CKR_OK, text},
        // Eight padding bytes only, then the separator.
        {peerkit::fromHex<std::string>("0002" + Repeat("50", 8) + "00") + std::string(117, 'T'),
         CKM_RSA_PKCS, CKR_OK, std::string(117, 'T')},
        {peerkit::fromHex<std::string>("0002" + Repeat("50", 7) + "00") + std::string(118, 'T'),
         CKM_RSA_PKCS, CKR_ENCRYPTED_DATA_INVALID, ""},
        {peerkit::fromHex<std::string>("000200") + std::string(125 - tail.size(), 'T') + tail,
         CKM_RSA_PKCS, CKR_ENCRYPTED_DATA_INVALID, ""},
        {block("0001"), CKM_RSA_PKCS, CKR_ENCRYPTED_DATA_INVALID, ""},
        {block("0002"), CKM_RSA_X_509, CKR_OK, block("0002")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.block.substr(0, 12)));
        const Result result = s.decrypt(key, c.mechanism, model.encryptRaw("cns0", c.block));
        EXPECT_EQ(result.rv, c.rv);
        EXPECT_EQ(result.bytes, c.result);
    }
    EXPECT_EQ(s.decrypt(key, CKM_RSA_PKCS, std::string(127, 'x')).rv, CKR_ENCRYPTED_DATA_LEN_RANGE);
    EXPECT_EQ(s.decrypt(s.privateKey(kDsId), CKM_RSA_PKCS, std::string(128, 'x')).rv,
              CKR_KEY_TYPE_INCONSISTENT);
    ExpectNotTraced(module, {text, kUserPin});
}

// The DS key with a PIN before each signature, under secure messaging or plain: without a PIN
// dialog the user PIN is the DS PIN. pkcs11-tool and two signatures in one session verify; each
// sends its own VERIFY and PSO COMPUTE DIGITAL SIGNATURE. Data for the card's padding only.
TEST(PcscSign, DsKeySignsWithUserPinAsDsPin) {
    PcscLab lab;
    const std::string slots = "00" + Repeat("010101", 3) + Repeat("00", 20);
    // The DS main file's flags: PIN before each signature, with and without secure messaging.
    const struct {
        std::string main, cla;
    } cases[] = {{"1103" + slots, "0c"}, {"1102" + slots, "00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.main.substr(0, 4));
        ModelCardWithDump model(lab, {"--pin2", kUserPin, "--ds-main", c.main});
        ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
        const auto data = model.file("data.txt"), signature = model.file("ds.sig");
        peerkit::writeFile(data, std::string("Atto firmato con la chiave DS\n"));
        const auto run = PkcsTool(module, {"--login", "--pin", kUserPin, "--sign", "-m",
                                           "SHA256-RSA-PKCS", "--id", Hex(kDsId), "--input-file",
                                           data.string(), "--output-file", signature.string()});
        ASSERT_EQ(run.status, 0) << run.output << module.trace();
        EXPECT_EQ(
            peerkit::run({"openssl", "dgst", "-sha256", "-verify", model.publicKey("ds0").string(),
                          "-signature", signature.string(), data.string()})
                .status,
            0);

        KeySession s(module);
        ASSERT_EQ(s.login(kUserPin), CKR_OK);
        const CK_OBJECT_HANDLE key = s.privateKey(kDsId);
        model.card().clearLog();
        for (int i = 0; i < 2; ++i) {
            const std::string digestInfo(35, char('a' + i));
            const Result signed_ = s.sign(key, CKM_RSA_PKCS, digestInfo);
            ASSERT_EQ(signed_.rv, CKR_OK);
            EXPECT_EQ(Hex(model.verifyRecover("ds0", signed_.bytes)),
                      "0001" + Repeat("ff", 90) + "00" + Hex(digestInfo));
        }
        EXPECT_EQ(Operations(model.card(), "20009a").size(), 2u);
        EXPECT_EQ(Operations(model.card(), "2a9e9a").size(), 2u);
        for (const auto& command : Operations(model.card(), "2a9e9a"))
            EXPECT_TRUE(StartsWith(command, c.cla)) << command;

        EXPECT_EQ(s.sign(key, CKM_RSA_PKCS, std::string(117, 'a')).rv, CKR_OK);
        EXPECT_EQ(s.sign(key, CKM_RSA_PKCS, std::string(118, 'a')).rv, CKR_DATA_LEN_RANGE);
        EXPECT_EQ(s.sign(key, CKM_RSA_PKCS, std::string(128, '\0')).rv, CKR_DATA_LEN_RANGE);
        EXPECT_EQ(s.sign(key, CKM_RSA_X_509, std::string(20, 'a')).rv, CKR_KEY_TYPE_INCONSISTENT);
        EXPECT_EQ(model.counters(), "pin1 3 pin2 3\n");
        ExpectNotTraced(module, {kUserPin, NEXA_SM_KEY});
    }
}

// A 2048-bit DS slot (main file version 2.0: one 1024-bit slot, one of 2048 bits) signs through
// the card's temporary file 811F, the DS PIN before each signature, the data written to the file
// under secure messaging or plain: pkcs11-tool's signature verifies with openssl, as do 2048-bit
// blocks of this program, up to keyBytes - 11 bytes of data; the PSO names the file.
TEST(PcscSign, Ds2048KeySignsThroughTheTemporaryFile) {
    PcscLab lab;
    const std::string kDs2048 = "DS1";
    const std::string slots = "11" + Repeat("010101", 2) + Repeat("00", 23);
    const struct {
        std::string main, cla;
    } cases[] = {{"2003" + slots, "0c"}, {"2002" + slots, "00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.main.substr(0, 4));
        ModelCardWithDump model(lab, {"--pin2", kUserPin, "--ds-main", c.main});
        ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
        const auto data = model.file("data.txt"), signature = model.file("ds.sig");
        peerkit::writeFile(data, std::string("Atto firmato con la chiave DS da 2048 bit\n"));
        const auto run = PkcsTool(module, {"--login", "--pin", kUserPin, "--sign", "-m",
                                           "SHA256-RSA-PKCS", "--id", Hex(kDs2048), "--input-file",
                                           data.string(), "--output-file", signature.string()});
        ASSERT_EQ(run.status, 0) << run.output << module.trace();
        EXPECT_EQ(
            peerkit::run({"openssl", "dgst", "-sha256", "-verify", model.publicKey("ds1").string(),
                          "-signature", signature.string(), data.string()})
                .status,
            0);

        KeySession s(module);
        ASSERT_EQ(s.login(kUserPin), CKR_OK);
        const CK_OBJECT_HANDLE key = s.privateKey(kDs2048);
        model.card().clearLog();
        const std::string digestInfo(51, 'd');
        ASSERT_EQ(s.signInit(key, CKM_RSA_PKCS), CKR_OK);
        EXPECT_EQ(s.sign(digestInfo, true).bytes, "256");
        const Result signed_ = s.sign(digestInfo);
        ASSERT_EQ(signed_.rv, CKR_OK);
        EXPECT_EQ(Hex(model.verifyRecover("ds1", signed_.bytes)),
                  "0001" + Repeat("ff", 256 - 3 - 51) + "00" + Hex(digestInfo));
        const auto pso = Operations(model.card(), "2a9e9a");
        ASSERT_EQ(pso.size(), 1u);
        EXPECT_EQ(pso[0], "002a9e9a02811f");
        const auto written = Operations(model.card(), "d60000");
        ASSERT_EQ(written.size(), 1u);
        EXPECT_TRUE(StartsWith(written[0], c.cla)) << written[0];
        EXPECT_EQ(Operations(model.card(), "20009a").size(), 1u);
        EXPECT_EQ(s.sign(key, CKM_RSA_PKCS, std::string(245, 'a')).rv, CKR_OK);
        EXPECT_EQ(s.sign(key, CKM_RSA_PKCS, std::string(246, 'a')).rv, CKR_DATA_LEN_RANGE);
        EXPECT_EQ(model.counters(), "pin1 3 pin2 3\n");
        ExpectNotTraced(module, {kUserPin, NEXA_SM_KEY});
    }
}

// A user PIN that is not the DS PIN costs one DS try and says so; it is not sent as DS PIN again
// (the next signature asks for a context-specific login), and the right DS PIN then signs.
TEST(PcscSign, WrongDsPinCostsOneTry) {
    PcscLab lab;
    ModelCardWithDump model(lab);
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    KeySession s(module);
    ASSERT_EQ(s.login(kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE key = s.privateKey(kDsId);
    EXPECT_EQ(s.sign(key, CKM_RSA_PKCS, std::string(35, 'a')).rv, CKR_PIN_INCORRECT);
    EXPECT_EQ(model.counters(), "pin1 3 pin2 2\n");
    model.card().clearLog();
    EXPECT_EQ(s.sign(key, CKM_RSA_PKCS, std::string(35, 'a')).rv, CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(model.card().commands(), std::vector<std::string>{"0020001000"});
    EXPECT_EQ(model.counters(), "pin1 3 pin2 2\n");
    ASSERT_EQ(s.signInit(key, CKM_RSA_PKCS), CKR_OK);
    EXPECT_EQ(s.login(kDsPin, CKU_CONTEXT_SPECIFIC), CKR_OK);
    EXPECT_EQ(s.sign(std::string(35, 'a')).rv, CKR_OK);
    EXPECT_EQ(model.counters(), "pin1 3 pin2 3\n");
}

// With the DS PIN apart from the user PIN (dspiniscnspin=false), PyKCS11 logs in with
// CKU_CONTEXT_SPECIFIC for each signature: one login serves one signature; a wrong DS PIN costs
// one try and nothing else is sent.
TEST(PcscSign, ContextSpecificLoginServesOneSignature) {
    PcscLab lab;
    ModelCardWithDump model(lab);
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt).withConf("dspiniscnspin=false\n"));
    const std::string script = R"(
import sys
import PyKCS11
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

module, certificate, counters, user_pin, ds_pin = sys.argv[1:6]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
session = lib.openSession(lib.getSlotList(tokenPresent=True)[0])
session.login(user_pin)
key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                           (PyKCS11.CKA_ID, b"DS0")])[0]
mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)
public = x509.load_der_x509_certificate(open(certificate, "rb").read()).public_key()

def refused(code, action):
    try:
        action()
    except PyKCS11.PyKCS11Error as e:
        assert e.value == code, e
        return
    raise AssertionError("not refused")

def tries():
    return open(counters).read().split()[3]

refused(PyKCS11.CKR_USER_NOT_LOGGED_IN, lambda: session.sign(key, b"first", mechanism))
refused(PyKCS11.CKR_PIN_INCORRECT,
        lambda: session.login("97531864", user_type=PyKCS11.CKU_CONTEXT_SPECIFIC))
assert tries() == "2", tries()
session.login(ds_pin, user_type=PyKCS11.CKU_CONTEXT_SPECIFIC)
assert tries() == "3", tries()
signature = bytes(session.sign(key, b"second", mechanism))
public.verify(signature, b"second", padding.PKCS1v15(), hashes.SHA256())
refused(PyKCS11.CKR_USER_NOT_LOGGED_IN, lambda: session.sign(key, b"third", mechanism))
print("signed once")
)";
    std::vector<std::string> environment = peerkit::sanitizerEnvironment();
    environment.push_back(PcscLab::clientEnvironment());
    const auto run = peerkit::run(
        {"/usr/bin/python3", "-c", script, module.path().string(), model.file("ds0.der").string(),
         model.file("counters").string(), kUserPin, kDsPin},
        {}, environment, peerkit::StandardError::InOutput);
    EXPECT_EQ(run.status, 0) << run.output << module.trace();
    EXPECT_NE(run.output.find("signed once"), std::string::npos) << run.output;
    EXPECT_EQ(Operations(model.card(), "2a9e9a").size(), 1u);
    ExpectNotTraced(module, {kUserPin, kDsPin, "97531864"});
}

// The user PIN changed by another program: the cached one, refused once by the card, ends the
// signature before any key command and is never sent again.
TEST(PcscSign, RefusedCachedPinEndsSigning) {
    PcscLab lab;
    ModelCardWithDump model(lab, {"--pin2", kUserPin});
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    KeySession s(module);
    ASSERT_EQ(s.login(kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE key = s.privateKey(kCnsId);
    ASSERT_EQ(s.sign(key, CKM_RSA_PKCS, std::string(35, 'a')).rv, CKR_OK);

    ASSERT_EQ(
        PkcsTool(module, {"--login", "--pin", kUserPin, "--change-pin", "--new-pin", "24681357"})
            .status,
        0);
    EXPECT_NE(PkcsTool(module, {"--login", "--pin", "97531864", "-O"}).status, 0);
    EXPECT_EQ(model.counters(), "pin1 2 pin2 3\n");

    model.card().clearLog();
    EXPECT_EQ(s.sign(key, CKM_RSA_PKCS, std::string(35, 'a')).rv, CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(model.counters(), "pin1 1 pin2 3\n");
    EXPECT_EQ(s.sign(key, CKM_RSA_PKCS, std::string(35, 'a')).rv, CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(model.counters(), "pin1 1 pin2 3\n");
    EXPECT_TRUE(Operations(model.card(), "2a8086").empty());
    EXPECT_EQ(Operations(model.card(), "200010").size(), 2u);
}

// A PIN dialog helper beside the module: the testing stand-in (one answer for every question),
// or a helper of the test's own that answers the PIN request and the message each from a file.
class PinDialog {
public:
    PinDialog(const ModuleCopy& module, const std::string& ownScript)
        : path_(module.path().string() + "_pin.py") {
        if (ownScript.empty())
            std::filesystem::copy_file(NEXA_PIN_STUB, path_);
        else
            peerkit::writeFile(path_, ownScript);
        setenv("PIN_STUB_DIR", dir_.path().c_str(), 1);
    }
    ~PinDialog() { unsetenv("PIN_STUB_DIR"); }
    PinDialog(const PinDialog&) = delete;
    PinDialog& operator=(const PinDialog&) = delete;

    void write(const std::string& name, const std::string& text) {
        peerkit::writeFile(dir_.path() / name, text);
    }

private:
    peerkit::TempDir dir_;
    std::string path_;
};

const char* kAnswerPerQuestion = R"(import os, sys
folder = os.environ["PIN_STUB_DIR"]
sys.stdout.write(open(os.path.join(folder, sys.argv[1])).read())
)";

// The DS PIN from the dialog, for each signature: a right one signs (verified in the dialog and
// before the signature); a cancel ends with CKR_FUNCTION_FAILED and sends nothing; a wrong one
// costs one try and is asked again only when the user confirms the message, never re-sent; a
// PIN blocked on the way ends with CKR_PIN_LOCKED.
TEST(PcscSign, DsPinFromTheDialog) {
    PcscLab lab;
    const struct {
        std::string script;  // empty: the testing stand-in
        std::string answer;  // to the PIN request (and, for the stand-in, to the message)
        std::string message;
        CK_RV rv;
        size_t verifications;
        std::string counters;
    } cases[] = {
        {"", std::string("1\n") + kDsPin, "", CKR_OK, 2, "pin1 3 pin2 3\n"},
        {"", "0\n", "", CKR_FUNCTION_FAILED, 0, "pin1 3 pin2 3\n"},
        {"", "1\n97531864", "", CKR_PIN_LOCKED, 3, "pin1 3 pin2 0\n"},
        {kAnswerPerQuestion, "1\n97531864", "0", CKR_PIN_INCORRECT, 1, "pin1 3 pin2 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer + " / " + c.message);
        ModelCardWithDump model(lab);
        ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
        PinDialog dialog(module, c.script);
        dialog.write("answer", c.answer);
        dialog.write("getpin", c.answer);
        dialog.write("message", c.message);
        KeySession s(module);
        ASSERT_EQ(s.login(kUserPin), CKR_OK);
        const CK_OBJECT_HANDLE key = s.privateKey(kDsId);
        model.card().clearLog();
        const Result signature = s.sign(key, CKM_RSA_PKCS, std::string(35, 'd'));
        EXPECT_EQ(signature.rv, c.rv);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(Hex(model.verifyRecover("ds0", signature.bytes)),
                      "0001" + Repeat("ff", 90) + "00" + Repeat("64", 35));
        }
        EXPECT_EQ(Operations(model.card(), "20009a").size(), c.verifications);
        EXPECT_EQ(Operations(model.card(), "2a9e9a").size(), c.rv == CKR_OK ? 1u : 0u);
        EXPECT_EQ(model.counters(), c.counters);
    }
}

// Two programs sign at once, fifty times each, through the same card: every signature verifies.
TEST(PcscSign, TwoProgramsSignAtOnce) {
    PcscLab lab;
    ModelCardWithDump model(lab);
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const std::string script = R"(
import os, sys
module, certificate, pin = sys.argv[1:4]

def signer(name):
    import PyKCS11
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    public = x509.load_der_x509_certificate(open(certificate, "rb").read()).public_key()
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(lib.getSlotList(tokenPresent=True)[0])
    session.login(pin)
    key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                               (PyKCS11.CKA_ID, b"CNS0")])[0]
    mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)
    for i in range(50):
        data = ("%s %d" % (name, i)).encode()
        signature = bytes(session.sign(key, data, mechanism))
        public.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())

children = []
for name in ("primo", "secondo"):
    pid = os.fork()
    if pid == 0:
        try:
            signer(name)
        except BaseException as e:
            print(name, repr(e), flush=True)
            os._exit(1)
        os._exit(0)
    children.append(pid)
failed = [pid for pid in children if os.waitpid(pid, 0)[1] != 0]
print("failed" if failed else "all verified")
)";
    std::vector<std::string> environment = peerkit::sanitizerEnvironment();
    environment.push_back(PcscLab::clientEnvironment());
    const auto run = peerkit::run({"/usr/bin/python3", "-c", script, module.path().string(),
                                   model.file("cns0.der").string(), kUserPin},
                                  {}, environment, peerkit::StandardError::InOutput);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("all verified"), std::string::npos) << run.output;
    EXPECT_EQ(Operations(model.card(), "2a8086").size(), 100u);
}

// A card pulled at the key command: an error, no signature, no crash.
TEST(PcscSign, CardPulledAtTheKeyCommand) {
    const struct { std::string at, id; } cases[] = {{"002a8086", kCnsId}, {"0c2a9e9a", kDsId}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        PcscLab lab;
        ModelCardWithDump model(lab, {"--pull-at", c.at, "--pin2", kUserPin});
        ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
        KeySession s(module);
        ASSERT_EQ(s.login(kUserPin), CKR_OK);
        const auto key = s.privateKey(c.id);
        const Result signature = s.sign(key, CKM_RSA_PKCS, std::string(35, 'p'));
        EXPECT_NE(signature.rv, CKR_OK);
        EXPECT_TRUE(signature.bytes.empty());
    }
}

// pkcs11-tool's own test of the keys and mechanisms on a card without DS keys: every
// signature and decryption mechanism of the CNS key passes.
TEST(PcscSign, PkcsToolTestWithoutDsKeys) {
    PcscLab lab;
    ModelCardWithDump model(lab, {"--ds-root", "none"});
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const auto run = PkcsTool(module, {"--login", "--pin", kUserPin, "--test"});
    const size_t signatures = run.output.find("testing signature mechanisms:");
    const size_t decryption = run.output.find("Decryption (currently only for RSA)");
    ASSERT_NE(signatures, std::string::npos) << run.output;
    ASSERT_NE(decryption, std::string::npos) << run.output;
    for (const char* line :
         {"RSA-X-509: OK", "RSA-PKCS: OK", "SHA1-RSA-PKCS: OK", "SHA256-RSA-PKCS: OK"})
        EXPECT_NE(run.output.find(line, signatures), std::string::npos) << line << run.output;
    for (const char* line : {"RSA-PKCS: OK", "RSA-X-509: OK"})
        EXPECT_NE(run.output.find(line, decryption), std::string::npos) << line << run.output;
    for (const char* call : {"C_Sign failed", "C_SignFinal failed", "C_Decrypt failed"})
        EXPECT_EQ(run.output.find(call), std::string::npos) << call << run.output;
}

// Key-pair requests the card cannot take are refused before any command: without a login, a
// second CNS key, a CNS key or a Full-P11 key of 2048 bits on a card without the capability, a
// size other than 1024 or 2048 bits.
TEST(PcscSign, KeyGenerationRefusedBeforeTheCard) {
    PcscLab lab;
    const struct {
        std::vector<std::string> card;
        bool login;
        std::string id;
        CK_ULONG bits;
        CK_RV rv;
    } cases[] = {
        {{}, false, kCnsId, 1024, CKR_USER_NOT_LOGGED_IN},
        {{}, true, kCnsId, 1024, CKR_DEVICE_MEMORY},
        {{}, true, kCnsId, 0, CKR_DEVICE_MEMORY},
        {{"--no-cns"}, true, kCnsId, 2048, CKR_ATTRIBUTE_VALUE_INVALID},
        {{"--p11-info", std::string(128, '0')}, true, "chiave", 2048, CKR_ATTRIBUTE_VALUE_INVALID},
        {{"--p11-info", std::string(128, '0')}, true, "chiave", 3072, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + std::to_string(c.bits));
        ModelCardWithDump model(lab, c.card);
        ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
        KeySession s(module);
        if (c.login) {
            ASSERT_EQ(s.login(kUserPin), CKR_OK);
        }
        CK_TOKEN_INFO info;
        ASSERT_EQ(module.f->C_GetTokenInfo(0, &info), CKR_OK);
        model.card().clearLog();
        EXPECT_EQ(s.generate(c.id, c.bits), c.rv);
        EXPECT_TRUE(model.card().commands().empty());
    }
}

// Another process signs with the key of the id; openssl verifies the signature against the
// public key read back through the module, which is returned as a PEM file.
std::filesystem::path ExpectSignsWithReadBackKey(const ModuleCopy& module,
                                                 const ModelCardWithDump& model,
                                                 const std::string& id) {
    const auto data = model.file("data.txt"), signature = model.file("signature.bin");
    const auto der = model.file("generated.der"), pem = model.file("generated.pem");
    peerkit::writeFile(data, std::string("Firmato con la chiave appena generata\n"));
    const auto signing = PkcsTool(
        module, {"--login", "--pin", kUserPin, "--sign", "-m", "SHA256-RSA-PKCS", "--id", Hex(id),
                 "--input-file", data.string(), "--output-file", signature.string()});
    EXPECT_EQ(signing.status, 0) << signing.output << module.trace();
    const auto read = PkcsTool(module, {"--read-object", "--type", "pubkey", "--id", Hex(id),
                                        "--output-file", der.string()});
    EXPECT_EQ(read.status, 0) << read.output;
    peerkit::runOk(
        {"openssl", "pkey", "-pubin", "-inform", "DER", "-in", der.string(), "-out", pem.string()});
    const auto verified = peerkit::run({"openssl", "dgst", "-sha256", "-verify", pem.string(),
                                        "-signature", signature.string(), data.string()});
    EXPECT_EQ(verified.status, 0) << verified.output;
    return pem;
}

// pkcs11-tool generates the CNS key on a card that has none: one GENERATE KEY PAIR; the model's
// public-key file holds the modulus the module shows; another process signs with the new key and
// openssl verifies against the public key read back through the module.
TEST(PcscSign, CnsKeyGeneratedOnTheCardSigns) {
    PcscLab lab;
    ModelCardWithDump model(lab, {"--cns-key-absent"});
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const auto generated =
        PkcsTool(module, {"--login", "--pin", kUserPin, "--keypairgen", "-m",
                          "RSA-PKCS-KEY-PAIR-GEN", "--key-type", "rsa:1024", "--id", Hex(kCnsId)});
    ASSERT_EQ(generated.status, 0) << generated.output << module.trace();
    const auto generation = Operations(model.card(), "460000");
    ASSERT_EQ(generation.size(), 1u);
    EXPECT_EQ(generation[0], "004600000620013f010000");
    const auto pem = ExpectSignsWithReadBackKey(module, model, kCnsId);
    std::string modulus =
        peerkit::runOk({"openssl", "rsa", "-pubin", "-in", pem.string(), "-noout", "-modulus"});
    modulus = modulus.substr(modulus.find('=') + 1, 256);
    for (auto& c : modulus)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string records = peerkit::readFile<std::string>(model.file("files/3F01"));
    EXPECT_EQ(records.substr(0, 8 + 256), "10828100" + modulus);
}

// Once generated, the CNS key is present: a second request in the same process is refused
// before the card, so the new key is never replaced. A card pulled at the command: an error.
TEST(PcscSign, CnsKeyGeneratedOnce) {
    PcscLab lab;
    {
        ModelCardWithDump model(lab, {"--cns-key-absent"});
        ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
        KeySession s(module);
        ASSERT_EQ(s.login(kUserPin), CKR_OK);
        EXPECT_EQ(s.generate(kCnsId, 1024), CKR_OK) << module.trace();
        EXPECT_EQ(s.generate(kCnsId, 1024), CKR_DEVICE_MEMORY);
        EXPECT_EQ(Operations(model.card(), "460000").size(), 1u);
        const Result signature = s.sign(s.privateKey(kCnsId), CKM_RSA_PKCS, std::string(35, 'g'));
        EXPECT_EQ(signature.rv, CKR_OK);
    }
    ModelCardWithDump model(lab, {"--cns-key-absent", "--pull-at", "00460000"});
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    KeySession s(module);
    ASSERT_EQ(s.login(kUserPin), CKR_OK);
    EXPECT_NE(s.generate(kCnsId, 1024), CKR_OK);
}

// pkcs11-tool generates a DS pair (id "DS") into the first free slot of the size asked: the card
// gets GENERATE KEY PAIR in its long form for key 0x10 + slot with the slot's public-key file, the
// DS main file marks private and public key present; another process signs with the new key
// (the user PIN as DS PIN) and openssl verifies against the public key read back.
TEST(PcscSign, DsKeyGeneratedInAFreeSlotSigns) {
    PcscLab lab;
    const std::string freeSlots = "010101000000000000" + Repeat("00", 20);
    const struct {
        std::string main, size, states;
    } cases[] = {
        {"110300" + freeSlots, "rsa:1024", "010101010100000000"},
        {"110200" + freeSlots, "rsa:1024", "010101010100000000"},
        {"200311010101000000" + Repeat("00", 23), "rsa:2048", "010101010100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.main.substr(0, 6) + " " + c.size);
        ModelCardWithDump model(lab, {"--pin2", kUserPin, "--ds-main", c.main});
        ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
        const auto generated =
            PkcsTool(module, {"--login", "--pin", kUserPin, "--keypairgen", "-m",
                              "RSA-PKCS-KEY-PAIR-GEN", "--key-type", c.size, "--id", Hex("DS")});
        ASSERT_EQ(generated.status, 0) << generated.output << module.trace();
        const auto generation = Operations(model.card(), "460000");
        ASSERT_EQ(generation.size(), 1u);
        EXPECT_EQ(generation[0], "00460000082011801100000000");
        const std::string main = Hex(peerkit::readFile<std::string>(model.file("files/1400-8100")));
        EXPECT_EQ(main.substr(6, c.states.size()), c.states);
        ExpectSignsWithReadBackKey(module, model, "DS1");
        EXPECT_EQ(model.counters(), "pin1 3 pin2 3\n");
    }
}

// pkcs11-tool deletes the CNS key, the PDATA and a DS certificate: the CNS public-key file is
// erased (records 10 82 FF.. and 11 05 FF..), the PDATA's first byte is 00, the DS main file
// marks the certificate gone; a new process lists none of them and still the DS key.
TEST(PcscSign, CnsAndDsObjectsDeleted) {
    PcscLab lab;
    ModelCardWithDump model(lab);
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const struct {
        std::string type, id;
    } deletions[] = {{"privkey", kCnsId}, {"data", ""}, {"cert", kDsId}};
    for (const auto& d : deletions) {
        SCOPED_TRACE(d.type + " " + d.id);
        std::vector<std::string> arguments = {"--login",         "--pin",  kUserPin,
                                              "--delete-object", "--type", d.type};
        if (d.id.empty())
            arguments.insert(arguments.end(), {"--label", "PDATA"});
        else
            arguments.insert(arguments.end(), {"--id", Hex(d.id)});
        const auto run = PkcsTool(module, arguments);
        ASSERT_EQ(run.status, 0) << run.output << module.trace();
    }
    const std::string records = peerkit::readFile<std::string>(model.file("files/3F01"));
    EXPECT_EQ(records, "1082" + Repeat("ff", 130) + "\n" + "1105" + Repeat("ff", 5) + "\n");
    EXPECT_EQ(Hex(peerkit::readFile<std::string>(model.file("files/1100-1102")).substr(0, 2)),
              "0044");
    const std::string main = Hex(peerkit::readFile<std::string>(model.file("files/1400-8100")));
    EXPECT_EQ(main.substr(6, 18),
              "010100"
              "010101"
              "010101");

    KeySession s(module);
    ASSERT_EQ(s.login(kUserPin), CKR_OK);
    EXPECT_EQ(s.find(CKO_PRIVATE_KEY, kCnsId), CK_INVALID_HANDLE);
    EXPECT_EQ(s.find(CKO_CERTIFICATE, kDsId), CK_INVALID_HANDLE);
    EXPECT_NE(s.find(CKO_CERTIFICATE, kCnsId), CK_INVALID_HANDLE);
    EXPECT_NE(s.find(CKO_PRIVATE_KEY, kDsId), CK_INVALID_HANDLE);
}

// A deletion the card refuses (6982) is reported and changes nothing: the certificate stays
// listed and usable, the DS main file unchanged; once the card allows it, it goes.
TEST(PcscSign, RefusedDeletionKeepsTheObject) {
    PcscLab lab;
    ModelCardWithDump model(lab);
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    KeySession s(module);
    ASSERT_EQ(s.login(kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE cert = s.find(CKO_CERTIFICATE, kDsId);
    ASSERT_NE(cert, CK_INVALID_HANDLE);
    model.card().control("refuse-delete on");
    EXPECT_EQ(s.destroy(cert), CKR_USER_NOT_LOGGED_IN);
    const CK_OBJECT_HANDLE kept = s.find(CKO_CERTIFICATE, kDsId);
    EXPECT_EQ(kept, cert);
    EXPECT_EQ(s.get(cert, CKA_VALUE), peerkit::readFile<std::string>(model.file("ds0.der")));
    EXPECT_FALSE(std::filesystem::exists(model.file("files/1400-8100")));
    EXPECT_TRUE(Operations(model.card(), "d60003").empty());
    model.card().control("refuse-delete off");
    EXPECT_EQ(s.destroy(kept), CKR_OK);
    EXPECT_EQ(s.find(CKO_CERTIFICATE, kDsId), CK_INVALID_HANDLE);
}

// A 2048-bit Full-P11 key signs and deciphers through the temporary file 7F0F, which the module
// creates in the key's folder: a PKCS#1 signature and a decryption of openssl's encryption,
// judged against the key's certificate.
TEST(PcscSign, FullP11Key2048ThroughTheTemporaryFile) {
    PcscLab lab;
    ModelCardWithDump model(lab, {"--p11-object", "priv:0:id=W:bits=2048:kid=65", "--p11-object",
                                  "cert:1:id=W:bits=2048"});
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    KeySession s(module);
    ASSERT_EQ(s.login(kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE key = s.privateKey("W");
    const std::string digestInfo(51, 'w');
    const Result signature = s.sign(key, CKM_RSA_PKCS, digestInfo);
    ASSERT_EQ(signature.rv, CKR_OK) << module.trace();
    EXPECT_EQ(Hex(model.verifyRecover("p11-W", signature.bytes)),
              "0001" + Repeat("ff", 256 - 3 - 51) + "00" + Hex(digestInfo));
    EXPECT_EQ(Operations(model.card(), "e00000").size(), 1u);
    EXPECT_EQ(Operations(model.card(), "2a8086").back(), "002a8086027f0f");

    const auto text = model.file("text.bin"), cipher = model.file("cipher.bin");
    peerkit::writeFile(text, std::string("Testo riservato per la chiave da 2048 bit"));
    peerkit::runOk({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                    model.publicKey("p11-W").string(), "-in", text.string(), "-out",
                    cipher.string()});
    const Result plain = s.decrypt(key, CKM_RSA_PKCS, peerkit::readFile<std::string>(cipher));
    ASSERT_EQ(plain.rv, CKR_OK);
    EXPECT_EQ(plain.bytes, "Testo riservato per la chiave da 2048 bit");
    ExpectNotTraced(module, {kUserPin, "Testo riservato"});
}

// A Full-P11 private key leaves the card before its slot is freed: key objects 21 kid and 20 kid,
// then its attribute files, the main file last, then the information file. A card refusing the
// deletion (6982) keeps the key usable and the store's tables as they were.
TEST(PcscSign, FullP11KeyDeletedOnlyOnceTheCardDeletesIt) {
    PcscLab lab;
    ModelCardWithDump model(lab, {"--p11-object", "priv:0:id=K:kid=34", "--p11-object",
                                  "pub:1:id=K", "--p11-object", "cert:2:id=K"});
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    KeySession s(module);
    ASSERT_EQ(s.login(kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE key = s.privateKey("K");
    model.card().control("refuse-delete on");
    model.card().clearLog();
    EXPECT_EQ(s.destroy(key), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Operations(model.card(), "e40000"), std::vector<std::string>{"00e40000022122"});
    EXPECT_FALSE(std::filesystem::exists(model.file("files/2FFF-0000")));
    const CK_OBJECT_HANDLE kept = s.privateKey("K");
    EXPECT_EQ(s.sign(kept, CKM_RSA_PKCS, std::string(35, 'k')).rv, CKR_OK);

    model.card().control("refuse-delete off");
    model.card().clearLog();
    EXPECT_EQ(s.destroy(kept), CKR_OK);
    std::vector<std::string> deletions = {"00e40000022122", "00e40000022022"};
    for (const char* fid : {"8011", "8012", "8013", "8016", "8017", "8010"})
        deletions.push_back(std::string("00e4000002") + fid);
    EXPECT_EQ(Operations(model.card(), "e40000"), deletions);
    const std::string info = Hex(peerkit::readFile<std::string>(model.file("files/2FFF-0000")));
    EXPECT_EQ(info.substr(4, 8), "06000000");
    EXPECT_EQ(s.find(CKO_PRIVATE_KEY, "K"), CK_INVALID_HANDLE);

    // A new process lists the public key and the certificate of the id, and no private key.
    const auto listing = PkcsTool(module, {"--login", "--pin", kUserPin, "--list-objects"});
    size_t objects = 0;
    for (size_t at = listing.output.find("ID:         4b"); at != std::string::npos;
         at = listing.output.find("ID:         4b", at + 1))
        ++objects;
    EXPECT_EQ(objects, 2u) << listing.output;
}

// CNS and DS objects change in memory only, and only what their class allows: a label, an id;
// never the class or CKA_PRIVATE (a private key made public would show without a login).
TEST(PcscSign, CnsAndDsObjectsChangeOnlyAllowedAttributes) {
    PcscLab lab;
    ModelCardWithDump model(lab);
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    KeySession s(module);
    const CK_OBJECT_HANDLE cnsCert = s.find(CKO_CERTIFICATE, kCnsId);
    EXPECT_EQ(s.set(cnsCert, CKA_LABEL, "Mio certificato"), CKR_OK);
    EXPECT_EQ(s.get(cnsCert, CKA_LABEL), "Mio certificato");
    ASSERT_EQ(s.login(kUserPin), CKR_OK);
    const CK_BBOOL no = CK_FALSE;
    const std::string falseValue(reinterpret_cast<const char*>(&no), sizeof no);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    const std::string dataValue(reinterpret_cast<const char*>(&dataClass), sizeof dataClass);
    const struct {
        CK_OBJECT_CLASS kind;
        std::string id;
        CK_ATTRIBUTE_TYPE attribute;
        std::string value;
        CK_RV rv;
    } cases[] = {
        {CKO_PRIVATE_KEY, kCnsId, CKA_PRIVATE, falseValue, CKR_ATTRIBUTE_TYPE_INVALID},
        {CKO_PRIVATE_KEY, kDsId, CKA_CLASS, dataValue, CKR_ATTRIBUTE_TYPE_INVALID},
        {CKO_CERTIFICATE, kDsId, CKA_SIGN, falseValue, CKR_ATTRIBUTE_TYPE_INVALID},
        {CKO_PUBLIC_KEY, kCnsId, CKA_DECRYPT, falseValue, CKR_ATTRIBUTE_TYPE_INVALID},
        {CKO_PRIVATE_KEY, kDsId, CKA_LABEL, "Firma", CKR_OK},
        {CKO_PRIVATE_KEY, kCnsId, CKA_SIGN, falseValue, CKR_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + std::to_string(c.attribute));
        const CK_OBJECT_HANDLE object = s.find(c.kind, c.id);
        ASSERT_NE(object, CK_INVALID_HANDLE);
        const std::string before = s.get(object, c.attribute);
        EXPECT_EQ(s.set(object, c.attribute, c.value), c.rv);
        EXPECT_EQ(s.get(object, c.attribute), c.rv == CKR_OK ? c.value : before);
    }
    EXPECT_NE(s.find(CKO_PRIVATE_KEY, kCnsId), CK_INVALID_HANDLE);
    EXPECT_FALSE(std::filesystem::exists(model.file("files")));
}

// A DS key without a PIN for each signature, its PIN never verified: the card's refusal (6982)
// asks for a login when the DS PIN is its own, else it is a failure; after a context-specific
// login the key signs.
TEST(PcscSign, DsRefusalWithoutVerifiedPin) {
    PcscLab lab;
    const std::string main = "1100" + std::string("00") + Repeat("010101", 3) + Repeat("00", 20);
    const struct {
        std::string conf;
        CK_RV rv;
    } cases[] = {{"dspiniscnspin=false\n", CKR_USER_NOT_LOGGED_IN},
                 {"dspiniscnspin=true\n", CKR_FUNCTION_FAILED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf);
        ModelCardWithDump model(lab, {"--ds-main", main});
        ModuleCopy module(ModuleOptions().withProgram(std::nullopt).withConf(c.conf));
        KeySession s(module);
        ASSERT_EQ(s.login(kUserPin), CKR_OK);
        const CK_OBJECT_HANDLE key = s.privateKey(kDsId);
        EXPECT_EQ(s.sign(key, CKM_RSA_PKCS, std::string(35, 'r')).rv, c.rv);
        EXPECT_EQ(Operations(model.card(), "2a9e9a").size(), 1u);
        ASSERT_EQ(s.signInit(key, CKM_RSA_PKCS), CKR_OK);
        ASSERT_EQ(s.login(kDsPin, CKU_CONTEXT_SPECIFIC), CKR_OK);
        const Result signature = s.sign(std::string(35, 'r'));
        ASSERT_EQ(signature.rv, CKR_OK);
        EXPECT_EQ(Hex(model.verifyRecover("ds0", signature.bytes)),
                  "0001" + Repeat("ff", 90) + "00" + Repeat("72", 35));
    }
}

// A key made by openssl, with its certificate, in the forms pkcs11-tool writes.
struct OpensslKey {
    OpensslKey(const std::filesystem::path& folder, int bits)
        : pem(folder / "key.pem"),
          key(folder / "key.der"),
          pub(folder / "pub.der"),
          cert(folder / "cert.der"),
          pubPem(folder / "pub.pem") {
        peerkit::runOk({"openssl", "req", "-x509", "-newkey", "rsa:" + std::to_string(bits),
                        "-nodes", "-keyout", pem.string(), "-subj", "/CN=Firma di prova", "-days",
                        "30", "-outform", "DER", "-out", cert.string()});
        peerkit::runOk(
            {"openssl", "pkey", "-in", pem.string(), "-outform", "DER", "-out", key.string()});
        peerkit::runOk({"openssl", "pkey", "-in", pem.string(), "-pubout", "-outform", "DER",
                        "-out", pub.string()});
        peerkit::runOk(
            {"openssl", "pkey", "-in", pem.string(), "-pubout", "-out", pubPem.string()});
    }
    std::filesystem::path pem, key, pub, cert, pubPem;
};

// The attribute file of a value: 00, length and CRC-16 (python3's) big-endian, the value.
std::string AttributeFileHex(const std::string& value) {
    const std::string crc = peerkit::runOk(
        {"/usr/bin/python3", "-c",
         "import binascii,sys;print('%04x' % binascii.crc_hqx(bytes.fromhex(sys.argv[1]),0xFFFF))",
         Hex(value)});
    char length[5];
    snprintf(length, sizeof length, "%04zx", value.size());
    return "00" + std::string(length) + crc.substr(0, 4) + Hex(value);
}

std::string DumpHex(const ModelCardWithDump& model, const std::string& name) {
    const auto path = model.file("files/" + name);
    return std::filesystem::exists(path) ? Hex(peerkit::readFile<std::string>(path)) : "";
}

// pkcs11-tool writes an openssl certificate, its private key, its public key and two data
// objects into an empty Full-P11 store: the files, main files, attribute files (with their CRC)
// and the information file's bits are the store's layout; a new process lists them, signs with
// the imported key (openssl verifies against the certificate) and deletes them again.
TEST(PcscSign, FullP11ObjectsWrittenByPkcsTool) {
    PcscLab lab;
    ModelCardWithDump model(lab, {"--p11-info", std::string(128, '0')});
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const OpensslKey key(model.file(""), 1024);
    const auto data = model.file("dati.bin");
    peerkit::writeFile(data, std::string("Dati riservati del titolare"));
    const std::vector<std::string> login = {"--login", "--pin", kUserPin};
    const std::vector<std::vector<std::string>> writes = {
        {"--write-object", key.cert.string(), "--type", "cert", "--id", "4b31", "--label", "Mia"},
        {"--write-object", key.key.string(), "--type", "privkey", "--id", "4b31", "--label", "Mia",
         "--usage-sign"},
        {"--write-object", key.pub.string(), "--type", "pubkey", "--id", "4b31", "--label", "Mia"},
        {"--write-object", data.string(), "--type", "data", "--label", "Appunti",
         "--application-label", "Tavrin"},
        {"--write-object", data.string(), "--type", "data", "--label", "Segreto",
         "--application-label", "Tavrin", "--private"},
    };
    for (auto arguments : writes) {
        arguments.insert(arguments.begin(), login.begin(), login.end());
        const auto written = PkcsTool(module, arguments);
        ASSERT_EQ(written.status, 0) << written.output << module.trace();
    }
    // Slots 0-4: certificate, private key, public key, data, private data.
    EXPECT_EQ(DumpHex(model, "2FFF-0000").substr(4, 12), "1f0000000100");
    const std::string cert = peerkit::readFile<std::string>(key.cert);
    EXPECT_EQ(DumpHex(model, "2FFF-8028"), AttributeFileHex(cert));
    EXPECT_EQ(DumpHex(model, "2FFF-8021"), AttributeFileHex("Mia"));
    EXPECT_EQ(DumpHex(model, "2FFF-8022"), AttributeFileHex("K1"));
    EXPECT_EQ(DumpHex(model, "2FFF-8020").substr(40, 10), "002fff8020");
    // The private key's main file: sign, not local; 1024 bits, kind 03 and key slot 21.
    const std::string privMain = DumpHex(model, "2FFF-8110");
    ASSERT_EQ(privMain.size(), 64u);
    EXPECT_EQ(std::stoi(privMain.substr(0, 2), nullptr, 16) & 0x2a, 0x22) << privMain;
    EXPECT_EQ(privMain.substr(36, 14), "0400032fff0021");
    EXPECT_EQ(DumpHex(model, "2FFF-8112"), AttributeFileHex("K1"));
    // The public key: two records in its value file, its main file naming it.
    EXPECT_EQ(DumpHex(model, "2FFF-8200").substr(36, 14), "0400002fff8208");
    const std::string records = peerkit::readFile<std::string>(model.file("files/2FFF-8208"));
    EXPECT_EQ(records.substr(0, 8), "10828100") << records;
    EXPECT_NE(records.find("\n11050400010001\n"), std::string::npos) << records;
    EXPECT_EQ(DumpHex(model, "2FFF-8348"), AttributeFileHex("Dati riservati del titolare"));
    EXPECT_EQ(DumpHex(model, "2FFF-8340").substr(0, 4), "0100");
    EXPECT_EQ(DumpHex(model, "2FFF-8440").substr(0, 4), "0300");

    // Without a login the private data object's value stays unread; with it, a new process
    // lists every object and signs with the imported key.
    const auto open = PkcsTool(module, {"--list-objects"});
    EXPECT_EQ(open.output.find("Segreto"), std::string::npos) << open.output;
    const auto listing = PkcsTool(module, {"--login", "--pin", kUserPin, "--list-objects"});
    for (const char* text : {"Segreto", "Appunti", "Firma di prova", "Private Key Object"})
        EXPECT_NE(listing.output.find(text), std::string::npos) << text << listing.output;
    const auto input = model.file("in.txt"), signature = model.file("sig.bin");
    peerkit::writeFile(input, std::string("Documento da firmare"));
    const auto signing =
        PkcsTool(module, {"--login", "--pin", kUserPin, "--sign", "--id", "4b31", "-m",
                          "SHA256-RSA-PKCS", "-i", input.string(), "-o", signature.string()});
    ASSERT_EQ(signing.status, 0) << signing.output;
    peerkit::runOk({"openssl", "dgst", "-sha256", "-verify", key.pubPem.string(), "-signature",
                    signature.string(), input.string()});
    ExpectNotTraced(module, {kUserPin, "Dati riservati"});

    for (const char* type : {"privkey", "pubkey", "cert"}) {
        const auto deleted = PkcsTool(module, {"--login", "--pin", kUserPin, "--delete-object",
                                               "--type", type, "--id", "4b31"});
        EXPECT_EQ(deleted.status, 0) << deleted.output;
    }
    EXPECT_EQ(DumpHex(model, "2FFF-0000").substr(4, 12), "180000000000");
}

// pkcs11-tool generates a pair in an empty Full-P11 store: the private key in object slot 0 and
// key slot 21 (41 for 2048 bits on an Incard card), the public key in slot 1 with its value file;
// both marked local. Another process signs and openssl verifies against the key read back.
TEST(PcscSign, FullP11KeyGeneratedSigns) {
    PcscLab lab;
    const struct {
        std::vector<std::string> card;
        int bits;
        std::string privateTail, publicTail, info;
    } cases[] = {
        {{}, 1024, "0400032fff0021", "0400002fff8108", "030000000100"},
        {{"--incard", "full"}, 2048, "0800032fff0041", "0800002fff8108", "030000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        std::vector<std::string> card = {"--p11-info", std::string(128, '0')};
        card.insert(card.end(), c.card.begin(), c.card.end());
        ModelCardWithDump model(lab, card);
        ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
        const auto generated = PkcsTool(
            module,
            {"--login", "--pin", kUserPin, "--keypairgen", "-m", "RSA-PKCS-KEY-PAIR-GEN",
             "--key-type", "rsa:" + std::to_string(c.bits), "--id", "4731", "--label", "Generata"});
        ASSERT_EQ(generated.status, 0) << generated.output << module.trace();
        EXPECT_EQ(Operations(model.card(), "460000").size(), 1u);
        const std::string privMain = DumpHex(model, "2FFF-8010");
        ASSERT_EQ(privMain.size(), 64u);
        EXPECT_EQ(privMain.substr(36, 14), c.privateTail);
        EXPECT_EQ(std::stoi(privMain.substr(0, 2), nullptr, 16) & 0x08, 0x08) << privMain;
        EXPECT_EQ(DumpHex(model, "2FFF-8100").substr(36, 14), c.publicTail);
        EXPECT_EQ(DumpHex(model, "2FFF-8012"), AttributeFileHex("G1"));
        EXPECT_EQ(DumpHex(model, "2FFF-8101"), AttributeFileHex("Generata"));
        const std::string info = DumpHex(model, "2FFF-0000");
        EXPECT_EQ(info.substr(4, 12), c.info);
        if (c.bits == 2048) {
            EXPECT_EQ(info.substr(20, 2), "01");
        }
        ExpectSignsWithReadBackKey(module, model, "G1");
    }
}

// Full-P11 objects change on the card: a label rewritten with its CRC, an empty label removing
// its file, a private key's id; what the class does not allow is refused and nothing is sent.
// A new process sees the changes.
TEST(PcscSign, FullP11ObjectsChangeOnTheCard) {
    PcscLab lab;
    ModelCardWithDump model(lab, {"--p11-object", "priv:0:id=K:kid=34", "--p11-object",
                                  "cert:1:id=K", "--p11-object", "data:2"});
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    {
        KeySession s(module);
        ASSERT_EQ(s.login(kUserPin), CKR_OK);
        const CK_OBJECT_HANDLE cert = s.find(CKO_CERTIFICATE, "K");
        ASSERT_NE(cert, CK_INVALID_HANDLE);
        model.card().clearLog();
        const CK_BBOOL no = CK_FALSE;
        EXPECT_EQ(s.set(cert, CKA_SIGN, std::string(reinterpret_cast<const char*>(&no), 1)),
                  CKR_ATTRIBUTE_TYPE_INVALID);
        EXPECT_TRUE(model.card().commands().empty());
        EXPECT_EQ(s.set(cert, CKA_LABEL, "Certificato di firma"), CKR_OK) << module.trace();
        EXPECT_EQ(DumpHex(model, "2FFF-8121"), AttributeFileHex("Certificato di firma"));
        EXPECT_EQ(DumpHex(model, "2FFF-8120").substr(40, 10), "002fff8120");
        EXPECT_EQ(s.set(cert, CKA_LABEL, ""), CKR_OK);
        EXPECT_FALSE(std::filesystem::exists(model.file("files/2FFF-8121")));
        EXPECT_EQ(s.get(cert, CKA_LABEL), "");
        const CK_OBJECT_HANDLE key = s.privateKey("K");
        EXPECT_EQ(s.set(key, CKA_ID, "N"), CKR_OK);
        EXPECT_EQ(DumpHex(model, "2FFF-8012"), AttributeFileHex("N"));
        EXPECT_EQ(DumpHex(model, "2FFF-8010").substr(36, 14), "0400032fff0022");
    }
    // pkcs11-tool changes the certificate's id in another process.
    const auto setId = PkcsTool(
        module, {"--login", "--pin", kUserPin, "--set-id", "4d", "--type", "cert", "--id", "4b"});
    EXPECT_EQ(setId.status, 0) << setId.output;
    EXPECT_EQ(DumpHex(model, "2FFF-8122"), AttributeFileHex("M"));
    KeySession again(module);
    ASSERT_EQ(again.login(kUserPin), CKR_OK);
    EXPECT_NE(again.find(CKO_CERTIFICATE, "M"), CK_INVALID_HANDLE);
    EXPECT_NE(again.find(CKO_PRIVATE_KEY, "N"), CK_INVALID_HANDLE);
    EXPECT_EQ(again.find(CKO_PRIVATE_KEY, "K"), CK_INVALID_HANDLE);
    EXPECT_EQ(again.sign(again.privateKey("N"), CKM_RSA_PKCS, std::string(35, 'n')).rv, CKR_OK);
}

// The public numbers and private exponent of an openssl key, as big-endian bytes.
std::map<std::string, std::string> KeyNumbers(const std::filesystem::path& pem) {
    const std::string text = peerkit::runOk(
        {"/usr/bin/python3", "-c",
         "import sys\n"
         "from cryptography.hazmat.primitives.serialization import load_pem_private_key\n"
         "k = load_pem_private_key(open(sys.argv[1], 'rb').read(), None)\n"
         "n = k.private_numbers()\n"
         "for name, v in (('n', n.public_numbers.n), ('e', n.public_numbers.e), ('d', n.d)):\n"
         "    print(name, v.to_bytes((v.bit_length() + 7) // 8, 'big').hex())\n",
         pem.string()});
    std::map<std::string, std::string> numbers;
    std::istringstream lines(text);
    std::string name, hex;
    while (lines >> name >> hex)
        numbers[name] = peerkit::fromHex<std::string>(hex);
    return numbers;
}

// Creation on the CNS file system and its refusals: the CNS certificate replaced (user login),
// PDATA made without a value (30 00) where none is, the CNS public key answered with the key the
// card has, the CNS private key refused while one exists, no login refused first; without an
// object store, a data object other than PDATA is refused.
TEST(PcscSign, CnsObjectsCreatedOrRefused) {
    PcscLab lab;
    ModelCardWithDump model(lab, {"--pdata-hex", "00" + Repeat("00", 20), "--cert-room", "2048"});
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const OpensslKey key(model.file(""), 1024);
    const auto numbers = KeyNumbers(key.pem);
    const std::string cert = peerkit::readFile<std::string>(key.cert);
    KeySession s(module);
    EXPECT_EQ(s.create(CKO_CERTIFICATE, {{CKA_ID, kCnsId}, {CKA_VALUE, cert}}).rv,
              CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(s.create(CKO_PRIVATE_KEY, {{CKA_ID, kCnsId}}).rv, CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(s.login(kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE cnsPublic = s.find(CKO_PUBLIC_KEY, kCnsId);
    model.card().clearLog();
    const struct {
        CK_OBJECT_CLASS kind;
        std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>> attributes;
        CK_RV rv;
    } refusals[] = {
        {CKO_PRIVATE_KEY,
         {{CKA_ID, kCnsId},
          {CKA_MODULUS, numbers.at("n")},
          {CKA_PUBLIC_EXPONENT, numbers.at("e")},
          {CKA_PRIVATE_EXPONENT, numbers.at("d")}},
         CKR_DEVICE_MEMORY},
        {CKO_PRIVATE_KEY,
         {{CKA_ID, kCnsId}, {CKA_MODULUS, numbers.at("n")}},
         CKR_TEMPLATE_INCOMPLETE},
        {CKO_CERTIFICATE, {{CKA_ID, kCnsId}}, CKR_TEMPLATE_INCOMPLETE},
        {CKO_DATA, {{CKA_LABEL, "Appunti"}, {CKA_VALUE, "x"}}, CKR_FUNCTION_FAILED},
        {CKO_DATA, {{CKA_LABEL, "PDATA"}}, CKR_FUNCTION_FAILED},
        {CKO_SECRET_KEY, {{CKA_ID, kCnsId}}, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(s.create(c.kind, c.attributes).rv, c.rv) << c.kind;
    EXPECT_TRUE(Operations(model.card(), "d60000").empty());
    const Result pub = s.create(
        CKO_PUBLIC_KEY,
        {{CKA_ID, kCnsId}, {CKA_MODULUS, numbers.at("n")}, {CKA_PUBLIC_EXPONENT, numbers.at("e")}});
    EXPECT_EQ(pub.rv, CKR_OK);
    EXPECT_EQ(pub.bytes, std::to_string(cnsPublic));
    for (const char* write : {"d60000", "e00000", "dc0104"})
        EXPECT_TRUE(Operations(model.card(), write).empty()) << write;

    ASSERT_EQ(s.create(CKO_CERTIFICATE, {{CKA_ID, kCnsId}, {CKA_VALUE, cert}}).rv, CKR_OK)
        << module.trace();
    EXPECT_EQ(s.get(s.find(CKO_CERTIFICATE, kCnsId), CKA_VALUE), cert);

    // A new process reads the new certificate from the card.
    const auto der = model.file("read.der");
    const auto read = PkcsTool(module, {"--read-object", "--type", "cert", "--id", Hex(kCnsId),
                                        "--output-file", der.string()});
    ASSERT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(peerkit::readFile<std::string>(der), cert);
    ExpectNotTraced(module, {kUserPin, numbers.at("d")});
}

// PDATA, on a card with an object store, is made without a value as 30 00, and only once.
TEST(PcscSign, PdataCreatedOnce) {
    PcscLab lab;
    ModelCardWithDump model(
        lab, {"--pdata-hex", "00" + Repeat("00", 20), "--p11-info", std::string(128, '0')});
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    KeySession s(module);
    EXPECT_EQ(s.create(CKO_DATA, {{CKA_LABEL, "PDATA"}}).rv, CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(s.login(kUserPin), CKR_OK);
    ASSERT_EQ(s.create(CKO_DATA, {{CKA_LABEL, "PDATA"}}).rv, CKR_OK);
    EXPECT_EQ(s.create(CKO_DATA, {{CKA_LABEL, "PDATA"}}).rv, CKR_DEVICE_MEMORY);
    EXPECT_EQ(Hex(peerkit::readFile<std::string>(model.file("files/1100-1102")).substr(0, 3)),
              "300000");
}

// PyKCS11 creates a public key and a private data object in the Full-P11 store, changes the
// data object's value, and a second session without login does not see it; then destroys both.
TEST(PcscSign, PyKcs11WritesChangesAndDestroys) {
    PcscLab lab;
    ModelCardWithDump model(lab, {"--p11-info", std::string(128, '0')});
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const std::string script = R"(
import sys
import PyKCS11
from cryptography.hazmat.primitives.asymmetric import rsa

module, user_pin = sys.argv[1:3]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(user_pin)
numbers = rsa.generate_private_key(65537, 1024).public_key().public_numbers()
modulus = list(numbers.n.to_bytes(128, "big"))
pub = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY),
                            (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
                            (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_ID, b"PY"),
                            (PyKCS11.CKA_MODULUS, modulus),
                            (PyKCS11.CKA_PUBLIC_EXPONENT, [1, 0, 1])])
data = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA),
                             (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True),
                             (PyKCS11.CKA_LABEL, "Nota"), (PyKCS11.CKA_VALUE, b"prima")])
session.setAttributeValue(data, [(PyKCS11.CKA_VALUE, b"dopo la modifica")])
again = lib.openSession(slot)
assert bytes(session.getAttributeValue(pub, [PyKCS11.CKA_MODULUS])[0]) == bytes(modulus)
session.logout()
assert not again.findObjects([(PyKCS11.CKA_LABEL, "Nota")]), "private data shown"
session.login(user_pin)
found = session.findObjects([(PyKCS11.CKA_LABEL, "Nota")])
assert bytes(session.getAttributeValue(found[0], [PyKCS11.CKA_VALUE])[0]) == b"dopo la modifica"
session.destroyObject(found[0])
session.destroyObject(pub)
assert not session.findObjects([(PyKCS11.CKA_ID, b"PY")])
print("written and destroyed")
)";
    std::vector<std::string> environment = peerkit::sanitizerEnvironment();
    environment.push_back(PcscLab::clientEnvironment());
    const auto run =
        peerkit::run({"/usr/bin/python3", "-c", script, module.path().string(), kUserPin}, {},
                     environment, peerkit::StandardError::InOutput);
    EXPECT_EQ(run.status, 0) << run.output << module.trace();
    EXPECT_NE(run.output.find("written and destroyed"), std::string::npos) << run.output;
    EXPECT_EQ(DumpHex(model, "2FFF-0000").substr(4, 12), "000000000000");
    ExpectNotTraced(module, {kUserPin, "dopo la modifica"});
}

// pkcs11-tool writes an openssl certificate with the id "DS" on a card whose DS slot 1 has a key
// and no certificate: the certificate file 9011 holds it, the DS main file marks the slot's
// certificate present; a new process reads it back as "DS1".
TEST(PcscSign, DsCertificateWrittenIntoTheFreeSlot) {
    PcscLab lab;
    ModelCardWithDump model(lab, {"--ds-main",
                                  "110300"
                                  "010101"
                                  "010100"
                                  "010100" +
                                      Repeat("00", 20)});
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const OpensslKey key(model.file(""), 1024);
    const auto written = PkcsTool(module, {"--login", "--pin", kUserPin, "--write-object",
                                           key.cert.string(), "--type", "cert", "--id", Hex("DS")});
    ASSERT_EQ(written.status, 0) << written.output << module.trace();
    const std::string cert = peerkit::readFile<std::string>(key.cert);
    EXPECT_EQ(DumpHex(model, "1400-9011").substr(0, 2 * cert.size()), Hex(cert));
    EXPECT_EQ(DumpHex(model, "1400-8100").substr(6, 18),
              "010101"
              "010101"
              "010100");
    const auto der = model.file("read.der");
    const auto read = PkcsTool(module, {"--read-object", "--type", "cert", "--id", Hex("DS1"),
                                        "--output-file", der.string()});
    ASSERT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(peerkit::readFile<std::string>(der), cert);
}

// pkcs11-tool imports an openssl 2048-bit private key into the Full-P11 store of an Incard card:
// the key goes in by its CRT components into key slot 41; a new process signs with it and
// openssl verifies against the key's certificate. No component is traced.
TEST(PcscSign, FullP11Key2048ImportedByCrtSigns) {
    PcscLab lab;
    ModelCardWithDump model(lab, {"--p11-info", std::string(128, '0'), "--incard", "full"});
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const OpensslKey key(model.file(""), 2048);
    const auto written =
        PkcsTool(module, {"--login", "--pin", kUserPin, "--write-object", key.key.string(),
                          "--type", "privkey", "--id", Hex("K2"), "--usage-sign"});
    ASSERT_EQ(written.status, 0) << written.output << module.trace();
    EXPECT_EQ(DumpHex(model, "2FFF-8010").substr(36, 14), "0800032fff0041");
    const auto input = model.file("in.txt"), signature = model.file("sig.bin");
    peerkit::writeFile(input, std::string("Documento firmato con la chiave importata"));
    const auto signing =
        PkcsTool(module, {"--login", "--pin", kUserPin, "--sign", "--id", Hex("K2"), "-m",
                          "SHA256-RSA-PKCS", "-i", input.string(), "-o", signature.string()});
    ASSERT_EQ(signing.status, 0) << signing.output << module.trace();
    peerkit::runOk({"openssl", "dgst", "-sha256", "-verify", key.pubPem.string(), "-signature",
                    signature.string(), input.string()});
    ExpectNotTraced(module, {kUserPin, KeyNumbers(key.pem).at("d")});
}

// The card taken out while it generates a Full-P11 key pair (after GENERATE KEY PAIR, before the
// store's files are written): pkcs11-tool gets an error, nothing crashes; with the card back, a
// new process lists no half-made key and the store's information file is as it was.
TEST(PcscSign, CardPulledDuringFullP11Generation) {
    PcscLab lab;
    ModelCardWithDump model(lab, {"--p11-info", std::string(128, '0'), "--stall-at", "0046"});
    ModuleCopy module(ModuleOptions().withProgram(std::nullopt));
    const std::string infoBefore = DumpHex(model, "2FFF-0000");
    std::thread puller([&model] {
        for (int i = 0; i < 400; ++i) {
            for (const auto& command : model.card().commands())
                if (StartsWith(command, "0046")) {
                    model.card().pull();
                    return;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto generated = PkcsTool(
        module, {"--login", "--pin", kUserPin, "--keypairgen", "-m", "RSA-PKCS-KEY-PAIR-GEN",
                 "--key-type", "rsa:1024", "--id", Hex("G1"), "--label", "Generata"});
    puller.join();
    EXPECT_NE(generated.status, 0) << generated.output;
    EXPECT_NE(generated.output.find("C_GenerateKeyPair failed"), std::string::npos)
        << generated.output;
    EXPECT_EQ(generated.output.find("Sanitizer"), std::string::npos) << generated.output;
    model.card().insert();
    const auto listing = PkcsTool(module, {"--login", "--pin", kUserPin, "--list-objects"});
    ASSERT_EQ(listing.status, 0) << listing.output;
    EXPECT_EQ(listing.output.find("Generata"), std::string::npos) << listing.output;
    KeySession s(module);
    ASSERT_EQ(s.login(kUserPin), CKR_OK);
    EXPECT_EQ(s.find(CKO_PRIVATE_KEY, "G1"), CK_INVALID_HANDLE);
    EXPECT_EQ(s.find(CKO_PUBLIC_KEY, "G1"), CK_INVALID_HANDLE);
    EXPECT_EQ(DumpHex(model, "2FFF-0000"), infoBefore);
}

}  // namespace
