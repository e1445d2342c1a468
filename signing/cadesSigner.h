// Signer infos of the CAdES envelopes: made for a certificate, given their signed attributes in DER
// order, and signed by the token over them.
#pragma once

#include "digests.h"

#include <memory>
#include <vector>

class Attribute;
class CMSSignedData;
class ObjectIdentifier;
class SignerCertificate;
class SignerInfo;
typedef struct x509_st X509;

// An attribute of the type with one value, given as its encoding.
std::unique_ptr<Attribute> newAttribute(const char* type, const std::vector<unsigned char>& value);

// Version 1 with issuerAndSerialNumber, sha256 and rsaEncryption each with NULL parameters, no
// attributes and no signature yet.
std::unique_ptr<SignerInfo> newSignerInfo(const SignerCertificate& certificate);

// sha256 (without parameters) among the digest algorithms and the certificate among the
// certificates, each added when missing.
void addSignerCertificate(CMSSignedData* signedData, const SignerCertificate& certificate);
void appendSigner(CMSSignedData* signedData, const SignerInfo& signer);

// Gives the signer its signed attributes - contentType when a type is given, signingTime unless the
// session makes a detached signature, messageDigest, signing-certificate-v2 - in DER order, and the
// token's signature over them with the session's signer CKA_ID. False with the failure stored.
bool signSigner(SignerInfo* signer, const SignerCertificate& certificate,
                const ObjectIdentifier* contentType, const Sha256& messageDigest);

// Adds the signing-certificate-v2 attribute of the certificate hash, with the issuer and serial of
// the signer's issuerAndSerialNumber, to the signer's signed attributes.
void cvAddSigningCertificateV2(SignerInfo* signer, const Sha256& certificateHash);

// True when the signer's identifier (issuerAndSerialNumber or subject key identifier) names the
// certificate.
bool identifiesCertificate(const SignerInfo& signer, const SignerCertificate& certificate,
                           X509* x509);

// The signature of the countersigner as a further countersignature value of the signer.
void addCounterSignature(SignerInfo* signer, const SignerInfo& countersigner);
