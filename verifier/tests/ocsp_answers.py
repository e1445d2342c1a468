#!/usr/bin/python3
"""Crafted OCSP answers about a leaf, made with python3-cryptography and signed by its CA, for the
OCSP client's fail-closed table: one DER file per case in OUTDIR, named after the case.

    ocsp_answers.py CA_CERT CA_KEY LEAF_CERT OTHER_CERT OUTDIR
"""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.x509 import ocsp


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag, content):
    return bytes([tag]) + der_length(len(content)) + content


def read_tlv(data, at):
    """The element at `at`: (header length, content length)."""
    first = data[at + 1]
    if first < 0x80:
        return 2, first
    count = first & 0x7F
    return 2 + count, int.from_bytes(data[at + 2:at + 2 + count], "big")


def main():
    ca_cert, ca_key, leaf, other, outdir = sys.argv[1:6]
    load = lambda p: x509.load_pem_x509_certificate(open(p, "rb").read())
    ca = load(ca_cert)
    key = serialization.load_pem_private_key(open(ca_key, "rb").read(), None)
    leaf, other = load(leaf), load(other)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    day = datetime.timedelta(days=1)

    def basic(cert=leaf, status=ocsp.OCSPCertStatus.GOOD, this=now, next_=now + day, nonce=None,
              revoked=False):
        builder = ocsp.OCSPResponseBuilder().add_response(
            cert=cert, issuer=ca, algorithm=hashes.SHA1(),
            cert_status=ocsp.OCSPCertStatus.REVOKED if revoked else status,
            this_update=this, next_update=next_,
            revocation_time=now - day if revoked else None,
            revocation_reason=x509.ReasonFlags.key_compromise if revoked else None,
        ).responder_id(ocsp.OCSPResponderEncoding.HASH, ca)
        if nonce is not None:
            builder = builder.add_extension(x509.OCSPNonce(nonce), critical=False)
        return builder.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)

    def parts(response):
        """responseBytes' basic response DER, and its three parts."""
        at = 2 + (response[1] - 0x80 if response[1] > 0x80 else 0) + 3  # SEQUENCE, status
        h, _ = read_tlv(response, at)  # [0]
        at += h
        h, _ = read_tlv(response, at)  # ResponseBytes SEQUENCE
        at += h
        h, n = read_tlv(response, at)  # OID
        at += h + n
        h, n = read_tlv(response, at)  # OCTET STRING
        basic_der = response[at + h:at + h + n]
        h, _ = read_tlv(basic_der, 0)
        at = h
        th, tn = read_tlv(basic_der, at)
        tbs = basic_der[at:at + th + tn]
        at += th + tn
        ah, an = read_tlv(basic_der, at)
        algorithm = basic_der[at:at + ah + an]
        return basic_der, tbs, algorithm, basic_der[at + ah + an:]

    def wrap(basic_der, oid=b"\x06\x09\x2b\x06\x01\x05\x05\x07\x30\x01\x01"):
        return tlv(0x30, b"\x0a\x01\x00" + tlv(0xA0, tlv(0x30, oid + tlv(0x04, basic_der))))

    def resigned(tbs, algorithm, rest):
        signature = key.sign(tbs, padding.PKCS1v15(), hashes.SHA256())
        tail = rest[rest.index(b"\x03") :]  # the BIT STRING and any certificates
        h, n = read_tlv(tail, 0)
        return tlv(0x30, tbs + algorithm + tlv(0x03, b"\x00" + signature) + tail[h + n:])

    good = basic()
    basic_der, tbs, algorithm, rest = parts(good)
    marker = tbs.index(b"\x80\x00")
    unknown_tag = tbs[:marker] + b"\x83\x00" + tbs[marker + 2:]
    bad_signature = bytearray(good)
    bad_signature[-1] ^= 0x01
    cases = {
        "good": good,
        "revoked": basic(revoked=True),
        "tryLater": ocsp.OCSPResponseBuilder.build_unsuccessful(
            ocsp.OCSPResponseStatus.TRY_LATER).public_bytes(serialization.Encoding.DER),
        "status4": bytes.fromhex("3003 0a01 04"),
        "status7": bytes.fromhex("3003 0a01 07"),
        "noBytes": bytes.fromhex("3003 0a01 00"),
        "otherType": wrap(basic_der, b"\x06\x09\x2b\x06\x01\x05\x05\x07\x30\x01\x63"),
        "unknownStatusTag": wrap(resigned(unknown_tag, algorithm, rest)),
        "otherCertificate": basic(cert=other),
        "otherNonce": basic(nonce=os.urandom(32)),
        "badSignature": bytes(bad_signature),
        "thisUpdateAhead": basic(this=now + day, next_=now + 2 * day),
        "oldWithoutNonceOrNext": basic(this=now - datetime.timedelta(hours=2), next_=None),
        "prefix": good[: len(good) - 20],
        "html": b"<html><body>OCSP</body></html>",
        "nextUpdatePast": basic(this=now - 2 * day, next_=now - day),
        "revokedNextUpdatePast": basic(this=now - 2 * day, next_=now - day, revoked=True),
    }
    for name, der in cases.items():
        with open(os.path.join(outdir, name), "wb") as out:
            out.write(der)


if __name__ == "__main__":
    main()
