#!/usr/bin/python3
"""Adds a counter-signature (asn1crypto, python3-cryptography) to the first signer of a CMS file.

    counter_sign.py SIGNED CERT.pem KEY.pem OUT [broken]

The counter-signer signs messageDigest = SHA-256 of the signer's signature value; "broken"
changes one byte of the counter-signature afterwards.
"""
import datetime
import hashlib
import sys

from asn1crypto import algos, cms, pem, x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def main():
    signed, cert_path, key_path, out = sys.argv[1:5]
    info = cms.ContentInfo.load(open(signed, "rb").read())
    signer = info["content"]["signer_infos"][0]
    _, _, der = pem.unarmor(open(cert_path, "rb").read())
    certificate = x509.Certificate.load(der)
    key = serialization.load_pem_private_key(open(key_path, "rb").read(), password=None)
    attributes = cms.CMSAttributes([
        cms.CMSAttribute({"type": "signing_time",
                          "values": [cms.Time({"utc_time": datetime.datetime.now(
                              datetime.timezone.utc)})]}),
        cms.CMSAttribute({"type": "message_digest",
                          "values": [hashlib.sha256(signer["signature"].native).digest()]}),
    ])
    value = key.sign(attributes.dump(), padding.PKCS1v15(), hashes.SHA256())
    if len(sys.argv) > 5:
        value = value[:-1] + bytes([value[-1] ^ 1])
    counter = cms.SignerInfo({
        "version": "v1",
        "sid": cms.SignerIdentifier({"issuer_and_serial_number": cms.IssuerAndSerialNumber({
            "issuer": certificate.issuer, "serial_number": certificate.serial_number})}),
        "digest_algorithm": algos.DigestAlgorithm({"algorithm": "sha256"}),
        "signed_attrs": attributes,
        "signature_algorithm": algos.SignedDigestAlgorithm({"algorithm": "rsassa_pkcs1v15"}),
        "signature": value,
    })
    signer["unsigned_attrs"] = cms.CMSAttributes([
        cms.CMSAttribute({"type": "counter_signature", "values": [counter]})])
    certificates = info["content"]["certificates"]
    certificates.append(cms.CertificateChoices({"certificate": certificate}))
    info["content"]["certificates"] = certificates
    open(out, "wb").write(info.dump(force=True))


if __name__ == "__main__":
    main()
