/*
 * Turns certificates and private keys into token records and carries out the signing and
 * decryption asked of them. A key handle checks the request's context and prepares its buffers,
 * then calls computeCrypt on its record, which applies the key's own limits, settles the PIN and
 * hands the work to NEXAFILToken. PIN number, permitted usage and prompting all follow from one
 * flag fixed when the key record is built. Failures travel as exceptions, so a caller's result is
 * meaningful only when the call returns.
 */
#include "tokend/nexatokend/NEXAFILRecord.h"

#include "tokend/nexatokend/NEXAFILError.h"
#include "tokend/nexatokend/NEXAFILLog.h"
#include "tokend/nexatokend/NEXAFILToken.h"

#include "tokend/kit/Daemon.h"

#include <cstring>

using namespace Tokend;
using Security::CssmError;

namespace {

// Being noreturn lets a caller such as getKeySize, which has a return type, end with this call and
// no return statement.
[[noreturn]] void notSupported(const char* operation) {
    print_message("crypto", "%s", operation);
    throw CssmError(nexa::tokend::CSSM_ERRCODE_FUNCTION_NOT_IMPLEMENTED);
}

// The class is tested before the algorithm, so a context wrong in both reports
// CSSMERR_CSP_INVALID_CONTEXT.
void checkContext(const Context& context, uint32_t algorithmClass) {
    if (context.algorithmClass != algorithmClass)
        throw CssmError(CSSMERR_CSP_INVALID_CONTEXT);
    if (context.algorithm != CSSM_ALGID_RSA)
        throw CssmError(CSSMERR_CSP_INVALID_ALGORITHM);
}

}  // namespace

// The description is the cache key, so two certificates of one token must not share it; populate
// puts the item's index in it for that reason.
Bytes NEXAFILCertificateRecord::getDataAttribute(TokenContext* context) {
    if (const Bytes* cached = context->cachedObject(description()))
        return *cached;
    context->cacheObject(description(), mCertificate);
    return mCertificate;
}

NEXAFILKeyRecord::NEXAFILKeyRecord(const std::string& description, uint32_t keyHandle,
                                   Bytes modulus, Bytes exponent, bool signatureKey)
    : NEXAFILRecord(description),
      mkeyHandle(keyHandle),
      mModulus(std::move(modulus)),
      mExponent(std::move(exponent)),
      mPinId(signatureKey ? 2 : 1),
      mSignOnly(signatureKey),
      mbPromptedPin(signatureKey) {
    // A signature key gets 0 for both decrypt and unwrap, matching the refusal in computeCrypt.
    attribute("decrypt", !mSignOnly);
    attribute("unwrap", !mSignOnly);
    attribute("sign", 1);
    // The size comes from the byte count of the modulus: 256 bytes give 2048 bits. Without a
    // modulus both size attributes stay unset.
    if (!mModulus.empty()) {
        attribute("keySizeInBits", static_cast<uint32_t>(8 * mModulus.size()));
        attribute("effectiveKeySize", static_cast<uint32_t>(8 * mModulus.size()));
    }
}

// Null credentials return at once, with no PIN presented. Otherwise the first password sample
// longer than 3 bytes is verified, and if it is wrong the exception ends the search without trying
// a later one. With no such sample the token's cached PIN is used.
void NEXAFILKeyRecord::verifyCredential(NEXAFILToken& token, const AccessCredentials* credentials) {
    if (!credentials)
        return;
    for (auto& sample : credentials->samples)
        if ((sample.type == CSSM_ACL_SUBJECT_TYPE_PASSWORD ||
             sample.type == CSSM_ACL_SUBJECT_TYPE_PROMPTED_PASSWORD) &&
            sample.value.size() > 3) {
            token._verifyPIN(mPinId, sample.value.data(), sample.value.size());
            return;
        }
    token.VerifyCachedPIN(mPinId, mbPromptedPin);
}

// Length and usage are checked before any PIN is verified, so a refused operation costs no try
// and consumes no cached PIN.
void NEXAFILKeyRecord::computeCrypt(NEXAFILToken& token, bool sign,
                                    const AccessCredentials* credentials, const unsigned char* data,
                                    size_t dataLength, unsigned char* output,
                                    size_t& outputLength) {
    // With a 256-byte modulus, 257 bytes are refused. A record built with an empty modulus refuses
    // everything but empty data.
    if (dataLength > mModulus.size()) {
        print_message("crypto", "invalid data length");
        throw CssmError(CSSMERR_CSP_INVALID_DATA_LENGTH);
    }
    if (!sign && mSignOnly) {
        print_message("crypto", "invalid usage requested");
        throw CssmError(CSSMERR_CSP_KEY_USAGE_INCORRECT);
    }
    verifyCredential(token, credentials);
    // outputLength goes in as the size of the output buffer and comes back as the number of bytes
    // produced.
    token.ComputeCrypt(sign, mkeyHandle, data, dataLength, output, outputLength);
}

// The tag argument is ignored: both entries are returned each time, one for reading the record and
// one for using the key.
AclEntries NEXAFILKeyRecord::getAcl(const char*) {
    AclEntry read;
    read.authorizations = {CSSM_ACL_AUTHORIZATION_DB_READ};
    AclEntry use;
    use.tag = "PIN" + std::to_string(mPinId);
    // A signature key yields the tag PIN2 with a prompted password; any other key yields PIN1 with
    // pinNumber 1.
    if (mbPromptedPin) {
        use.subjectType = CSSM_ACL_SUBJECT_TYPE_PROMPTED_PASSWORD;
    } else {
        use.subjectType = CSSM_ACL_SUBJECT_TYPE_PIN;
        use.pinNumber = mPinId;
    }
    if (mSignOnly)
        use.authorizations = {CSSM_ACL_AUTHORIZATION_SIGN};
    else
        use.authorizations = {CSSM_ACL_AUTHORIZATION_DECRYPT, CSSM_ACL_AUTHORIZATION_SIGN};
    return {read, use};
}

// The context is cast unchecked, so it must be a NEXAFILToken. A record that is not a key record
// makes the reference dynamic_cast throw std::bad_cast.
std::unique_ptr<KeyHandle> NEXAFILKeyHandleFactory::makeKeyHandle(TokenContext* context,
                                                                  Record& record) {
    return std::make_unique<NEXAFILKeyHandle>(static_cast<NEXAFILToken&>(*context),
                                              dynamic_cast<NEXAFILKeyRecord&>(record));
}

uint32_t NEXAFILKeyHandle::getKeySize() {
    notSupported("getKeySize");
}

void NEXAFILKeyHandle::generateSignature(const Context& context, uint32_t signOnly,
                                         const Bytes& input, SecretBytes& signature) {
    checkContext(context, CSSM_ALGCLASS_SIGNATURE);
    Bytes data = nexa::tokend::digestInfoPrefix(signOnly, input.size());
    if (context.padding && *context.padding != CSSM_PADDING_PKCS1)
        throw CssmError(CSSMERR_CSP_INVALID_ATTR_PADDING);
    const size_t size = record.modulusLength();
    if (data.size() + input.size() > size)
        throw CssmError(CSSMERR_CSP_INVALID_DATA_LENGTH);
    // The prefix stands before the digest. A 19-byte prefix and a 32-byte digest make 51 bytes; no
    // padding up to the modulus length is added here.
    data.insert(data.end(), input.begin(), input.end());
    // The buffer starts at the modulus length, the longest an RSA signature can be, and is cut
    // afterwards to the length reported back.
    signature.assign(size, 0);
    size_t length = signature.size();
    record.computeCrypt(token, true, context.credentials, data.data(), data.size(),
                        signature.data(), length);
    signature.resize(length);
}

void NEXAFILKeyHandle::decrypt(const Context& context, const Bytes& cipher, SecretBytes& clear) {
    checkContext(context, CSSM_ALGCLASS_ASYMMETRIC);
    // Decryption works in a local buffer, so clear keeps its old content if computeCrypt throws.
    // The cipher's size is enough room, as RSA plaintext is never longer than its ciphertext.
    SecretBytes out(cipher.size(), 0);
    size_t length = out.size();
    record.computeCrypt(token, false, context.credentials, cipher.data(), cipher.size(), out.data(),
                        length);
    out.resize(length);
    clear = std::move(out);
}

void NEXAFILSchema::create() {
    nexa::tokend::createKeySchema(*this);
}
