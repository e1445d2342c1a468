"""Peer side of the rsa and der module tests, on python3-cryptography and python3-asn1crypto.

  rsa_der_peer.py components KEY.pem      -> n e d in hex, one a line
  rsa_der_peer.py check-keys < SETS       -> "ok COUNT", or the first set refused and why; a set
                                             is one line of N E D P Q DP DQ QP in hex
  rsa_der_peer.py fields CERT.der         -> name=hex lines of the certificate's fields
"""
import sys

from asn1crypto import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa


def components(path):
    with open(path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    numbers = key.private_numbers()
    for value in (numbers.public_numbers.n, numbers.public_numbers.e, numbers.d):
        print("%X" % value)


def check_keys():
    count = 0
    for line in sys.stdin:
        texts = line.split()
        if not texts:
            continue
        n, e, d, p, q, dp, dq, qp = (int(t, 16) for t in texts)
        try:
            rsa.RSAPrivateNumbers(p, q, d, dp, dq, qp, rsa.RSAPublicNumbers(e, n)).private_key()
        except Exception as error:  # the refused set is the test's message
            print("refused", line.strip(), error)
            return
        count += 1
    print("ok", count)


def fields(path):
    with open(path, "rb") as f:
        cert = x509.Certificate.load(f.read())
    tbs = cert["tbs_certificate"]
    out = {
        "serialNumber": tbs["serial_number"].contents,
        "signature": tbs["signature"].dump(),
        "issuer": tbs["issuer"].dump(),
        "validity": tbs["validity"].dump(),
        "subject": tbs["subject"].dump(),
        "subjectPublicKeyInfo": tbs["subject_public_key_info"].dump(),
        "signatureAlgorithm": cert["signature_algorithm"].contents,
        "signatureValue": cert["signature_value"].contents,
    }
    for name in sorted(out):
        print("%s=%s" % (name, out[name].hex()))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "components":
        components(sys.argv[2])
    elif command == "check-keys":
        check_keys()
    else:
        fields(sys.argv[2])
