// Certificates and data objects on the token, and the choice of certificates by key usage.
// Part of the cryptodevice_pki library: it reads and writes the PKI types.
#include "Buffer.h"
#include "Certificate.h"
#include "CryptoDevice.h"
#include "CryptokiLibrary.h"
#include "Extension.h"
#include "Extensions.h"
#include "Name.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"

#include <cstring>
#include <memory>

namespace {

// Stores certificates and data objects on the token and finds them again through tables the device
// holds in memory. Lookups walk certificates or dataObjects and do not ask the token; byte results
// are handed out as copies, and certificates are decoded afresh through the shared workBuffer.
// Creating an object goes to the token first, and most of the creating methods then refresh the
// tables so that the new object can be found. Each table ends at the first entry with handle 0, or
// at tableSize when full. The choice by key usage joins the certificates to the private and public
// key tables through their IDs.
const char* const certificateLabel = "X.509 Certificate";
// Serves both as the default label and as half of the duplicate test in createGenericData.
const char* const dataLabel = "Generic Data";
const char* const keyUsageOid = "2.5.29.15";

// An absent value or a null pointer matches nothing, not even each other.
bool sameBytes(const OwnedBytes& held, const unsigned char* bytes, unsigned n) {
    return held.present() && bytes && held.size() == n && std::memcmp(held.get(), bytes, n) == 0;
}

// Compares without the terminating zero, so a held label has to be stored without one to match.
bool sameText(const OwnedBytes& held, const char* text) {
    return text && sameBytes(held, reinterpret_cast<const unsigned char*>(text),
                             unsigned(std::strlen(text)));
}

// CK_ATTRIBUTE takes a non-const pointer even for input. The cast is for templates that the token
// only reads.
CK_BYTE_PTR bytesFor(const void* p) {
    return static_cast<CK_BYTE_PTR>(const_cast<void*>(p));
}

// A null label becomes an attribute of length 0 rather than a call to strlen on null.
CK_ULONG labelLength(const char* text) {
    return text ? std::strlen(text) : 0;
}

// A copy of the held bytes and their length; null when there is no entry.
unsigned char* copyOf(const OwnedBytes* held, CK_ULONG* outLength) {
    // Without an entry outLength is left as it was, so callers must test the pointer before
    // reading the length.
    if (!held)
        return nullptr;
    if (outLength)
        *outLength = held->size();
    // An entry without a value gives a one-byte zero array, so null keeps the single meaning of no
    // entry. The caller frees either array with delete[].
    return held->present() ? held->copy() : new unsigned char[1]();
}

// The KeyUsage bits of a certificate, its first byte lowest and its second above it; 0 without
// the extension. A longer BIT STRING gives no more: the two bytes hold every named bit.
int keyUsageOf(const Certificate& certificate) {
    const Extensions* extensions = certificate.peekTbsCertificate()->peekExtensions();
    // A certificate without extensions skips the loop and gives 0. The first KeyUsage extension
    // decides; later ones are not looked at.
    for (int i = 0; extensions && i < extensions->getCount(); ++i) {
        if (!extensions->hasExtnIdAt(i, keyUsageOid))
            continue;
        const Extension* usage = extensions->peekAt(i);
        Buffer value;
        value.attach(usage->peekExtnValue(), usage->getExtnValueLength());
        unsigned char* bits = nullptr;
        uint32_t n = 0;
        unsigned char unused;
        if (!value.readBitString(&bits, &n, &unused))
            return 0;
        std::unique_ptr<unsigned char[]> owned(bits);
        // Bytes 07 80 give 0x07 | 0x80 << 8 = 0x8007. X.509 numbers bits from the top of each
        // byte, so digitalSignature, bit 0, is 0x80 here and decipherOnly, bit 8, is 0x8000.
        return (n > 0 ? bits[0] : 0) | (n > 1 ? bits[1] << 8 : 0);
    }
    return 0;
}

// Works for certificate and data entries alike and passes a failed lookup on as null, which copyOf
// accepts.
template <class Entry>
const OwnedBytes* valueIn(const Entry* entry) {
    return entry ? &entry->value : nullptr;
}

// A missing table counts as empty.
bool hasKeyWithId(const KeyEntry* table, const OwnedBytes& id) {
    for (int i = 0; table && i < CryptoDevice::tableSize && table[i].handle; ++i)
        if (sameBytes(table[i].id, id.get(), id.size()))
            return true;
    return false;
}

}  // namespace

// ---- Certificates -------------------------------------------------------------------------------

CK_OBJECT_HANDLE CryptoDevice::createAndRefresh(CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    // The handle starts at 0 and 0 is returned on failure, so callers can use it as a success
    // test.
    CK_OBJECT_HANDLE handle = 0;
    if (onSession(&CryptokiLibrary::createObject, attributes, count, &handle) != CKR_OK)
        return 0;
    // The object is already on the token by now, so its handle is returned whatever the refresh
    // does.
    refreshKeepingFailure();
    return handle;
}

const CertificateEntry* CryptoDevice::certificateEntryById(const unsigned char* id,
                                                           unsigned idLength) const {
    // Only X.509 entries count, and the first match wins. The result points into the certificates
    // table and is not a copy.
    for (int i = 0; hasTables() && i < tableSize && certificates[i].handle; ++i)
        if (certificates[i].certificateType == CKC_X_509 &&
            sameBytes(certificates[i].id, id, idLength))
            return &certificates[i];
    return nullptr;
}

// Labels need not be unique: importCertificate gives all its certificates the same one, and a
// search for it returns the first in the table.
const CertificateEntry* CryptoDevice::certificateEntryByLabel(const char* text) const {
    for (int i = 0; hasTables() && i < tableSize && certificates[i].handle; ++i)
        if (certificates[i].certificateType == CKC_X_509 && sameText(certificates[i].label, text))
            return &certificates[i];
    return nullptr;
}

// Unlike the other two lookups, this one does not filter by certificate type. Handle 0 is turned
// away because it marks the end of the table.
const CertificateEntry* CryptoDevice::certificateEntryByHandle(CK_OBJECT_HANDLE handle) const {
    for (int i = 0; hasTables() && handle && i < tableSize && certificates[i].handle; ++i)
        if (certificates[i].handle == handle)
            return &certificates[i];
    return nullptr;
}

bool CryptoDevice::importCertificate(const unsigned char* id, unsigned idLength,
                                     const unsigned char* der, CK_ULONG derLength, bool token) {
    return importCertificateLabelled(id, idLength, certificateLabel, der, derLength, token);
}

bool CryptoDevice::importCertificateLabelled(const unsigned char* id, unsigned idLength,
                                             const char* label, const unsigned char* der,
                                             CK_ULONG derLength, bool token) {
    if (!requireTables())
        return false;
    // The ID must not belong to another X.509 certificate in the table. A taken ID stops the
    // import before the token is called, with CKR_USER_NOT_LOGGED_IN in lastRv.
    if (certificateEntryById(id, idLength)) {
        lastRv = CKR_USER_NOT_LOGGED_IN;
        return false;
    }
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE, yes = CK_TRUE;
    // The attributes point at the caller's bytes and at the locals above, so all of these must
    // outlive the create call. CKA_PRIVATE is set whatever token says; PKCS#11 shows such objects
    // only to a logged-in user.
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_LABEL, bytesFor(label), labelLength(label)},
        {CKA_ID, bytesFor(id), idLength},
        {CKA_TOKEN, &onToken, 1},
        {CKA_PRIVATE, &yes, 1},
        {CKA_MODIFIABLE, &yes, 1},
        {CKA_VALUE, bytesFor(der), derLength},
    };
    return createAndRefresh(attributes, CK_ULONG(std::size(attributes))) != 0;
}

// Differs from importCertificateLabelled in decoding the certificate first, so that its subject
// can be stored as CKA_SUBJECT, and in returning the new handle. Input that does not decode never
// reaches the token.
CK_OBJECT_HANDLE CryptoDevice::importCertificateWithSubject(const unsigned char* der,
                                                            CK_ULONG derLength,
                                                            const unsigned char* id,
                                                            unsigned idLength, bool token) {
    // The length is checked because Buffer takes 32 bits while CK_ULONG may have 64; the cast
    // below would otherwise cut it.
    if (!requireTables() || !der || derLength > UINT32_MAX)
        return 0;
    workBuffer->clear();
    workBuffer->append(der, uint32_t(derLength));
    Certificate certificate;
    if (!certificate.decode(workBuffer.get()) || !certificate.peekTbsCertificate()->peekSubject())
        return 0;
    // Holds the encoded subject that CKA_SUBJECT points at, so it has to stay in scope until
    // createAndRefresh returns.
    Buffer subject;
    certificate.peekTbsCertificate()->peekSubject()->encode(&subject);
    if (certificateEntryById(id, idLength)) {
        lastRv = CKR_USER_NOT_LOGGED_IN;
        return 0;
    }
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_LABEL, bytesFor(certificateLabel), labelLength(certificateLabel)},
        {CKA_ID, bytesFor(id), idLength},
        {CKA_TOKEN, &onToken, 1},
        {CKA_SUBJECT, bytesFor(subject.getData()), subject.getLength()},
        {CKA_PRIVATE, &yes, 1},
        {CKA_MODIFIABLE, &yes, 1},
        {CKA_VALUE, bytesFor(der), derLength},
    };
    return createAndRefresh(attributes, CK_ULONG(std::size(attributes)));
}

unsigned char* CryptoDevice::certificateBytesById(const unsigned char* id, unsigned idLength,
                                                  CK_ULONG* outLength) {
    return requireTables() ? copyOf(valueIn(certificateEntryById(id, idLength)), outLength)
                           : nullptr;
}

unsigned char* CryptoDevice::certificateBytesByLabel(const char* text, CK_ULONG* outLength) {
    return requireTables() ? copyOf(valueIn(certificateEntryByLabel(text)), outLength) : nullptr;
}

unsigned char* CryptoDevice::certificateBytesByHandle(CK_OBJECT_HANDLE handle,
                                                      CK_ULONG* outLength) {
    return requireTables() ? copyOf(valueIn(certificateEntryByHandle(handle)), outLength) : nullptr;
}

namespace {

// The entry's DER decoded through the work buffer; null when absent or not a certificate.
Certificate* decodedCertificate(Buffer* work, const CertificateEntry* entry) {
    if (!entry || !entry->value.present())
        return nullptr;
    // The work buffer is shared by the device's methods, so earlier contents must go or they would
    // be decoded ahead of this entry.
    work->clear();
    work->append(entry->value.get(), entry->value.size());
    auto certificate = std::make_unique<Certificate>();
    // When decoding fails, the unique_ptr frees the partly filled certificate; on success the
    // caller becomes the owner.
    return certificate->decode(work) ? certificate.release() : nullptr;
}

}  // namespace

Certificate* CryptoDevice::certificateById(const unsigned char* id, unsigned idLength) {
    return requireTables()
               ? decodedCertificate(workBuffer.get(), certificateEntryById(id, idLength))
               : nullptr;
}

Certificate* CryptoDevice::certificateByLabel(const char* text) {
    return requireTables() ? decodedCertificate(workBuffer.get(), certificateEntryByLabel(text))
                           : nullptr;
}

// The handle lookup admits entries of any certificate type, so here the decoding decides whether a
// certificate comes back.
Certificate* CryptoDevice::certificateByHandle(CK_OBJECT_HANDLE handle) {
    return requireTables() ? decodedCertificate(workBuffer.get(), certificateEntryByHandle(handle))
                           : nullptr;
}

// Lists the IDs of certificates that have at least one usage bit of the mask and both halves of a
// key pair on the token. With mask 0x20, a usage of 0xA0 gives 0x20 and passes, while 0x80 gives 0
// and does not. A mask of 0 selects nothing, and a certificate without KeyUsage is left out.
KeyIdEntry* CryptoDevice::certificateIdsForKeyUsage(int usageMask) {
    if (!requireTables())
        return nullptr;
    // The extra element keeps a default entry after the last ID even when all tableSize
    // certificates qualify. The caller frees the array and finds its end by that entry, as no
    // count is returned.
    auto ids = std::make_unique<KeyIdEntry[]>(tableSize + 1);
    int found = 0;
    for (int i = 0; i < tableSize && certificates[i].handle; ++i) {
        const CertificateEntry& entry = certificates[i];
        std::unique_ptr<Certificate> certificate(decodedCertificate(workBuffer.get(), &entry));
        if (!certificate || (keyUsageOf(*certificate) & usageMask) <= 0)
            continue;
        // Both halves must carry the certificate's ID. An ID held by two certificates is listed
        // twice.
        if (hasKeyWithId(privateKeys.get(), entry.id) && hasKeyWithId(publicKeys.get(), entry.id))
            ids[found++].id = entry.id;
    }
    return ids.release();
}

// ---- Data objects -------------------------------------------------------------------------------

DataEntry* CryptoDevice::dataEntryByObjectId(const unsigned char* objectId, unsigned length) {
    // Returns a writable entry, which setDataValueByObjectId relies on. The first entry with the
    // object ID wins.
    for (int i = 0; hasTables() && i < tableSize && dataObjects[i].handle; ++i)
        if (sameBytes(dataObjects[i].objectId, objectId, length))
            return &dataObjects[i];
    return nullptr;
}

DataEntry* CryptoDevice::dataEntryByHandle(CK_OBJECT_HANDLE handle) {
    for (int i = 0; hasTables() && handle && i < tableSize && dataObjects[i].handle; ++i)
        if (dataObjects[i].handle == handle)
            return &dataObjects[i];
    return nullptr;
}

bool CryptoDevice::createData(const unsigned char* objectId, unsigned objectIdLength,
                              const unsigned char* value, CK_ULONG valueLength) {
    return createDataLabelled(objectId, objectIdLength, dataLabel, value, valueLength);
}

// Always creates a private token object. It neither looks for duplicates nor refreshes the tables,
// so the lookups here do not find the object until something else refreshes them.
bool CryptoDevice::createDataLabelled(const unsigned char* objectId, unsigned objectIdLength,
                                      const char* label, const unsigned char* value,
                                      CK_ULONG valueLength) {
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_LABEL, bytesFor(label), labelLength(label)},
        {CKA_OBJECT_ID, bytesFor(objectId), objectIdLength},
        {CKA_TOKEN, &yes, 1},
        {CKA_PRIVATE, &yes, 1},
        {CKA_MODIFIABLE, &yes, 1},
        {CKA_VALUE, bytesFor(value), valueLength},
    };
    CK_OBJECT_HANDLE handle = 0;
    return onSession(&CryptokiLibrary::createObject, attributes, CK_ULONG(std::size(attributes)),
                     &handle) == CKR_OK;
}

CK_OBJECT_HANDLE CryptoDevice::createGenericData(const unsigned char* objectId,
                                                 unsigned objectIdLength,
                                                 const unsigned char* value, CK_ULONG valueLength,
                                                 bool token) {
    // An object ID takes part only when the device reads object IDs and the caller gave a
    // non-empty one; otherwise there is no duplicate test and the attribute is left off.
    const bool withObjectId = readObjectIds && objectId && objectIdLength;
    if (withObjectId) {
        const DataEntry* entry = dataEntryByObjectId(objectId, objectIdLength);
        // A duplicate needs the same object ID and the generic label. Only the first entry with
        // that ID is compared, so if it has another label the object is created.
        if (entry && sameText(entry->label, dataLabel)) {
            lastRv = CKR_USER_NOT_LOGGED_IN;
            return 0;
        }
    }
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_LABEL, bytesFor(dataLabel), labelLength(dataLabel)},
        {CKA_TOKEN, &onToken, 1},
        {CKA_PRIVATE, &yes, 1},
        {CKA_MODIFIABLE, &yes, 1},
        {CKA_VALUE, bytesFor(value), valueLength},
        {CKA_OBJECT_ID, bytesFor(objectId), objectIdLength},
    };
    // CKA_OBJECT_ID must stay last in the template: without an object ID the count drops from 7 to
    // 6 and cuts off exactly that attribute.
    return createAndRefresh(attributes, CK_ULONG(std::size(attributes)) - (withObjectId ? 0 : 1));
}

unsigned char* CryptoDevice::dataByObjectId(const unsigned char* objectId, unsigned length,
                                            CK_ULONG* outLength) {
    return requireTables() ? copyOf(valueIn(dataEntryByObjectId(objectId, length)), outLength)
                           : nullptr;
}

// Takes the first data object with this label. Objects made with the default label share it, so
// object ID or handle tells them apart better.
unsigned char* CryptoDevice::dataByLabel(const char* text, CK_ULONG* outLength) {
    if (!requireTables())
        return nullptr;
    for (int i = 0; i < tableSize && dataObjects[i].handle; ++i)
        if (sameText(dataObjects[i].label, text))
            return copyOf(&dataObjects[i].value, outLength);
    return nullptr;
}

unsigned char* CryptoDevice::dataByHandle(CK_OBJECT_HANDLE handle, CK_ULONG* outLength) {
    return requireTables() ? copyOf(valueIn(dataEntryByHandle(handle)), outLength) : nullptr;
}

// Changes the entry in the device's table only; no call to the token is made here. False means no
// such entry, or a value too long for the 32-bit length.
bool CryptoDevice::setDataValueByObjectId(const unsigned char* objectId, unsigned length,
                                          const unsigned char* value, CK_ULONG valueLength) {
    DataEntry* entry = dataEntryByObjectId(objectId, length);
    if (!entry || valueLength > UINT32_MAX)
        return false;
    entry->value.set(value, uint32_t(valueLength));
    return true;
}

// Works on the table entry in the same way as setDataValueByObjectId, and handle 0 finds nothing.
bool CryptoDevice::setDataValueByHandle(CK_OBJECT_HANDLE handle, const unsigned char* value,
                                        CK_ULONG valueLength) {
    DataEntry* entry = dataEntryByHandle(handle);
    if (!entry || valueLength > UINT32_MAX)
        return false;
    entry->value.set(value, uint32_t(valueLength));
    return true;
}
