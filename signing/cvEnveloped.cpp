// Enveloped files (.p7e): PKCS#7 EnvelopedData in DER for the token's encryption certificate,
// with triple-DES content encryption, and their opening with the token's key: the content key is
// deciphered by the token, the content by OpenSSL with the cipher the envelope names.
#include "FileReader.h"
#include "ReplacingFile.h"
#include "TokenSession.h"
#include "certificates.h"
#include "cvCrypto.h"
#include "digests.h"
#include "opensslPointers.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The token's certificate of the CKA_ID as an OpenSSL object; null with cvErrCertificateRead.
X509Ptr tokenCertificate(const unsigned char* id, size_t idLength) {
    // The buffer size limits which certificates can be read. A failed read and DER that does not
    // parse both end as null with the same code, so callers return at once without storing one of
    // their own.
    Bytes der(certificateValueCapacity);
    const long n = cvReadCertByCKAID("DER", id, idLength, der.data(), der.size());
    X509Ptr certificate = n > 0 ? certificateFromDer(der.data(), size_t(n)) : nullptr;
    if (!certificate)
        tokenSession().lastError = cvErrCertificateRead;
    return certificate;
}

// The input streamed into the PKCS#7 object's content.
bool encipher(PKCS7* p7, FileReader* input) {
    // PKCS7_dataInit makes the random content key and IV and enciphers the key for the recipients
    // already in the object, so type, cipher and recipient must be set before this call.
    BioChainPtr chain(PKCS7_dataInit(p7, nullptr));
    if (!chain)
        return false;
    Bytes piece(fileReadPiece);
    for (;;) {
        const ssize_t got = input->read(piece.data(), piece.size());
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (BIO_write(chain.get(), piece.data(), int(got)) != int(got))
            return false;
    }
    // The flush makes the cipher write its last padded block, and PKCS7_dataFinal then puts the
    // ciphertext into the object. With 8-byte blocks, 10 bytes of input become 16, and 8 bytes
    // become 16 too.
    return BIO_flush(chain.get()) == 1 && PKCS7_dataFinal(p7, chain.get()) == 1;
}

bool writeDer(PKCS7* p7, ReplacingFile* out) {
    // i2d_PKCS7 allocates the buffer only because the pointer starts as null; it is released below
    // whether or not the write succeeded.
    unsigned char* der = nullptr;
    const int n = i2d_PKCS7(p7, &der);
    if (n <= 0)
        return false;
    const bool written = out->write(der, size_t(n));
    OPENSSL_free(der);
    return written;
}

// The recipient info naming the certificate's issuer and serial number, first match.
PKCS7_RECIP_INFO* recipientOf(STACK_OF(PKCS7_RECIP_INFO) * recipients, X509* certificate) {
    // Serial numbers are unique only within one issuer, so both fields must match. A null stack
    // counts as -1 and gives null without entering the loop.
    for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(recipients); ++i) {
        PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(recipients, i);
        if (ri->issuer_and_serial &&
            X509_NAME_cmp(ri->issuer_and_serial->issuer, X509_get_issuer_name(certificate)) == 0 &&
            ASN1_INTEGER_cmp(ri->issuer_and_serial->serial, X509_get0_serialNumber(certificate)) ==
                0)
            return ri;
    }
    return nullptr;
}

// A cipher filter for the algorithm (IV from its parameters) and the key; false when the cipher
// refuses the parameters or the key's length.
bool setUpCipher(BIO* filter, const EVP_CIPHER* cipher, X509_ALGOR* algorithm,
                 const unsigned char* key, size_t keyLength) {
    EVP_CIPHER_CTX* context = nullptr;
    // The cipher is set first without a key, because the IV parameters and the key length can only
    // be applied to a chosen cipher, and the length must be settled before the key is loaded. A
    // 24-byte key fits triple-DES as it is; a 16-byte one is refused.
    if (BIO_get_cipher_ctx(filter, &context) != 1 ||
        EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, 0) != 1 ||
        EVP_CIPHER_asn1_to_param(context, algorithm->parameter) <= 0)
        return false;
    if (size_t(EVP_CIPHER_CTX_get_key_length(context)) != keyLength &&
        EVP_CIPHER_CTX_set_key_length(context, int(keyLength)) != 1)
        return false;
    return EVP_CipherInit_ex(context, nullptr, nullptr, key, nullptr, 0) == 1;
}

// The content octets, or an empty stream when there are none.
BIO* contentStream(ASN1_OCTET_STRING* octets) {
    if (!octets)
        return BIO_new(BIO_s_mem());
    // The stream reads the octets in place, so the PKCS#7 object that owns them must outlive the
    // chain.
    return BIO_new_mem_buf(octets->data, octets->length);
}

// Copies the deciphered content to the output; false with the failure stored.
bool copyOut(BIO* chain, BIO* cipherFilter, ReplacingFile* out) {
    Bytes piece(fileReadPiece);
    for (;;) {
        const int got = BIO_read(chain, piece.data(), int(piece.size()));
        if (got < 0 || (got == 0 && !BIO_eof(chain) && BIO_should_retry(chain)))
            return failWith(cvErrDecryption, false);
        if (got == 0)
            break;
        // Pieces reach the output before the padding verdict is known, so the caller may commit
        // the file only after this function has returned true.
        if (!out->write(piece.data(), size_t(got)))
            return failWith(cvErrWriteFile, false);
    }
    // The padding of the last block is checked when the filter ends.
    if (cipherFilter && BIO_get_cipher_status(cipherFilter) != 1)
        return failWith(cvErrDecryption, false);
    return true;
}

}  // namespace

// Finds the private key by its CKA_ID and lets the token undo the PKCS#1 v1.5 padding. Returns the
// number of octets recovered, or -1 without storing an error code itself.
long cvTokenDecrypt(const unsigned char* encrypted, size_t length, unsigned char* out, size_t size,
                    const unsigned char* id, size_t idLength) {
    TokenSession& s = tokenSession();
    if (!s.functionList || !encrypted || !out || (!id && idLength))
        return -1;
    // A null id with length 0 searches for an empty CKA_ID, and the attribute then still points at
    // a real byte.
    static unsigned char noId;
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_ID, id ? const_cast<unsigned char*>(id) : &noId, CK_ULONG(idLength)}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    ObjectSearch search(attributes, 2);
    // The first matching key is taken, and the search is closed before the decryption starts on
    // the same session.
    if (search.started() != CKR_OK || !search.next(&key) || search.finish() != CKR_OK)
        return -1;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    if (s.functionList->C_DecryptInit(s.session, &mechanism, key) != CKR_OK)
        return -1;
    // On entry this is the capacity of the output, on return the length of the content: 24 for a
    // triple-DES key.
    CK_ULONG n = size;
    if (s.functionList->C_Decrypt(s.session, const_cast<unsigned char*>(encrypted), length, out,
                                  &n) != CKR_OK)
        return -1;
    return long(n);
}

// The capacity is worked out from the public key instead of being passed in, so the caller's
// buffer must hold the key size plus 10 octets: 266 for a 2048-bit RSA key.
long cvTokenDecryptKey(unsigned char* out, const unsigned char* encrypted, size_t length,
                       EVP_PKEY* publicKey, const unsigned char* id, size_t idLength) {
    if (!publicKey)
        return -1;
    return cvTokenDecrypt(encrypted, length, out, size_t(EVP_PKEY_get_size(publicKey)) + 10, id,
                          idLength);
}

// Builds the deciphering chain, with the cipher filter at its head and the ciphertext below it. A
// null content means the ciphertext inside the envelope; a given stream is taken into the chain
// only on success and stays with the caller on failure.
BIO* cypher(PKCS7* p7, EVP_PKEY* publicKey, BIO* content, X509* recipient, const unsigned char* id,
            size_t idLength) {
    STACK_OF(PKCS7_RECIP_INFO)* recipients = nullptr;
    PKCS7_ENC_CONTENT* enveloped = nullptr;
    switch (OBJ_obj2nid(p7->type)) {
    case NID_pkcs7_enveloped:
        recipients = p7->d.enveloped->recipientinfo;
        enveloped = p7->d.enveloped->enc_data;
        break;
    case NID_pkcs7_signedAndEnveloped:
        recipients = p7->d.signed_and_enveloped->recipientinfo;
        enveloped = p7->d.signed_and_enveloped->enc_data;
        break;
    default:
        return failWith(cvErrLoadEnvelope, nullptr);
    }
    printf("cypher: %s\n", OBJ_nid2sn(OBJ_obj2nid(enveloped->algorithm->algorithm)));
    const EVP_CIPHER* cipher = EVP_get_cipherbyobj(enveloped->algorithm->algorithm);
    if (!cipher)
        return failWith(cvErrUnknownCipher, nullptr);
    // The certificate picks the recipient entry, while the id picks the token's key, so the two
    // must belong together.
    PKCS7_RECIP_INFO* ri = recipientOf(recipients, recipient);
    if (!ri || !publicKey)
        return failWith(cvErrDecryption, nullptr);
    Bytes key(size_t(EVP_PKEY_get_size(publicKey)) + 10);
    const long n = cvTokenDecrypt(ri->enc_key->data, size_t(ri->enc_key->length), key.data(),
                                  key.size(), id, idLength);
    BioChainPtr filter(BIO_new(BIO_f_cipher()));
    const bool ready =
        n > 0 && filter &&
        setUpCipher(filter.get(), cipher, enveloped->algorithm, key.data(), size_t(n));
    // The filter has its own key schedule by now, so the clear content key is wiped before the
    // result is looked at, on success and failure alike.
    OPENSSL_cleanse(key.data(), key.size());
    if (!ready)
        return failWith(cvErrDecryption, nullptr);
    BIO* bottom = content ? content : contentStream(enveloped->enc_data);
    if (!bottom)
        return failWith(cvErrMemoryStream, nullptr);
    // The filter gives up its ownership here; the caller holds the whole chain through the
    // returned head.
    return BIO_push(filter.release(), bottom);
}

int cvEncodeSC(const char* input, const char* output, const unsigned char* id, size_t idLength) {
    TokenSession& s = tokenSession();
    s.lastError = 0;
    if (!id && idLength)
        return failWith(cvErrArgument, -1);
    // A null id passes the check above only with length 0, which makes this an empty range.
    s.signerCkaId.assign(id, id + idLength);
    openSslStart();
    if (!s.loggedIn)
        return failWith(cvErrNotLoggedIn, -1);
    X509Ptr certificate = tokenCertificate(id, idLength);
    if (!certificate)
        return -1;
    return encodeForCertificate(input, output, certificate.get());
}

// Shared by the token and PKCS#12 paths; it needs only the public certificate, which stays with
// the caller. Returns 0, or -1 on failure.
int encodeForCertificate(const char* input, const char* output, X509* certificate) {
    ReplacingFile out(output);
    if (!out.good())
        return failWith(cvErrWriteFile, -1);
    const EVP_CIPHER* cipher = EVP_des_ede3_cbc();
    if (!cipher)
        return failWith(cvErrUnknownCipher, -1);
    FileReader in(input);
    if (!in.opened())
        return failWith(cvErrReadFile, -1);
    Pkcs7Ptr p7(PKCS7_new());
    if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_enveloped) != 1 ||
        PKCS7_set_cipher(p7.get(), cipher) != 1 || !PKCS7_add_recipient(p7.get(), certificate) ||
        !encipher(p7.get(), &in))
        return failWith(0, -1);
    // The output is committed only after the complete DER has been written; each earlier return
    // leaves without a commit.
    if (!writeDer(p7.get(), &out) || !out.commit())
        return failWith(cvErrWriteFile, -1);
    return 0;
}

// Returns 0 on success and 1 on failure, unlike the encoding functions with their -1. The unnamed
// third parameter is ignored.
int cvDecodeSC(const char* envelope, const char* output, const char*, const unsigned char* id,
               size_t idLength) {
    TokenSession& s = tokenSession();
    s.lastError = 0;
    openSslStart();
    if (!s.loggedIn)
        return failWith(cvErrNotLoggedIn, 1);
    ReplacingFile out(output);
    if (!out.good())
        return failWith(cvErrMemoryStream, 1);
    X509Ptr certificate = tokenCertificate(id, idLength);
    if (!certificate)
        return 1;
    KeyPtr publicKey(X509_get_pubkey(certificate.get()));
    if (!publicKey)
        return failWith(cvErrCertificateRead, 1);
    BioChainPtr file(envelope ? BIO_new_file(envelope, "rb") : nullptr);
    if (!file)
        return failWith(cvErrReadFile, 1);
    Pkcs7Ptr p7(d2i_PKCS7_bio(file.get(), nullptr));
    if (!p7)
        return failWith(cvErrLoadEnvelope, 1);
    // Declared after the PKCS#7 object, the chain is destroyed before it, as it must be while it
    // reads the envelope's octets in place. The code for a failure was already stored by cypher.
    BioChainPtr chain(cypher(p7.get(), publicKey.get(), nullptr, certificate.get(), id, idLength));
    if (!chain)
        return 1;
    // The head of the chain is the cipher filter itself, so it serves both for reading and for the
    // final padding check.
    if (!copyOut(chain.get(), chain.get(), &out))
        return 1;
    if (!out.commit())
        return failWith(cvErrWriteFile, 1);
    return 0;
}
