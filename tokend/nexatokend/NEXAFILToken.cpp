/*
 * Serves a smart card by loading a PKCS#11 module and calling its function table. The calls build
 * on one another: probe reads the settings, binds the module, opens the reader and fetches the
 * items; establish turns those items into records; PIN and key operations then use the table and
 * token handle that probe left behind. Item memory belongs to the module, so the records take
 * copies. Result codes from the module become exceptions, except in probe, where a failure shows
 * as a score of 0.
 */
#include "tokend/nexatokend/NEXAFILToken.h"

#include "tokend/nexatokend/NEXAFILConf.h"
#include "tokend/nexatokend/NEXAFILError.h"
#include "tokend/nexatokend/NEXAFILLog.h"
#include "tokend/nexatokend/NEXAFILRecord.h"

#include "pkcs11/core/module_conf.h"
#include "pkcs11/core/secure_messaging.h"
#include "tokend/kit/Daemon.h"

#include <openssl/crypto.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace Tokend;
using Security::CssmError;

namespace {

const char tag[] = "NEXATOKEND.tokend";
const char fixedModule[] = NEXA_NEXATOKEND_MODULE;

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

// Two characters a byte; any other character counts as 0; an odd last one is dropped.
std::vector<unsigned char> hexBytes(const std::string& text) {
    std::vector<unsigned char> bytes;
    // The shift binds tighter than the bitwise or, so "4a" gives 4 << 4 | 10, which is 0x4A. The
    // bound i + 1 keeps the second index inside the text.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(hexDigit(text[i]) << 4 | hexDigit(text[i + 1])));
    return bytes;
}

// A null pointer or a zero length gives an empty value. The copy lets a record outlive the
// module's item memory, which the next TC_GetItems may replace.
Bytes copyOf(const unsigned char* bytes, uint32_t length) {
    return bytes && length ? Bytes(bytes, bytes + length) : Bytes();
}

void logItem(uint32_t i, const TC_ITEM& item) {
    print_message(tag, "item %u: keyHandle=0x%08X pinType=%u", i, item.keyHandle,
                  item.AlwaysAuthenticate);
    const std::pair<const char*, std::pair<const unsigned char*, uint32_t>> parts[] = {
        {"certificate", {item.cert, item.certLen}},
        {"modulus", {item.modulus, item.modulusLen}},
        {"exponent", {item.exponent, item.exponentLen}}};
    for (auto& [name, bytes] : parts) {
        print_message(tag, "%s: %u bytes", name, bytes.second);
        if (bytes.first)
            print_dump(bytes.first, bytes.second);
    }
}

}  // namespace

// The path and the name are starting values: ReadConf may replace the path, and probe sets the
// name once the card's serial is known.
NEXAFILToken::NEXAFILToken() : PinToken(0xFFFFFFFF), mModulePath(fixedModule) {
    session().open(SCARD_SCOPE_SYSTEM);
    name("CNS 0000000000000000");
}

// OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
NEXAFILToken::~NEXAFILToken() {
    OPENSSL_cleanse(tcLibKey.data(), tcLibKey.size());
    OPENSSL_cleanse(uidKey.data(), uidKey.size());
}

// Applies one setting; an unknown key is ignored. As settings are applied in order, a later
// tclibpath or tclibpathd overrides an earlier one.
void NEXAFILToken::setting(const std::string& key, const std::string& value) {
    if (key == "cachedspin") {
        m_bCacheDsPin = value == "yes";
    } else if (key == "tclibpathd") {
        mModulePath = value.substr(0, 1023);
    } else if (key == "tclibpath") {
        // Deciphering uses tcLibKey as it stands now, so the key must be loaded before this
        // setting is applied.
        std::vector<unsigned char> cipher = hexBytes(value);
        size_t length = cipher.size();
        unsigned char* plain =
            ISO9797_dec_padded_TripleDes(tcLibKey.data(), cipher.data(), &length);
        // A NUL inside the deciphered text ends the path, as it would in a C buffer; only a
        // non-empty path replaces the one there is.
        const size_t text = plain ? strnlen(reinterpret_cast<char*>(plain), length) : 0;
        if (text > 0)
            mModulePath.assign(reinterpret_cast<char*>(plain), std::min<size_t>(text, 1023));
        // The plain text is wiped before it is freed. Freeing a null pointer does nothing, so a
        // failed decipherment needs no branch of its own.
        if (plain)
            OPENSSL_cleanse(plain, length);
        std::free(plain);
    }
}

// Sources are taken from weakest to strongest: built-in values, then tc.so in the resource folder,
// then the settings. Moving the tc.so step after the settings would override a configured path.
// The result is 1 in all cases.
int NEXAFILToken::ReadConf() {
    nexa::ParseHex(NEXA_NEXATOKEND_TCLIBKEY, tcLibKey.data(), tcLibKey.size());
    std::memcpy(uidKey.data(), NEXA_NEXATOKEND_UIDKEY, uidKey.size());
    const std::string folder = nexa::tokend::resourceFolder("NEXATOKEND");
    const std::string tc = folder + "/tc.so";
    // A tc.so that exists but cannot be read selects the installed module; when there is none,
    // mModulePath keeps the value it had.
    if (access(tc.c_str(), F_OK) == 0)
        mModulePath = access(tc.c_str(), R_OK) == 0 ? tc : fixedModule;
    Settings settings = readSettings(folder, [](const std::string& path) {
        print_message(tag, "ReadConf(): %s ignored: not a file of this user", path.c_str());
    });
    // The daemon's own keys first, whatever line they stand on.
    for (auto& [key, value] : settings) {
        if (key == "tclibkey") {
            // The digits are parsed into a temporary, so a malformed value cannot leave tcLibKey
            // half overwritten. The temporary is wiped whether or not parsing succeeded.
            std::array<unsigned char, 24> k{};
            if (nexa::ParseHex(value.c_str(), k.data(), k.size()))
                tcLibKey = k;
            OPENSSL_cleanse(k.data(), k.size());
        } else if (key == "uidkey" && value.size() == uidKey.size()) {
            // Reached only when the value is exactly 24 characters long, so the copy fills the
            // array; any other length leaves the earlier key.
            std::memcpy(uidKey.data(), value.data(), uidKey.size());
        }
    }
    // This second pass lets a tclibpath line be deciphered with a tclibkey that stands below it.
    for (auto& [key, value] : settings)
        setting(key, value);
    // The settings still hold the keys as text, so they are wiped once applied.
    wipeSettings(settings);
    return 1;
}

// Any step that fails returns false, which makes probe report score 0.
bool NEXAFILToken::bindModule() {
    ReadConf();
    // This check must come before dlopen, because loading a library already runs its initialisers
    // inside the daemon.
    if (!trustedFile(mModulePath)) {
        print_message(tag, "probe(): module %s refused: not a file of this user",
                      mModulePath.c_str());
        return false;
    }
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a card operation;
    // RTLD_LOCAL keeps the module's symbols out of later lookups by other libraries.
    mModule = dlopen(mModulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!mModule) {
        print_message(tag, "probe(): unable to load DLL: %s", mModulePath.c_str());
        return false;
    }
    mGetInterface = reinterpret_cast<C_GetTInterface_fn>(dlsym(mModule, "C_GetTInterface"));
    if (!mGetInterface) {
        print_message(tag, "probe(): unable to get C_GetTInterface procedure from DLL: %s",
                      mModulePath.c_str());
        return false;
    }
    // The function's return value is not used, so the pointer is cleared first and a non-null
    // table is the sign of success.
    mInterface = nullptr;
    mGetInterface(&mInterface);
    return mInterface != nullptr;
}

// F = MAC3(M || F) over the items in order, M being the MAC3 of each certificate; an item
// without certificate leaves M as it was, and M starts as zeros.
void NEXAFILToken::fingerprint(unsigned char f[8]) const {
    unsigned char m[8] = {0};
    std::memset(f, 0, 8);
    for (uint32_t i = 0; i < mItemCount; ++i) {
        // For two certificates F1 = MAC3(M1 || zeros) and F2 = MAC3(M2 || F1), so the result
        // depends on the order of the items as well as on their content.
        MAC3_ISO9797_mac_padded(uidKey.data(), mItems[i].cert, mItems[i].certLen, m);
        unsigned char both[16];
        std::memcpy(both, m, 8);
        std::memcpy(both + 8, f, 8);
        MAC3_ISO9797_mac_padded(uidKey.data(), both, sizeof both, f);
    }
}

// The score is 0 on failure, 200 for a card without items and 300 for one with items. tokenUid is
// written only when TC_GetItems succeeds, so the caller must not rely on it with score 0.
uint32_t NEXAFILToken::probe(uint32_t, std::string& tokenUid) {
    uint32_t score = 0;
    if (bindModule()) {
        // Room for 16 characters and a terminator. The terminator is set again after the call,
        // since the module writes into this buffer.
        char serial[17] = "0000000000000000";
        uint32_t rv = mInterface->TC_Initialize(reader().c_str(), &mTokenHandle, serial);
        serial[16] = '\0';
        if (rv != 0) {
            print_message(tag, "probe(): TC_Initialize error: 0x%08X", rv);
        } else {
            mItemCount = 0;
            rv = mInterface->TC_GetItems(mTokenHandle, &mItems, &mItemCount);
            // A null list must count as empty, because the logging loop below runs before the
            // result is checked, and populate later walks the same list.
            if (!mItems)
                mItemCount = 0;
            for (uint32_t i = 0; i < mItemCount; ++i)
                logItem(i, mItems[i]);
            if (rv == 0) {
                unsigned char f[8];
                fingerprint(f);
                mDisplayName = std::string("SmartCard ") + serial;
                name(mDisplayName.c_str());
                // The longest uid is 48 characters: 8 for "nexafil-", 16 for the serial and 8
                // times 3 for the fingerprint.
                char uid[128] = {0};
                if (mItemCount == 0) {
                    std::snprintf(uid, sizeof uid, "nexafil-%s", serial);
                    score = 200;
                } else {
                    std::snprintf(uid, sizeof uid,
                                  "nexafil-%s-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X", serial,
                                  f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
                    score = 300;
                }
                tokenUid = uid;
            } else {
                print_message(tag, "probe(): TC_GetItems error: 0x%08X", rv);
            }
        }
    }
    print_message(tag, "returning score=0x%08X", score);
    return score;
}

// Records are built only if the token is not yet established. They come from the items of an
// earlier probe; without one the relations stay empty.
std::string NEXAFILToken::establish() {
    if (!established()) {
        auto schema = std::make_unique<NEXAFILSchema>();
        // The schema must be created and installed before populate, which looks up its relations
        // through schema().
        schema->create();
        this->schema(std::move(schema));
        populate();
    }
    if (!mDisplayName.empty())
        name(mDisplayName.c_str());
    return name();
}

void NEXAFILToken::populate() {
    Relation* certificates = schema()->findRelation(CSSM_DL_DB_RECORD_X509_CERTIFICATE);
    Relation* keys = schema()->findRelation(CSSM_DL_DB_RECORD_PRIVATE_KEY);
    for (uint32_t i = 0; i < mItemCount; ++i) {
        const TC_ITEM& item = mItems[i];
        // The flag counts only for an item with a key, so a certificate without one is named AUTH
        // whatever its flag says.
        const bool signatureKey = item.keyHandle != 0 && item.AlwaysAuthenticate != 0;
        const char* type = signatureKey ? "SIGN" : "AUTH";
        auto cert = std::make_shared<NEXAFILCertificateRecord>(
            "Certificate " + std::to_string(i) + " - " + type, copyOf(item.cert, item.certLen));
        certificates->insertRecord(cert);
        // A certificate without a private key is still published; only the key record is left out.
        if (item.keyHandle == 0)
            continue;
        auto key = std::make_shared<NEXAFILKeyRecord>(
            "Private Key " + std::to_string(i) + " - " + type, item.keyHandle,
            copyOf(item.modulus, item.modulusLen), copyOf(item.exponent, item.exponentLen),
            signatureKey);
        // Links the key to the certificate of the same item, so the two can be found together.
        key->linkedRecord(cert);
        keys->insertRecord(key);
    }
}

// Key and PIN operations need the module a successful probe bound.
void NEXAFILToken::requireModule() const {
    if (!mInterface || !mTokenHandle)
        throw CssmError(nexa::tokend::CSSM_ERRCODE_INTERNAL_ERROR);
}

void NEXAFILToken::ComputeCrypt(bool sign, uint32_t keyHandle, const unsigned char* data,
                                size_t length, unsigned char* output, size_t& outLength) {
    uint32_t out = static_cast<uint32_t>(outLength);
    print_message(tag, "ComputeCrypt(): %s keyHandle=0x%08X %zu bytes, buffer %u",
                  sign ? "sign" : "decrypt", keyHandle, length, out);
    // Only the input of a signature is dumped; for decryption the log gets lengths and the result
    // code, not the bytes.
    if (sign)
        print_dump(data, length);
    requireModule();
    // TC_Sign and TC_Decrypt share one signature, so a single call serves both. Its PIN argument
    // is null, as NEXAFILKeyRecord::computeCrypt deals with the PIN beforehand through
    // verifyCredential.
    auto call = sign ? mInterface->TC_Sign : mInterface->TC_Decrypt;
    uint32_t rv =
        call(mTokenHandle, nullptr, keyHandle, data, static_cast<uint32_t>(length), output, &out);
    print_message(tag, "ComputeCrypt(): result 0x%08X, %u bytes", rv, out);
    if (rv != 0)
        throw CssmError(rv);
    // Set only on success; after a failure the caller's length is unchanged.
    outLength = out;
}

// PINs go to the module as terminated text: one of 128 bytes or more, or holding a NUL, could
// not arrive as given, so it is refused before any call.
void NEXAFILToken::_verifyPIN(int pinNum, const unsigned char* pin, size_t length) {
    if (length >= 128 || std::memchr(pin, 0, length))
        throw CssmError(NEXAFIL_INVALID_SAMPLE_VALUE);
    requireModule();
    // The zeroed buffer supplies the terminator: at most 127 bytes are copied, so the last byte
    // stays 0.
    char buffer[128] = {0};
    std::memcpy(buffer, pin, length);
    const uint32_t rv =
        mInterface->TC_VerifyPin(mTokenHandle, static_cast<uint32_t>(pinNum), buffer);
    // Wiped before the result is examined, so the copy is gone on the throwing path too.
    OPENSSL_cleanse(buffer, sizeof buffer);
    print_message(tag, "_verifyPIN(): pinNum=%d length=%zu result 0x%08X", pinNum, length, rv);
    // The result is stored before the throw, so a failed attempt also shows in the PIN's status.
    if (pinNum == 1)
        mPinStatusMain = rv;
    else if (pinNum == 2)
        mPinStatusDS = rv;
    if (rv != 0)
        throw NEXAFILError(rv);
}

void NEXAFILToken::verifyPIN(int pinNum, const unsigned char* pin, size_t length) {
    print_message(tag, "verifyPIN(): pinNum=%d", pinNum);
    _verifyPIN(pinNum, pin, length);
}

// Only -1 is accepted, because TC_UnVerifyPin takes no PIN number and cannot drop one PIN alone.
// Without a bound module just the stored statuses are reset.
void NEXAFILToken::unverifyPIN(int pinNum) {
    if (pinNum != -1)
        throw CssmError(NEXAFIL_INVALID_PIN_NUMBER);
    if (mInterface)
        mInterface->TC_UnVerifyPin(mTokenHandle);
    resetPinStatus();
}

// Judges by the last stored result of PIN 1; the status of PIN 2 plays no part.
bool NEXAFILToken::isLocked() {
    return mPinStatusMain != 0;
}

void NEXAFILToken::changePIN(int pinNum, const unsigned char*, size_t, const unsigned char*,
                             size_t) {
    print_message(tag, "changePIN(): **NOT SUPPORTED** pinNum=%d", pinNum);
    throw CssmError(NEXAFIL_INVALID_PIN_NUMBER);
}

void NEXAFILToken::CachePIN(const unsigned char* pin, size_t length) {
    if (length == 0)
        print_message(tag, "CachePIN(): PIN len was invlaid!");
    PinToken::CachePIN(pin, length);
}

// Only the whole list can be asked for; a request for a single tag is refused.
AclEntries NEXAFILToken::getAcl(const char* tagName) {
    if (tagName)
        throw CssmError(nexa::tokend::CSSM_ERRCODE_INVALID_ACL_ENTRY_TAG);
    return nexa::tokend::pinTokenAcl();
}
