/*
 * Gives the CMS signer info its named accessors over the members that SignerInfoCore holds,
 * encodes and decodes. Objects go in and out as copies, so changing one that a getter returned has
 * no effect until it is set again.
 */
#include "SignerInfo.h"

#include "AlgorithmIdentifier.h"
#include "Attributes.h"
#include "SignerIdentifier.h"
#include "ownedCopy.h"

SignerInfo::SignerInfo() : SignerInfoCore(1) {}

SignerInfo::SignerInfo(int32_t version) : SignerInfoCore(version) {}

// Private, so copies are made through clone; the base copies each part deeply.
SignerInfo::SignerInfo(const SignerInfo& other) = default;

SignerInfo::~SignerInfo() = default;

SignerInfo* SignerInfo::clone() const {
    return new SignerInfo(*this);
}

SignerIdentifier* SignerInfo::getSid() const {
    return cloneOf(identifier);
}

// Does not touch the version: a caller choosing a key identifier sets version 3 itself.
void SignerInfo::setSid(const SignerIdentifier* value) {
    keepCopy(&identifier, value);
}

Attributes* SignerInfo::getSignedAttrs() const {
    return cloneOf(signedAttributes);
}

void SignerInfo::setSignedAttrs(const Attributes* list) {
    keepCopy(&signedAttributes, list);
}

AlgorithmIdentifier* SignerInfo::getSignatureAlgorithm() const {
    return cloneOf(signatureAlgorithm);
}

void SignerInfo::setSignatureAlgorithm(const AlgorithmIdentifier* algorithm) {
    keepCopy(&signatureAlgorithm, algorithm);
}

void SignerInfo::setSignatureAlgorithm(const char* oidText) {
    keepAlgorithm(&signatureAlgorithm, oidText);
}

// Without this overload a literal nullptr would be ambiguous between the two pointer overloads.
void SignerInfo::setSignatureAlgorithm(std::nullptr_t) {
    signatureAlgorithm.reset();
}

Attributes* SignerInfo::getUnsignedAttrs() const {
    return cloneOf(unsignedAttributes);
}

void SignerInfo::setUnsignedAttrs(const Attributes* list) {
    keepCopy(&unsignedAttributes, list);
}
