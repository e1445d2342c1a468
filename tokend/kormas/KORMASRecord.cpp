/*
 * Reads files and uses RSA private keys on the card, both within a card transaction. File contents
 * are cached under the record's description, so the card is read again only when the cache has no
 * entry. A key operation starts in the key handle, which checks the context and the input, and
 * goes on to computeCrypt of the record. That method selects the key, then verifies the PIN, then
 * sends the block, and this order must stay within one transaction. The plain key record pads the
 * block itself, while the secure one sends the data unpadded, through secure messaging if so
 * configured.
 */
#include "tokend/kormas/KORMASRecord.h"

#include "tokend/kormas/KORMASError.h"
#include "tokend/kormas/KORMASToken.h"

#include "tokend/kit/Daemon.h"

#include <openssl/crypto.h>

#include <cstring>

using namespace Tokend;
using Security::CssmError;

namespace {

// The most that is read from one file. A certificate that declares more than was read is refused
// by certificateLength.
constexpr size_t fileLimit = 4000;
// One RSA block, the size of a 1024-bit modulus and of each result the card returns.
constexpr size_t blockSize = 128;

// The length of the DER certificate at the start of what was read: a SEQUENCE with a one- or
// two-byte long-form length that the bytes read cover.
size_t certificateLength(const unsigned char* bytes, size_t read) {
    // 30 82 03 10 declares 784 bytes of content, and with the 4 header bytes the certificate is
    // 788 long. Whatever follows in the file is cut off by the caller.
    size_t total = 0;
    if (read >= 3 && bytes[0] == 0x30 && bytes[1] == 0x81)
        total = bytes[2] + 3u;
    else if (read >= 4 && bytes[0] == 0x30 && bytes[1] == 0x82)
        total = ((bytes[2] << 8) | bytes[3]) + 4u;
    // A total of 0 means that neither header form matched.
    if (total == 0 || total > read)
        throw CssmError(CSSMERR_CSP_INVALID_DATA);
    return total;
}

// A block the card hands back is in the caller's buffer: exactly 128 bytes, or the answer is
// malformed.
void checkAnswer(uint32_t sw, size_t answerLength) {
    // The status goes first, so a refusal by the card is reported as such and not as a wrong
    // length.
    if (sw != 0x9000)
        throw KORMASError(sw);
    if (answerLength != blockSize + 2)
        throw Security::PCSC::Error(SCARD_E_PROTO_MISMATCH);
}

void copyBlock(const unsigned char* block, unsigned char* output, size_t& outputLength) {
    // outputLength is the room on entry and 128 on return. Too little room is an error, because
    // part of a block would be useless.
    if (outputLength < blockSize)
        throw CssmError(CSSMERR_CSP_INVALID_DATA_LENGTH);
    std::memcpy(output, block, blockSize);
    outputLength = blockSize;
}

}  // namespace

KORMASBinaryFileRecord::KORMASBinaryFileRecord(const char* description,
                                               std::vector<unsigned char> path,
                                               std::array<unsigned char, 2> fileId,
                                               bool certificate)
    : KORMASRecord(description),
      mPath(std::move(path)),
      mFileId(fileId),
      mCertificate(certificate) {}

Bytes KORMASBinaryFileRecord::getDataAttribute(TokenContext* context) {
    auto& token = static_cast<KORMASToken&>(*context);
    // The description is the cache key, so it has to be unique among the records of a token.
    if (const Bytes* cached = token.cachedObject(description()))
        return *cached;
    Bytes data(fileLimit, 0);
    size_t length = data.size();
    {
        // The inner scope releases the card as soon as the bytes are read. Selection and reading
        // share the transaction because another client could select a different file in between.
        myPCSCTransaction transaction(token);
        token.select(mPath.data(), mPath.size(), mFileId.data());
        token.readBinary(data.data(), length);
    }
    // Trimming comes before caching: a malformed certificate throws here and does not enter the
    // cache.
    data.resize(mCertificate ? certificateLength(data.data(), length) : length);
    token.cacheObject(description(), data);
    return data;
}

KORMASKeyRecord::KORMASKeyRecord(const char* description, uint8_t keyId,
                                 uint8_t securityEnvironment, std::vector<unsigned char> path,
                                 uint8_t pinNumber, bool prompted, bool signOnly)
    : KORMASRecord(description),
      mKeyId(keyId),
      mSecurityEnvironment(securityEnvironment),
      mPath(std::move(path)),
      mPinNumber(pinNumber),
      mPrompted(prompted),
      mSignOnly(signOnly) {
    // A sign-only key is published without decrypt and unwrap; sign is set for each key.
    attribute("decrypt", !signOnly);
    attribute("unwrap", !signOnly);
    attribute("sign", 1);
}

bool KORMASKeyRecord::SignaturePKCS1Padding(const unsigned char* data, size_t length,
                                            unsigned char* output, size_t size) {
    // A full block is passed on unchanged. This is the path of a 128-byte cipher text and of a raw
    // block that the caller has already padded.
    if (length == size) {
        std::memcpy(output, data, length);
        return true;
    }
    if (size < length + 3)
        return false;
    // Builds 00 01, a run of FF, 00 and the data, aligned to the end. For 35 bytes in a block of
    // 128 there are 90 bytes of FF, the separator is at 92 and the data starts at 93.
    output[0] = 0x00;
    output[1] = 0x01;
    std::memset(output + 2, 0xFF, size - length - 3);
    output[size - length - 1] = 0x00;
    std::memcpy(output + size - length, data, length);
    return true;
}

// Makes the key current for the next command: its directory is selected, then its security
// environment restored, then the key named in it.
void KORMASKeyRecord::selectKeyForSign(KORMASToken& token) {
    token.select(mPath.data(), mPath.size(), nullptr);
    const unsigned char restore[5] = {0x00, 0x22, 0xF3, mSecurityEnvironment, 0x00};
    unsigned char answer[257];
    size_t length = sizeof answer;
    uint32_t sw = token.exchangeAPDU(restore, sizeof restore, answer, length);
    if (sw != 0x9000)
        throw KORMASError(sw);
    const unsigned char confidentiality[8] = {0x00, 0x22, 0xF1, 0xB8, 0x03, 0x83, 0x01, mKeyId};
    const unsigned char signature[8] = {0x00, 0x22, 0xF1, 0xB6, 0x03, 0x83, 0x01, mKeyId};
    // exchangeAPDU replaced the buffer size with the received length, so the size is set again
    // before each command.
    length = sizeof answer;
    const uint32_t b8 = token.exchangeAPDU(confidentiality, sizeof confidentiality, answer, length);
    length = sizeof answer;
    const uint32_t b6 = token.exchangeAPDU(signature, sizeof signature, answer, length);
    // The key is named once for deciphering and once for signing, and one acceptance is enough,
    // since a key may be usable for one purpose alone. If both fail, the first status is reported.
    if (b8 != 0x9000 && b6 != 0x9000)
        throw KORMASError(b8);
}

void KORMASKeyRecord::verifyCredential(KORMASToken& token, const AccessCredentials* credentials) {
    // Without credentials no PIN is sent, and the card decides whether the operation may go on.
    if (!credentials)
        return;
    for (auto& sample : credentials->samples)
        if ((sample.type == CSSM_ACL_SUBJECT_TYPE_PASSWORD ||
             sample.type == CSSM_ACL_SUBJECT_TYPE_PROMPTED_PASSWORD) &&
            sample.value.size() > 3) {
            token._verifyPIN(mPinNumber, sample.value.data(), sample.value.size());
            return;
        }
    token.VerifyCachedPIN(mPinNumber, mPrompted);
}

// The unnamed flag tells signing from deciphering and makes no difference here: both are the same
// private-key operation on one block.
void KORMASKeyRecord::computeCrypt(KORMASToken& token, bool, const AccessCredentials* credentials,
                                   const unsigned char* data, size_t dataLength,
                                   unsigned char* output, size_t& outputLength) {
    myPCSCTransaction transaction(token);
    selectKeyForSign(token);
    verifyCredential(token, credentials);
    if (dataLength > blockSize)
        throw CssmError(CSSMERR_CSP_INVALID_DATA_LENGTH);
    // The length byte 0x81 counts 129 bytes: a leading 00 at offset 5 and the block from offset 6
    // to 133. One last byte at 134 completes the 135.
    unsigned char apdu[135] = {0x00, 0x2A, 0x80, 0x86, 0x81, 0x00};
    if (!SignaturePKCS1Padding(data, dataLength, apdu + 6, blockSize))
        throw CssmError(CSSMERR_CSP_INVALID_DATA_LENGTH);
    apdu[134] = 0x82;
    unsigned char answer[blockSize + 2];
    size_t length = sizeof answer;
    uint32_t sw = token.exchangeAPDU(apdu, sizeof apdu, answer, length);
    // Wiped before checkAnswer, which may throw.
    OPENSSL_cleanse(apdu, sizeof apdu);
    checkAnswer(sw, length);
    copyBlock(answer, output, outputLength);
    OPENSSL_cleanse(answer, sizeof answer);
}

// One entry allows reading and the other states what using the key requires. The tag is PIN and
// the number with nothing after it, the form in which tokendctl recognises a PIN entry.
AclEntries KORMASKeyRecord::getAcl(const char*) {
    AclEntry read;
    read.authorizations = {CSSM_ACL_AUTHORIZATION_DB_READ};
    AclEntry use;
    use.tag = "PIN" + std::to_string(mPinNumber);
    // A prompted key expects its PIN together with the signing request; for any other key the
    // entry also carries the PIN number, so that it can be verified beforehand.
    if (mPrompted) {
        use.subjectType = CSSM_ACL_SUBJECT_TYPE_PROMPTED_PASSWORD;
        use.authorizations = {CSSM_ACL_AUTHORIZATION_SIGN};
    } else {
        use.subjectType = CSSM_ACL_SUBJECT_TYPE_PIN;
        use.pinNumber = mPinNumber;
        use.authorizations = {CSSM_ACL_AUTHORIZATION_ENCRYPT, CSSM_ACL_AUTHORIZATION_DECRYPT,
                              CSSM_ACL_AUTHORIZATION_SIGN, CSSM_ACL_AUTHORIZATION_MAC,
                              CSSM_ACL_AUTHORIZATION_DERIVE};
    }
    return {read, use};
}

KORMASSecureKeyRecord::KORMASSecureKeyRecord(const char* description, uint8_t keyId,
                                             uint8_t securityEnvironment,
                                             std::vector<unsigned char> path, uint8_t pinNumber,
                                             bool prompted, bool signOnly, bool secureMessaging)
    : KORMASKeyRecord(description, keyId, securityEnvironment, std::move(path), pinNumber, prompted,
                      signOnly),
      mSecureMessaging(secureMessaging) {}

void KORMASSecureKeyRecord::computeCrypt(KORMASToken& token, bool,
                                         const AccessCredentials* credentials,
                                         const unsigned char* data, size_t dataLength,
                                         unsigned char* output, size_t& outputLength) {
    myPCSCTransaction transaction(token);
    selectKeyForSign(token);
    verifyCredential(token, credentials);
    // The command buffer is sized for 121 data bytes, so this test has to come before the copy. A
    // full 128-byte block does not pass here.
    if (dataLength > 121)
        throw CssmError(CSSMERR_CSP_INVALID_DATA_LENGTH);
    unsigned char apdu[5 + 121 + 1] = {0x00, 0x2A, 0x9E, 0x9A,
                                       static_cast<unsigned char>(dataLength)};
    std::memcpy(apdu + 5, data, dataLength);
    // The expected length follows directly after the data: with 35 bytes it is at index 40 and the
    // command is 41 bytes long.
    apdu[5 + dataLength] = 0x80;
    unsigned char answer[257];
    size_t length = sizeof answer;
    uint32_t sw = mSecureMessaging ? token.SMxC_exchangeAPDU(apdu, dataLength + 6, answer, length)
                                   : token.exchangeAPDU(apdu, dataLength + 6, answer, length);
    // Secure messaging may return 9000 with nothing but the status bytes in answer; the length
    // check turns that into an error.
    checkAnswer(sw, length);
    copyBlock(answer, output, outputLength);
}

std::unique_ptr<KeyHandle> KORMASKeyHandleFactory::makeKeyHandle(TokenContext* context,
                                                                 Record& record) {
    // A record that is not a key makes the reference cast throw std::bad_cast. The context is cast
    // without a check and must be a KORMASToken.
    return std::make_unique<KORMASKeyHandle>(static_cast<KORMASToken&>(*context),
                                             dynamic_cast<KORMASKeyRecord&>(record));
}

// The context and the input are checked first, so a request with the wrong algorithm or length
// costs no PIN try.
void KORMASKeyHandle::generateSignature(const Context& context, uint32_t signOnly,
                                        const Bytes& input, SecretBytes& signature) {
    if (context.algorithmClass != CSSM_ALGCLASS_SIGNATURE)
        throw CssmError(CSSMERR_CSP_INVALID_CONTEXT);
    if (context.algorithm != CSSM_ALGID_RSA)
        throw CssmError(CSSMERR_CSP_INVALID_ALGORITHM);
    Bytes data = nexa::tokend::digestInfoPrefix(signOnly, input.size());
    // For raw input, 117 bytes still leave exactly eight FF bytes (128 - 117 - 3). Lengths from
    // 118 to 127 are refused, and 128 is taken as a finished block.
    if (signOnly == CSSM_ALGID_NONE &&
        (input.size() > blockSize ||
         (input.size() > blockSize - 11 && input.size() != blockSize))) {
        // A raw block is 128 bytes; anything shorter needs room for at least eight FF bytes.
        throw CssmError(CSSMERR_CSP_INVALID_DATA_LENGTH);
    }
    // A context that names no padding is accepted and treated as PKCS#1.
    if (context.padding && *context.padding != CSSM_PADDING_PKCS1)
        throw CssmError(CSSMERR_CSP_INVALID_ATTR_PADDING);
    data.insert(data.end(), input.begin(), input.end());
    signature.assign(blockSize, 0);
    size_t length = signature.size();
    record.computeCrypt(token, true, context.credentials, data.data(), data.size(),
                        signature.data(), length);
    signature.resize(length);
    // Reached after a successful signature only, since computeCrypt throws on failure.
    if (token.isNotifyEnabled() && signOnly == CSSM_ALGID_NONE)
        token.notifySignature();
}

void KORMASKeyHandle::decrypt(const Context& context, const Bytes& cipher, SecretBytes& clear) {
    if (context.algorithmClass != CSSM_ALGCLASS_ASYMMETRIC)
        throw CssmError(CSSMERR_CSP_INVALID_CONTEXT);
    if (context.algorithm != CSSM_ALGID_RSA)
        throw CssmError(CSSMERR_CSP_INVALID_ALGORITHM);
    // At least one full block, because copyBlock writes 128 bytes whatever the length of the
    // cipher text. length is 128 afterwards.
    SecretBytes block(std::max<size_t>(cipher.size(), blockSize), 0);
    size_t length = block.size();
    record.computeCrypt(token, false, context.credentials, cipher.data(), cipher.size(),
                        block.data(), length);
    // A type-2 block: 00 02, at least eight non-zero padding bytes, 00, the data.
    size_t zero = 2;
    while (zero < length && block[zero] != 0)
        ++zero;
    // The separator cannot be before index 10, as the eight padding bytes fill 2 to 9. With 20
    // bytes of data it is at 107 and the data starts at 108. All malformed blocks give the same
    // error.
    if (length < 11 || block[0] != 0x00 || block[1] != 0x02 || zero < 10 || zero == length)
        throw CssmError(CSSMERR_CSP_FUNCTION_FAILED);
    clear.assign(block.begin() + zero + 1, block.begin() + length);
}

void KORMASSchema::create() {
    // The kit's common key schema is taken over with nothing added for this card.
    nexa::tokend::createKeySchema(*this);
}
