// Walks of the decoded PKI parts that hold names, as a verifier reads them: every kind of
// GeneralName through all its getters, the extension values that hold names (decoded from the
// octets an extension keeps), and the parts of attribute certificates. Everything decoded
// round-trips (pkiFuzzing.h).
#pragma once

#include "AttCertIssuer.h"
#include "AttCertIssuerSerial.h"
#include "AttCertValidityPeriod.h"
#include "AttributeCertificate.h"
#include "AttributeCertificateInfo.h"
#include "AttributeCertificateInfoV1.h"
#include "AttributeCertificateV1.h"
#include "AuthorityInfoAccessSyntax.h"
#include "AuthorityKeyIdentifier.h"
#include "BasicConstraints.h"
#include "CRLDistributionPoints.h"
#include "CertificatePolicies.h"
#include "EDIPartyName.h"
#include "ExtKeyUsageSyntax.h"
#include "ExtendedCertificate.h"
#include "ExtendedCertificateInfo.h"
#include "Extension.h"
#include "Extensions.h"
#include "GeneralNames.h"
#include "Holder.h"
#include "IssuingDistributionPoint.h"
#include "ObjectDigestInfo.h"
#include "OtherName.h"
#include "QCStatements.h"
#include "pkiFuzzing.h"

#include <cstring>

// Reads every byte, so that the sanitizer sees any that lie outside live memory.
inline void touchBytes(const unsigned char* bytes, uint32_t n) {
    // Summing gives each read a use. A byte adds at most 255, so 4 bytes give at most 1020 = 255 *
    // 4. The bound holds without wrapping up to n = 16,843,009, well above the 1 MiB the fuzz
    // targets accept. With n = 0 the pointer is not followed.
    unsigned sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += bytes[i];
    check(sum <= 255u * n);
}

// A text the walk was given: terminated within live memory, then freed.
inline void dropText(char* text) {
    // Null stands for a text that is not there and passes. Otherwise strlen runs to the
    // terminator, so a missing one shows up as a read outside the array.
    if (text)
        check(std::strlen(text) < (1u << 24));
    // Deleting null does nothing, so this needs no test. The text must come from new[] and belong
    // to the caller.
    delete[] text;
}

// All getters are called whatever kind the name is, so those of the other kinds are exercised too.
// That is why each result may be null: dropText and renderName accept it, and the objects are
// tested before use. What a get operation returns is owned here and freed.
inline void walkGeneralName(const GeneralName* name) {
    if (!name)
        return;
    dropText(name->getRfc822Name());
    dropText(name->getDnsName());
    dropText(name->getX400Address());
    dropText(name->getURI());
    dropText(name->getRegisteredId());
    std::unique_ptr<Name> directory(name->getDirectoryName());
    renderName(directory.get());
    if (std::unique_ptr<OtherName> other{name->getOtherName()}) {
        dropText(other->getTypeId());
        dropText(other->getValue());
    }
    if (std::unique_ptr<EDIPartyName> party{name->getEdiPartyName()}) {
        dropText(party->getNameAssigner());
        dropText(party->getPartyName());
    }
    // The array form of unique_ptr releases with delete[]. The length is asked for only when there
    // is an address; otherwise 0 keeps touchBytes from following null.
    std::unique_ptr<unsigned char[]> address(name->getIpAddress());
    touchBytes(address.get(), address ? name->getIpAddressLength() : 0);
    // The clone must encode and decode consistently by itself; it is not compared with the
    // original.
    std::unique_ptr<GeneralName> copy(name->clone());
    checkRoundTrip(*copy);
}

inline void walkGeneralNames(const GeneralNames* names) {
    // Null names give no iterations, so callers can pass an absent field or the result of a failed
    // decode directly.
    for (int i = 0; names && i < names->getCount(); ++i)
        walkGeneralName(names->peekAt(i));
}

// A value decoded from an extension's octets; the octets must hold exactly one value.
template <class T>
std::unique_ptr<T> decodeValue(const Extension* extension) {
    // Octets that do not decode as T give null, which is not a failed check: arbitrary input may
    // carry any value under any identifier.
    return decodeAndRoundTrip<T>(extension->peekExtnValue(), extension->getExtnValueLength());
}

inline void decodeExtensionValue(const Extension* extension) {
    if (!extension->peekExtnValue())
        return;
    // The short name is asked for before the identifier is matched, so extensions with no decoder
    // below are covered as well.
    dropText(extension->getExtnShortName());
    // Subject and issuer alternative names and the certificate issuer of a CRL entry share the
    // GeneralNames syntax. The temporary unique_ptr lives to the end of the full statement, so the
    // walk sees a live object. The other branches drop their value once it has round-tripped, and
    // an identifier that matches none is left undecoded.
    if (extension->hasExtnId("2.5.29.17") || extension->hasExtnId("2.5.29.18") ||
        extension->hasExtnId("2.5.29.29"))
        walkGeneralNames(decodeValue<GeneralNames>(extension).get());
    else if (extension->hasExtnId("2.5.29.35"))
        decodeValue<AuthorityKeyIdentifier>(extension);
    else if (extension->hasExtnId("2.5.29.31") || extension->hasExtnId("2.5.29.46"))
        decodeValue<CRLDistributionPoints>(extension);
    else if (extension->hasExtnId("2.5.29.28"))
        decodeValue<IssuingDistributionPoint>(extension);
    else if (extension->hasExtnId("2.5.29.19"))
        decodeValue<BasicConstraints>(extension);
    else if (extension->hasExtnId("2.5.29.37"))
        decodeValue<ExtKeyUsageSyntax>(extension);
    else if (extension->hasExtnId("2.5.29.32"))
        decodeValue<CertificatePolicies>(extension);
    else if (extension->hasExtnId("1.3.6.1.5.5.7.1.1") ||
             extension->hasExtnId("1.3.6.1.5.5.7.1.11"))
        decodeValue<AuthorityInfoAccessSyntax>(extension);
    else if (extension->hasExtnId("1.3.6.1.5.5.7.1.3"))
        decodeValue<QCStatements>(extension);
}

inline void decodeExtensionValues(const Extensions* extensions) {
    // A certificate or CRL without extensions passes null here, which ends the loop at once.
    for (int i = 0; extensions && i < extensions->getCount(); ++i)
        decodeExtensionValue(extensions->peekAt(i));
}

inline void walkIssuerSerial(const AttCertIssuerSerial* id) {
    if (!id)
        return;
    // The issuer names and the unique identifier may both be missing: walkGeneralNames takes null,
    // and touchBytes needs a length of 0 then.
    walkGeneralNames(id->peekIssuer());
    dropText(id->getSerialText(16));
    touchBytes(id->peekIssuerUID(), id->getIssuerUIDLength());
}

inline void walkObjectDigestInfo(const ObjectDigestInfo* info) {
    if (!info)
        return;
    dropText(info->getDigestAlgorithmText());
    touchBytes(info->peekObjectDigest(), info->getObjectDigestLength());
    // This is a single object and not a text, so it takes plain delete where dropText would use
    // delete[].
    delete info->getOtherObjectTypeID();
}

inline void walkValidity(const AttCertValidityPeriod* period) {
    if (!period)
        return;
    dropText(period->getNotBeforeTime());
    dropText(period->getNotAfterTime());
}

// The part common to both attribute certificate versions, reached through their base class. Unlike
// the other walks it does not accept null; both callers test info first.
inline void walkInfoBase(const AttCertInfoBase* info) {
    dropText(info->getSerialNumberText(16));
    decodeExtensionValues(info->peekExtensions());
}

inline void walkHolder(const Holder* holder) {
    if (!holder)
        return;
    // The three ways to identify a holder are all tried, and each walk returns at once for one
    // that is absent.
    walkIssuerSerial(holder->peekBaseCertificateID());
    walkGeneralNames(holder->peekEntityName());
    walkObjectDigestInfo(holder->peekObjectDigestInfo());
}

inline void walkAttCertIssuer(const AttCertIssuer* issuer) {
    if (!issuer)
        return;
    // The older form is a bare list of names, the newer one has three separate parts. Both are
    // tried without asking which was decoded, since the absent ones do nothing.
    walkGeneralNames(issuer->peekV1Form());
    walkGeneralNames(issuer->peekIssuerName());
    walkIssuerSerial(issuer->peekBaseCertificateID());
    walkObjectDigestInfo(issuer->peekObjectDigestInfo());
}

inline void walkAttributeCertificate(const AttributeCertificate* certificate) {
    // The certificate itself must not be null; only its info is tested.
    const AttributeCertificateInfo* info = certificate->peekAcinfo();
    if (!info)
        return;
    walkInfoBase(info);
    walkHolder(info->peekHolder());
    walkAttCertIssuer(info->peekIssuer());
    walkValidity(info->peekAttrCertValidityPeriod());
}

inline void walkAttributeCertificateV1(const AttributeCertificateV1* certificate) {
    const AttributeCertificateInfoV1* info = certificate->peekAcInfo();
    if (!info)
        return;
    walkInfoBase(info);
    // In version 1 the subject is an issuer and serial or a list of names, and the issuer is a
    // plain list, so these fields are walked directly instead of through walkHolder and
    // walkAttCertIssuer.
    walkIssuerSerial(info->peekBaseCertificateID());
    walkGeneralNames(info->peekSubjectName());
    walkGeneralNames(info->peekIssuer());
    walkValidity(info->peekAttCertValidityPeriod());
}
