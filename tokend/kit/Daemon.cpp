/*
 * Implements the behaviour that PIN-protected token daemons have in common. Credentials from the
 * host pass through authenticatePins, which either verifies a tagged PIN at once or puts an
 * untagged one in the PinCache; a later VerifyCachedPIN takes it from there. PinToken keeps a
 * status word for each of its two PINs beside that cache, and both are cleared when the card is
 * disconnected or the token ends. The remaining functions find settings files, describe key
 * records and prepare signature input.
 */
#include "tokend/kit/Daemon.h"

#include <openssl/crypto.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace Tokend;
using Security::CssmError;

namespace nexa::tokend {

namespace {

const unsigned char sha1Header[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                    0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const unsigned char md5Header[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                   0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

enum : uint32_t {
    INVALID_SAMPLE_VALUE = 0x28,
    INVALID_PIN_NUMBER = 0x29,
    INVALID_DATA_LENGTH = 0x8001094d,
    INVALID_DIGEST_ALGORITHM = 0x80010955,
};

}  // namespace

std::string resourceFolder(const char* daemon) {
    const char* resources = std::getenv("NEXA_TOKEND_RESOURCES");
    // A variable that is set but empty counts as unset.
    return std::string(resources && *resources ? resources : NEXA_TOKEND_DATA_DIR) + "/" + daemon;
}

std::vector<std::string> confFiles(const std::string& folder) {
    std::vector<std::string> files;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return files;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // The length test leaves out a file named just ".conf", which has no name before the
        // suffix.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
            files.push_back(folder + "/" + name);
    }
    closedir(dir);
    // readdir promises no order, so sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// "PIN2" gives 2; an empty tag, or "PIN" without digits, fails the conversion and gives -1.
int tagPinNumber(const AccessCredentials* credentials) {
    int n = 0;
    if (credentials && std::sscanf(credentials->tag.c_str(), "PIN%d", &n) == 1)
        return n;
    return -1;
}

bool passwordSample(const Sample& s) {
    return s.type == CSSM_ACL_SUBJECT_TYPE_PASSWORD ||
           s.type == CSSM_ACL_SUBJECT_TYPE_PROMPTED_PASSWORD ||
           s.type == CSSM_ACL_SUBJECT_TYPE_PROTECTED_PASSWORD;
}

// One read entry plus two PINs times three subject types makes seven entries.
AclEntries pinTokenAcl() {
    AclEntry read;
    read.authorizations = {CSSM_ACL_AUTHORIZATION_DB_READ};
    AclEntries entries = {read};
    for (uint32_t pin : {1u, 2u})
        for (uint32_t subject :
             {CSSM_ACL_SUBJECT_TYPE_PASSWORD, CSSM_ACL_SUBJECT_TYPE_PROMPTED_PASSWORD,
              CSSM_ACL_SUBJECT_TYPE_PIN})
            entries.push_back(pinEntry(subject, pin, 0));
    return entries;
}

void PinCache::store(const unsigned char* bytes, size_t count) {
    if (count == 0 || count > pin.size())
        return;
    // A shorter PIN overwrites only the front of the buffer; length marks how much of it counts.
    std::memcpy(pin.data(), bytes, count);
    length = static_cast<int>(count);
}

// Clears the whole buffer, not just length bytes, with a call the compiler may not optimise away.
// A length of -1 marks the cache as empty.
void PinCache::wipe() {
    OPENSSL_cleanse(pin.data(), pin.size());
    length = -1;
}

void PinCache::verify(bool consume,
                      const std::function<void(const unsigned char*, size_t)>& verifyPin) {
    // With no PIN kept this returns quietly and verifyPin is not called, so a normal return does
    // not prove that a PIN was verified.
    if (length == -1)
        return;
    try {
        verifyPin(pin.data(), static_cast<size_t>(length));
    } catch (...) {
        wipe();
        throw;
    }
    if (consume)
        wipe();
}

void authenticatePins(Token& token, uint32_t mode, const AccessCredentials* credentials,
                      bool cacheDsPin,
                      const std::function<void(const unsigned char*, size_t)>& cachePin) {
    const int pinNum = tagPinNumber(credentials);
    // Without a usable tag, unverifyPIN receives -1 here.
    if (mode == CSSM_DB_ACCESS_RESET)
        return token.unverifyPIN(pinNum);
    if (credentials && pinNum >= 1) {
        if (credentials->samples.size() != 1)
            throw CssmError(INVALID_SAMPLE_VALUE);
        const Sample& sample = credentials->samples[0];
        if (!passwordSample(sample))
            throw CssmError(INVALID_PIN_NUMBER);
        // Verification comes before caching, so a PIN refused with an exception is not kept.
        token.verifyPIN(pinNum, sample.value.data(), sample.value.size());
        if (cacheDsPin && pinNum == 2)
            cachePin(sample.value.data(), sample.value.size());
        return;
    }
    // Reached without a tag or with a PIN number below 1. Anything but a single password sample is
    // ignored without an error.
    if (credentials && credentials->samples.size() == 1 && passwordSample(credentials->samples[0]))
        cachePin(credentials->samples[0].value.data(), credentials->samples[0].value.size());
}

void PinToken::authenticate(uint32_t mode, const AccessCredentials* credentials) {
    // The lambda goes through the virtual CachePIN, so a derived token can change what is kept.
    authenticatePins(*this, mode, credentials, m_bCacheDsPin,
                     [this](const unsigned char* pin, size_t length) { CachePIN(pin, length); });
}

AclEntry PinToken::getOwner() {
    AclEntry owner;
    owner.subjectType = CSSM_ACL_SUBJECT_TYPE_PIN;
    return owner;
}

uint32_t PinToken::pinStatus(int pinNum) {
    // Answers from the stored words without asking the card; numbers other than 1 and 2 have no
    // word and throw.
    if (pinNum != 1 && pinNum != 2)
        throw CssmError(INVALID_PIN_NUMBER);
    return pinNum == 2 ? mPinStatusDS : mPinStatusMain;
}

void PinToken::didDisconnect() {
    resetPinStatus();
    wipePinCache();
}

void PinToken::didEnd() {
    ISO7816Token::didEnd();
    // The virtual call also runs whatever a derived token adds to didDisconnect.
    didDisconnect();
}

void PinToken::VerifyCachedPIN(int pinNum, bool consume) {
    pinCache.verify(
        consume, [&](const unsigned char* pin, size_t length) { _verifyPIN(pinNum, pin, length); });
}

void PinToken::CachePIN(const unsigned char* pin, size_t length) {
    pinCache.store(pin, length);
}

void PinToken::resetPinStatus() {
    mPinStatusMain = mPinStatusDS = mUnknown;
}

void createKeySchema(Schema& schema) {
    schema.createRelation(CSSM_DL_DB_RECORD_X509_CERTIFICATE);
    auto& keys = schema.createRelation(CSSM_DL_DB_RECORD_PRIVATE_KEY);
    keys.coder("keyType", CSSM_ALGID_RSA);
    keys.coder("keySizeInBits", 1024);
    keys.coder("effectiveKeySize", 1024);
    for (const char* yes : {"private", "sensitive", "alwaysSensitive", "neverExtractable"})
        keys.coder(yes, 1);
    for (const char* no : {"modifiable", "extractable", "encrypt", "wrap", "verify", "derive",
                           "signRecover", "verifyRecover"})
        keys.coder(no, 0);
    schema.createRelation(CSSM_DL_DB_RECORD_GENERIC);
}

// The raw algorithm gets an empty prefix and no length check. For SHA-1 the input must be 20 bytes
// and the prefix has 15, so the two together make 35; for MD5 it is 16 and 18, making 34.
Bytes digestInfoPrefix(uint32_t signOnly, size_t inputLength) {
    if (signOnly == CSSM_ALGID_NONE)
        return {};
    if (signOnly != CSSM_ALGID_SHA1 && signOnly != CSSM_ALGID_MD5)
        throw CssmError(INVALID_DIGEST_ALGORITHM);
    const bool sha1 = signOnly == CSSM_ALGID_SHA1;
    if (inputLength != (sha1 ? 20u : 16u))
        throw CssmError(INVALID_DATA_LENGTH);
    return sha1 ? Bytes(std::begin(sha1Header), std::end(sha1Header))
                : Bytes(std::begin(md5Header), std::end(md5Header));
}

}  // namespace nexa::tokend
