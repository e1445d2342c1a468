// The token's certificates: choice by key usage, reading by CKA_ID, validity and conversions; and
// the token's RSA signature of a hash.
#include "Buffer.h"
#include "TokenSession.h"
#include "certificates.h"
#include "cvCrypto.h"
#include "digests.h"

#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// CKA_IDs are read into this much room.
constexpr size_t idCapacity = 64;
// Signatures of keys up to 4096 bits.
constexpr size_t signatureCapacity = 512;

// The CKA_ID of the last certificate, in the token's order, whose key usage has the bit. The log
// names the bit and the other bit of the same purpose with the texts of the signing bits.
int findCertificateId(int usageBit, int otherBit, unsigned char* id, size_t* length) {
    // Walks the token's certificates, reads value and CKA_ID of each, and keeps the CKA_ID whose
    // certificate has usageBit. The caller's area is written only at the end, after the search has
    // been closed. length gives the room on entry and the size on return.
    TokenSession& s = tokenSession();
    s.lastError = 0;
    if (!s.initialised) {
        printf("ReadAllCerts: token not initialized\n");
        return failWith(cvErrNotInitialised, -1);
    }
    if (!id || !length)
        return failWith(cvErrArgument, -1);
    openSslStart();
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE onlyCertificates[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass}};
    ObjectSearch search(onlyCertificates, 1);
    if (search.started() != CKR_OK) {
        printf("ReadAllCerts: C_FindObjectsInit, retcode: %lu\n", search.started());
        return -1;
    }
    AttributeArea value(CKA_VALUE, certificateValueCapacity);
    AttributeArea ckaId(CKA_ID, idCapacity);
    std::optional<std::vector<unsigned char>> chosen;
    CK_OBJECT_HANDLE object;
    while (search.next(&object)) {
        CK_RV rv = readAttributes(object, {&value, &ckaId});
        // A certificate too large for the areas, or with an unusable attribute, is skipped and the
        // search goes on. Other read failures end the whole search with -1.
        if (rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !(value.valid() && ckaId.valid()))) {
            printf("ReadAllCerts: certificate passed over, its attributes do not fit\n");
            continue;
        }
        if (rv != CKR_OK) {
            printf("ReadAllCerts: C_GetAttributeValue, retcode: %lu\n", rv);
            return -1;
        }
        X509Ptr certificate = certificateFromDer(value.data(), value.size());
        if (!certificate) {
            printf("ReadAllCerts: errore SCDERtoPEM\n");
            return -1;
        }
        const int usage = keyUsageByte(certificate.get(), 0);
        printf("CKAID %s usageMode %d %s%s\n", hexText(ckaId.data(), ckaId.size()).c_str(), usage,
               usage & usageBit ? "non repudiation " : "",
               usage & otherBit ? "digital signature " : "");
        // The CKA_ID is copied because the same area is filled again for the next object. emplace
        // replaces an earlier choice, which is why the last match wins.
        if (usage & usageBit)
            chosen.emplace(ckaId.data(), ckaId.data() + ckaId.size());
    }
    // next also returns false on an error, so the end of the list has to be told apart from a
    // failure here.
    if (search.failure() != CKR_OK) {
        printf("ReadAllCerts: C_FindObjects, retcode: %lu\n", search.failure());
        return -1;
    }
    if (CK_RV rv = search.finish(); rv != CKR_OK) {
        printf("ReadAllCerts: p->C_FindObjectsFinal, retcode: %lu\n", rv);
        return -1;
    }
    // Without a matching certificate the result is still 0, and id and length stay as the caller
    // set them.
    if (chosen && !putOutput(chosen->data(), chosen->size(), id, length))
        return -1;
    return 0;
}

// Must agree with the choice in cvBuildDigestInfo: names other than "SHA256", and null, stand
// there for SHA-1 or RIPEMD-160, both of 20 bytes. The comparison is case-sensitive.
size_t hashLengthFor(const char* algorithm) {
    return algorithm && std::strcmp(algorithm, "SHA256") == 0 ? 32 : 20;
}

// The first private key with exactly the CKA_ID; false with the failure stored.
bool findPrivateKey(const unsigned char* id, size_t idLength, CK_OBJECT_HANDLE* key) {
    // Gives the attribute a non-null address when the id is null with length 0; the template then
    // asks for keys whose CKA_ID is empty.
    static unsigned char noId;
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_ID, id ? const_cast<unsigned char*>(id) : &noId, CK_ULONG(idLength)}};
    ObjectSearch search(attributes, 2);
    if (search.started() != CKR_OK) {
        printf("cvSignHash: C_FindObjectsInit, retcode: %lu\n", search.started());
        return failWith(search.started(), false);
    }
    // The result is judged only after the failure check and finish, so that an error is not
    // mistaken for a missing key and the search is closed before signing starts.
    const bool found = search.next(key);
    if (search.failure() != CKR_OK) {
        printf("cvSignHash: C_FindObjects, retcode: %lu\n", search.failure());
        return failWith(search.failure(), false);
    }
    if (CK_RV rv = search.finish(); rv != CKR_OK) {
        printf("cvSignHash: C_FindObjectsInitFinal, retcode: %lu\n", rv);
        return failWith(rv, false);
    }
    if (!found) {
        printf("cvSignHash: count < 1 || nKeyToUse < 0\n");
        return failWith(cvErrNoSigningKey, false);
    }
    return true;
}

// Any format other than cvFormatDer is read as PEM.
X509Ptr certificateIn(const unsigned char* bytes, size_t n, int format) {
    if (format == cvFormatDer)
        return certificateFromDer(bytes, n);
    return certificateFromPem(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

// Non-repudiation alone decides the choice; digital signature only appears in the log.
int FindCKAID(unsigned char* id, size_t* length) {
    return findCertificateId(cvUsageNonRepudiation, cvUsageDigitalSignature, id, length);
}

// Key encipherment alone decides the choice; data encipherment only appears in the log.
int FindEncryptionCKAID(unsigned char* id, size_t* length) {
    return findCertificateId(cvUsageKeyEncipherment, cvUsageDataEncipherment, id, length);
}

int SCDERtoPEM(const unsigned char* der, size_t derLength, char* pem, size_t* pemLength,
               int* keyUsage) {
    tokenSession().lastError = 0;
    openSslStart();
    if (!pem || !pemLength)
        return failWith(cvErrArgument, -1);
    X509Ptr certificate = certificateFromDer(der, derLength);
    if (!certificate)
        return -1;
    // keyUsage works in both directions: its incoming value is handed to keyUsageByte before the
    // result overwrites it, so the caller must set it first.
    if (keyUsage)
        *keyUsage = keyUsageByte(certificate.get(), *keyUsage);
    std::string text;
    if (!pemOf(certificate.get(), &text))
        return -1;
    // The text is terminated, so the NUL needs room too.
    if (text.size() >= *pemLength)
        return failWith(cvErrBufferOverflow, -1);
    // The check above leaves at least one spare byte, so putOutput adds the NUL. A text of 100
    // characters needs an area of 101 and pemLength comes back as 100.
    return putOutput(text.data(), text.size(), pem, pemLength) ? 0 : -1;
}

// Returns the number of bytes written, or -1 with the reason stored. A loaded module and a present
// token are required, but no login is checked.
long cvReadCertByCKAID(const char* format, const unsigned char* id, size_t idLength,
                       unsigned char* out, size_t capacity) {
    TokenSession& s = tokenSession();
    s.lastError = 0;
    if (!s.functionList)
        return failWith(cvErrNoModule, -1L);
    if (!s.slotChosen || !IsTokenPresent(s.slotId))
        return failWith(cvErrTokenAbsent, -1L);
    if (!out || (!id && idLength))
        return failWith(cvErrArgument, -1L);
    std::optional<std::vector<unsigned char>> der;
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    // The visitor returns true to go on and false to stop, so the first certificate with a
    // non-empty value is taken. Its bytes are copied to outlive the visit.
    CK_RV rv = visitObjectsWithId(id, idLength, &certificateClass,
                                  [&der](CK_OBJECT_CLASS found, const AttributeArea& value) {
                                      if (found != CKO_CERTIFICATE || value.size() == 0)
                                          return true;
                                      der.emplace(value.data(), value.data() + value.size());
                                      return false;
                                  });
    if (rv != CKR_OK)
        return failWith(rv, -1L);
    if (!der)
        return failWith(cvErrCkaIdNotFound, -1L);
    // Cleared only once a certificate has been found, so the earlier failures leave the caller's
    // area as it was.
    std::memset(out, 0, capacity);
    size_t length = capacity;
    // Only a name read as PEM causes a conversion; null and unknown names give the DER bytes.
    if (cvFormatFromName(format) == cvFormatPem)
        return cvConvertCertBuffer(der->data(), der->size(), out, &length, "DER", "PEM") == 0
                   ? long(length)
                   : -1L;
    return putOutput(der->data(), der->size(), out, &length) ? long(length) : -1L;
}

int cvBuildDigestInfo(const unsigned char* hash, size_t hashLength, unsigned char* out,
                      size_t* outLength, const char* algorithm) {
    // The AlgorithmIdentifier with NULL parameters of SHA-1, SHA-256 and RIPEMD-160.
    static constexpr unsigned char sha1[] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                             0x03, 0x02, 0x1A, 0x05, 0x00};
    static constexpr unsigned char sha256[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
    static constexpr unsigned char ripemd160[] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x24,
                                                  0x03, 0x02, 0x01, 0x05, 0x00};
    std::vector<unsigned char> algorithmId;
    // Names are compared exactly, and a null or unknown one selects RIPEMD-160.
    if (algorithm && std::strcmp(algorithm, "SHA1") == 0)
        algorithmId.assign(std::begin(sha1), std::end(sha1));
    else if (algorithm && std::strcmp(algorithm, "SHA256") == 0)
        algorithmId.assign(std::begin(sha256), std::end(sha256));
    else
        algorithmId.assign(std::begin(ripemd160), std::end(ripemd160));
    // The limit of 64 keeps every length in one octet: the longest content is 15 + 2 + 64 = 81,
    // below the 128 where DER needs a longer form.
    if (!hash || !out || !outLength || hashLength > 64)
        return failWith(cvErrArgument, -1);
    // The second byte holds the place of the sequence length, filled in once the content is
    // complete. For SHA-256 the whole is 2 + 15 + 2 + 32 = 51 bytes, so it becomes 49.
    std::vector<unsigned char> info = {0x30, 0};
    info.insert(info.end(), algorithmId.begin(), algorithmId.end());
    info.push_back(0x04);
    info.push_back((unsigned char)hashLength);
    info.insert(info.end(), hash, hash + hashLength);
    info[1] = (unsigned char)(info.size() - 2);
    return putOutput(info.data(), info.size(), out, outLength) ? 0 : -1;
}

// Returns the signature's length, or -1. The hash carries no length of its own: 32 bytes are read
// for "SHA256" and 20 otherwise.
int cvSignHash(const unsigned char* id, size_t idLength, const unsigned char* hash,
               unsigned char* signature, size_t capacity, const char* algorithm) {
    TokenSession& s = tokenSession();
    s.lastError = 0;
    // clearSession drops loggedIn together with the function list, so a login also means that the
    // module can be called.
    if (!s.loggedIn)
        return failWith(cvErrNotLoggedIn, -1);
    if (!hash || !signature || (!id && idLength))
        return failWith(cvErrArgument, -1);
    unsigned char digestInfo[128];
    size_t digestInfoLength = sizeof digestInfo;
    if (cvBuildDigestInfo(hash, hashLengthFor(algorithm), digestInfo, &digestInfoLength,
                          algorithm) != 0)
        return -1;
    CK_OBJECT_HANDLE key;
    if (!findPrivateKey(id, idLength, &key))
        return -1;
    // This mechanism pads and signs the bytes it is given without hashing them, so the DigestInfo
    // naming the algorithm has to be built beforehand.
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = s.functionList->C_SignInit(s.session, &mechanism, key);
    if (rv != CKR_OK) {
        printf("cvSignHash: C_SignInit, retcode: %lu\n", rv);
        return failWith(rv, -1);
    }
    // The token writes to a local area, and the caller's is touched only when the real length is
    // known to fit. A 2048-bit key gives 256 bytes. An overflow is therefore noticed after the
    // token has already signed.
    unsigned char value[signatureCapacity];
    CK_ULONG valueLength = sizeof value;
    rv = s.functionList->C_Sign(s.session, digestInfo, digestInfoLength, value, &valueLength);
    if (rv != CKR_OK) {
        printf("cvSignHash: C_Sign, retcode: %lu\n", rv);
        return failWith(rv, -1);
    }
    if (valueLength > sizeof value || valueLength > capacity)
        return failWith(cvErrBufferOverflow, -1);
    std::memcpy(signature, value, valueLength);
    return int(valueLength);
}

int cvCheckCertValidity(const char* pem) {
    tokenSession().lastError = 0;
    openSslStart();
    if (!pem)
        return failWith(cvErrArgument, -1);
    X509Ptr certificate = certificateFromPem(pem, std::strlen(pem));
    if (!certificate)
        return failWith(cvErrCertificateRead, -1);
    // The time comes from sessionNow, so a clock set with cvSetClock applies. A certificate
    // outside its period gives -1 like the failures above, but no error code is stored for it
    // here.
    return validAt(certificate.get(), sessionNow()) ? 0 : -1;
}

// Only the first letter counts, in either case: "PEM", "pem" and "p" are all PEM.
int cvFormatFromName(const char* name) {
    if (name && (name[0] == 'D' || name[0] == 'd'))
        return cvFormatDer;
    if (name && (name[0] == 'P' || name[0] == 'p'))
        return cvFormatPem;
    return cvFormatUnknown;
}

// The input is parsed and written anew even when both formats are the same, so it must be a
// readable certificate. outLength is the room on entry and the size on return.
int cvConvertCertBuffer(const unsigned char* in, size_t length, unsigned char* out,
                        size_t* outLength, const char* from, const char* to) {
    tokenSession().lastError = 0;
    openSslStart();
    const int source = cvFormatFromName(from);
    const int target = cvFormatFromName(to);
    if (!in || !out || !outLength || source == cvFormatUnknown || target == cvFormatUnknown)
        return failWith(cvErrArgument, -1);
    X509Ptr certificate = certificateIn(in, length, source);
    if (!certificate)
        return failWith(cvErrInputFormat, -1);
    std::string converted;
    // The result is built in a separate string, so a failed conversion leaves out untouched.
    if (!(target == cvFormatPem ? pemOf : derOf)(certificate.get(), &converted))
        return failWith(cvErrFormatConversion, -1);
    return putOutput(converted.data(), converted.size(), out, outLength) ? 0 : -1;
}

int ConvertFormat(unsigned char* buffer, size_t* length, size_t capacity, const char* from,
                  const char* to) {
    if (!buffer || !length || *length > capacity)
        return failWith(cvErrArgument, -1);
    // The output goes to the same buffer, so the input is copied first. The whole capacity is then
    // available for the result, as PEM is longer than the DER it comes from.
    const std::vector<unsigned char> source(buffer, buffer + *length);
    size_t converted = capacity;
    if (cvConvertCertBuffer(source.data(), source.size(), buffer, &converted, from, to) != 0)
        return -1;
    *length = converted;
    return 0;
}

// The caller owns the result and releases it with X509_free. Null stands for a missing path, an
// unreadable file or an unreadable certificate, without telling which.
X509* cvLoadX509(const char* path, int format) {
    openSslStart();
    Buffer file;
    if (!path || !file.loadFile(path))
        return nullptr;
    return certificateIn(file.getData(), file.getLength(), format).release();
}
