/*
 * Gives the fields of SignerInfoCore their PKCS#7 names and starts the version at 0. Authenticated
 * attributes live in signedAttributes, unauthenticated ones in unsignedAttributes, and the digest
 * encryption algorithm in signatureAlgorithm, so code in the base sees whatever is set here.
 * Getters hand out clones and setters keep their own copies.
 */
#include "PKCS7SignerInfo.h"

#include "AlgorithmIdentifier.h"
#include "Attributes.h"
#include "IssuerAndSerialNumber.h"
#include "ownedCopy.h"

PKCS7SignerInfo::PKCS7SignerInfo() : SignerInfoCore(0) {}

// The default is enough because this class adds no fields: the base copies everything.
PKCS7SignerInfo::PKCS7SignerInfo(const PKCS7SignerInfo& other) = default;

PKCS7SignerInfo::~PKCS7SignerInfo() = default;

PKCS7SignerInfo* PKCS7SignerInfo::clone() const {
    return new PKCS7SignerInfo(*this);
}

IssuerAndSerialNumber* PKCS7SignerInfo::getIssuerAndSerialNumber() const {
    return cloneOf(identifier);
}

void PKCS7SignerInfo::setIssuerAndSerialNumber(const IssuerAndSerialNumber* value) {
    keepCopy(&identifier, value);
}

Attributes* PKCS7SignerInfo::getAuthenticatedAttributes() const {
    return cloneOf(signedAttributes);
}

void PKCS7SignerInfo::setAuthenticatedAttributes(const Attributes* list) {
    keepCopy(&signedAttributes, list);
}

AlgorithmIdentifier* PKCS7SignerInfo::getDigestEncryptionAlgorithm() const {
    return cloneOf(signatureAlgorithm);
}

void PKCS7SignerInfo::setDigestEncryptionAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&signatureAlgorithm, algorithm);
}

void PKCS7SignerInfo::setDigestEncryptionAlgorithm(const char* oidText) {
    keepAlgorithm(&signatureAlgorithm, oidText);
}

// Needed for a bare nullptr, which would otherwise fit the object and the text overload equally
// well and not compile.
void PKCS7SignerInfo::setDigestEncryptionAlgorithm(std::nullptr_t) {
    signatureAlgorithm.reset();
}

Attributes* PKCS7SignerInfo::getUnauthenticatedAttributes() const {
    return cloneOf(unsignedAttributes);
}

void PKCS7SignerInfo::setUnauthenticatedAttributes(const Attributes* list) {
    keepCopy(&unsignedAttributes, list);
}
