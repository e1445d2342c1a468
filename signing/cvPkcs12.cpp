// Signing and enveloping with a PKCS#12 file and its password instead of the token: a PKCS#7
// SignedData with SHA-1 and no authenticated attributes, and an enveloped file for the file's
// certificate.
#include "Buffer.h"
#include "ReplacingFile.h"
#include "TokenSession.h"
#include "certificates.h"
#include "cvCrypto.h"
#include "digests.h"
#include "opensslPointers.h"
#include "pkcs12Dump.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Frees the elements as well as the stack. The wrapper gives the deleter a function of one
// argument, which sk_PKCS7_pop_free is not.
void freeSafes(STACK_OF(PKCS7) * safes) {
    sk_PKCS7_pop_free(safes, PKCS7_free);
}
void freeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), OpenSslFree<STACK_OF(PKCS7), freeSafes>>;
using BagsPtr =
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), OpenSslFree<STACK_OF(PKCS12_SAFEBAG), freeBags>>;

// Small pieces keep each length within the int that BIO_write takes, whatever the size of the
// document.
constexpr size_t contentPiece = 4096;

// The PKCS#12 file read, or null with openFailure / readFailure stored.
Pkcs12Ptr readPkcs12(const char* path, uint64_t openFailure, uint64_t readFailure) {
    // A null path is handled as a file that cannot be opened. The two codes come from the caller,
    // since each entry point reports these failures differently.
    BioChainPtr file(path ? BIO_new_file(path, "rb") : nullptr);
    if (!file)
        return failWith(openFailure, Pkcs12Ptr());
    Pkcs12Ptr p12(d2i_PKCS12_bio(file.get(), nullptr));
    if (!p12)
        tokenSession().lastError = readFailure;
    return p12;
}

// The key and its certificate; false (OpenSSL's errors dropped) for a wrong password.
bool parsePkcs12(PKCS12* p12, const char* password, KeyPtr* key, X509Ptr* certificate) {
    EVP_PKEY* rawKey = nullptr;
    X509* rawCertificate = nullptr;
    // Success does not promise both objects: a file without a key or without a matching
    // certificate leaves that pointer null, so callers must test what they need.
    const int parsed = PKCS12_parse(p12, password, &rawKey, &rawCertificate, nullptr);
    key->reset(rawKey);
    certificate->reset(rawCertificate);
    if (parsed != 1)
        ERR_clear_error();
    return parsed == 1;
}

// RSA PKCS#1 v1.5 signature of the SHA-1 digest's DigestInfo.
bool signSha1(EVP_PKEY* key, const unsigned char* digest, size_t digestLength, Bytes* signature) {
    KeyContextPtr context(EVP_PKEY_CTX_new(key, nullptr));
    size_t n = 0;
    // The digest is already computed, so the context is told it is SHA-1; that makes OpenSSL wrap
    // the 20 octets in a DigestInfo before padding. The last call, with a null output, only asks
    // for the largest signature size, 256 for a 2048-bit key.
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &n, digest, digestLength) != 1)
        return false;
    signature->resize(n);
    if (EVP_PKEY_sign(context.get(), signature->data(), &n, digest, digestLength) != 1)
        return false;
    // The second call sets n to the length really written, which may be less than the size first
    // reported.
    signature->resize(n);
    return true;
}

// Only the presence of the attribute counts; its value is not compared with any key.
bool hasLocalKeyId(const PKCS12_SAFEBAG* bag) {
    return PKCS12_get_attr_gen(PKCS12_SAFEBAG_get0_attrs(bag), NID_localKeyID) != nullptr;
}

// Writes the key as traditional PEM, enciphered with triple-DES under the same password that
// opened the file. A null info, as left by a failed decryption, gives 0.
int dumpKey(BIO* out, const PKCS8_PRIV_KEY_INFO* info, const char* password) {
    KeyPtr key(info ? EVP_PKCS82PKEY(info) : nullptr);
    const int n = password ? int(strlen(password)) : 0;
    return key && PEM_write_bio_PrivateKey_traditional(
                      out, key.get(), EVP_des_ede3_cbc(),
                      reinterpret_cast<const unsigned char*>(password), n, nullptr, nullptr) == 1
               ? 1
               : 0;
}

int dumpCertificate(BIO* out, const PKCS12_SAFEBAG* bag, int flags) {
    // A certificate that is filtered out returns 1, since skipping is not a failure and 0 would
    // stop the whole dump. With both local key ID flags set, no certificate is written, as each
    // one fails one of the two tests.
    if ((flags & cvDumpNoCertificates) || ((flags & cvDumpWithLocalKeyId) && !hasLocalKeyId(bag)) ||
        ((flags & cvDumpWithoutLocalKeyId) && hasLocalKeyId(bag)) ||
        PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate)
        return 1;
    X509Ptr certificate(PKCS12_SAFEBAG_get1_cert(bag));
    return certificate && cvPrintSubjectIssuer(out, certificate.get()) == 1 &&
                   PEM_write_bio_X509(out, certificate.get()) == 1
               ? 1
               : 0;
}

}  // namespace

int cvPrintSubjectIssuer(BIO* out, X509* certificate) {
    char line[1024];
    // X509_NAME_oneline cuts a name to fit the buffer, so a very long name is printed shortened.
    X509_NAME_oneline(X509_get_subject_name(certificate), line, sizeof line);
    if (BIO_printf(out, "subject=%s", line) < 0)
        return 0;
    X509_NAME_oneline(X509_get_issuer_name(certificate), line, sizeof line);
    return BIO_printf(out, "\nissuer=%s\n", line) < 0 ? 0 : 1;
}

// Returns 1 when the algorithm's parameters decode as a PBEPARAM, a salt and an iteration count,
// and 0 when they are absent, not a sequence or of another shape, as with PBES2.
int cvCheckPbeParam(const X509_ALGOR* algorithm) {
    const void* parameter = nullptr;
    int type = 0;
    X509_ALGOR_get0(nullptr, &type, &parameter, algorithm);
    if (type != V_ASN1_SEQUENCE || !parameter)
        return 0;
    PBEPARAM* pbe = static_cast<PBEPARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter));
    PBEPARAM_free(pbe);
    return pbe ? 1 : 0;
}

// Returns 1 to go on and 0 to stop the dump. Safe contents bags hold further bags, so this
// function and cvDumpBags call each other until the nesting ends.
int cvDumpBag(BIO* out, const PKCS12_SAFEBAG* bag, const char* password, int flags) {
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_keyBag:
        return (flags & cvDumpNoKeys) ? 1 : dumpKey(out, PKCS12_SAFEBAG_get0_p8inf(bag), password);
    case NID_pkcs8ShroudedKeyBag: {
        if (flags & cvDumpNoKeys)
            return 1;
        // Unlike the borrowed info of a plain key bag, this one is newly allocated and must be
        // freed here. It is null when the password does not fit, which dumpKey turns into 0.
        PKCS8_PRIV_KEY_INFO* info =
            PKCS12_decrypt_skey(bag, password, password ? int(strlen(password)) : 0);
        const int result = dumpKey(out, info, password);
        PKCS8_PRIV_KEY_INFO_free(info);
        return result;
    }
    case NID_certBag:
        return dumpCertificate(out, bag, flags);
    case NID_safeContentsBag:
        return cvDumpBags(out, PKCS12_SAFEBAG_get0_safes(bag), password, flags);
    // An unknown bag type is only reported on stderr, so the bags after it are still dumped.
    default: {
        char name[80];
        OBJ_obj2txt(name, sizeof name, PKCS12_SAFEBAG_get0_type(bag), 1);
        fprintf(stderr, "Warning unsupported bag type: %s\n", name);
        return 1;
    }
    }
}

// Stops at the first bag that fails; what was written before it stays in the output. An empty
// stack gives 1.
int cvDumpBags(BIO* out, const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password, int flags) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        if (cvDumpBag(out, sk_PKCS12_SAFEBAG_value(bags, i), password, flags) != 1)
            return 0;
    }
    return 1;
}

// Walks the file's parts, unpacks each into bags and dumps them in order. The bags are freed at
// the end of each turn, the list of parts on return.
int cvDumpPkcs12(BIO* out, PKCS12* p12, const char* password, int flags) {
    openSslLegacyStart();
    SafesPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes)
        return 0;
    const int length = password ? int(strlen(password)) : 0;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* part = sk_PKCS7_value(safes.get(), i);
        BagsPtr bags;
        switch (OBJ_obj2nid(part->type)) {
        case NID_pkcs7_data:
            bags.reset(PKCS12_unpack_p7data(part));
            break;
        case NID_pkcs7_encrypted:
            if (flags & cvDumpInformation)
                cvCheckPbeParam(part->d.encrypted->enc_data->algorithm);
            bags.reset(PKCS12_unpack_p7encdata(part, password, length));
            break;
        // The continue belongs to the loop, not the switch: a part of another type is passed over
        // and does not reach the null check below, which would end the dump.
        default:
            continue;
        }
        if (!bags || cvDumpBags(out, bags.get(), password, flags) != 1)
            return 0;
    }
    return 1;
}

// Fills the signer from a finished signature and returns 1 or 0. The names, the serial number and
// the signature are copied, so the caller keeps its certificate and buffer.
int cvSetPkcs7SignerInfo(PKCS7_SIGNER_INFO* signer, X509* certificate, const EVP_MD* digest,
                         const unsigned char* signature, size_t length) {
    const int digestNid = EVP_MD_get_type(digest);
    // The algorithm names the bare RSA encryption for SHA-1 and other digests, with the digest
    // named separately; RIPEMD-160 alone gets the combined identifier.
    const int encryptionNid = digestNid == NID_ripemd160 ? NID_ripemd160WithRSA : NID_rsaEncryption;
    // The copy is made before the signer is touched, and the old serial number is freed only once
    // nothing before it can fail, so the signer never points at a freed one.
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(certificate));
    if (!serial || ASN1_INTEGER_set(signer->version, 1) != 1 ||
        X509_NAME_set(&signer->issuer_and_serial->issuer, X509_get_issuer_name(certificate)) != 1) {
        ASN1_INTEGER_free(serial);
        return 0;
    }
    ASN1_INTEGER_free(signer->issuer_and_serial->serial);
    signer->issuer_and_serial->serial = serial;
    return X509_ALGOR_set0(signer->digest_alg, OBJ_nid2obj(digestNid), V_ASN1_NULL, nullptr) == 1 &&
                   X509_ALGOR_set0(signer->digest_enc_alg, OBJ_nid2obj(encryptionNid), V_ASN1_NULL,
                                   nullptr) == 1 &&
                   ASN1_STRING_set(signer->enc_digest, signature, int(length)) == 1
               ? 1
               : 0;
}

// Wraps a ready signature and its document into one SignedData file. The signature must be the
// SHA-1 one made over exactly these document bytes, since it is stored as given.
int cvBuildP7Signed(const unsigned char* signature, size_t signatureLength,
                    const unsigned char* document, size_t documentLength, const char* output,
                    X509* certificate) {
    Pkcs7Ptr p7(PKCS7_new());
    PKCS7_SIGNER_INFO* signer = PKCS7_SIGNER_INFO_new();
    if (!p7 || !signer || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
        cvSetPkcs7SignerInfo(signer, certificate, EVP_sha1(), signature, signatureLength) != 1 ||
        PKCS7_add_signer(p7.get(), signer) != 1) {
        // Until PKCS7_add_signer succeeds the signer is not owned by the object and must be freed
        // here; afterwards it goes with the object.
        PKCS7_SIGNER_INFO_free(signer);
        return -1;
    }
    // The content is created inside the object, so the document itself travels in the file and is
    // not detached.
    if (PKCS7_add_certificate(p7.get(), certificate) != 1 ||
        PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1)
        return -1;
    BioChainPtr chain(PKCS7_dataInit(p7.get(), nullptr));
    if (!chain)
        return -1;
    // A document of 10000 bytes goes in as 4096, 4096 and 1808; an empty one writes nothing.
    for (size_t at = 0; at < documentLength; at += contentPiece) {
        const int n = int(std::min(contentPiece, documentLength - at));
        if (BIO_write(chain.get(), document + at, n) != n)
            return -1;
    }
    // No private key in the signer: the signature given stays.
    if (BIO_flush(chain.get()) != 1 || PKCS7_dataFinal(p7.get(), chain.get()) != 1)
        return -1;
    unsigned char* der = nullptr;
    const int n = i2d_PKCS7(p7.get(), &der);
    // The output is opened only once the encoding has been tried, and the chained conditions let
    // commit run only after a full write.
    ReplacingFile out(output);
    const bool written = n > 0 && out.write(der, size_t(n)) && out.commit();
    OPENSSL_free(der);
    return written ? 0 : failWith(cvErrWriteFile, -1);
}

// Reads the PKCS#12 file, digests and signs the document in memory, then hands both to
// cvBuildP7Signed. Returns 0 or -1.
int cvSignp12(const char* pkcs12, const char* password, const char* document, const char* output) {
    tokenSession().lastError = 0;
    openSslLegacyStart();
    Pkcs12Ptr p12 = readPkcs12(pkcs12, cvErrInputFile, cvErrOutputFile);
    if (!p12)
        return -1;
    KeyPtr key;
    X509Ptr certificate;
    // A wrong password, a missing key and a missing certificate all return -1 with no code stored
    // here, while unreadable files do store one.
    if (!parsePkcs12(p12.get(), password, &key, &certificate) || !key || !certificate)
        return -1;
    Buffer content;
    if (!document || !content.loadFile(document))
        return failWith(cvErrReadFile, -1);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    Bytes signature;
    // With no authenticated attributes the signature covers the digest of the document itself, so
    // the same buffer is digested here and embedded below.
    if (!digestBytes(content.getData(), content.getLength(), EVP_sha1(), digest, &digestLength) ||
        !signSha1(key.get(), digest, digestLength, &signature))
        return -1;
    return cvBuildP7Signed(signature.data(), signature.size(), content.getData(),
                           content.getLength(), output, certificate.get());
}

int cvEncodeP12(const char* input, const char* output, const char* pkcs12, const char* password) {
    tokenSession().lastError = 0;
    openSslLegacyStart();
    Pkcs12Ptr p12 = readPkcs12(pkcs12, cvErrMemoryStream, 0);
    if (!p12)
        return -1;
    // The certificate of the file's key, taken in memory: nothing of the file goes to disk.
    KeyPtr key;
    X509Ptr certificate;
    // A missing key is accepted, because enveloping uses only the certificate; a missing
    // certificate gets its own code below.
    if (!parsePkcs12(p12.get(), password, &key, &certificate))
        return -1;
    if (!certificate)
        return failWith(cvErrCertificateRead, -1);
    return encodeForCertificate(input, output, certificate.get());
}
