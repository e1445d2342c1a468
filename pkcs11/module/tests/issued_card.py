"""The card model testing/pcsc/cns_card.py with certificates a test CA issued, as real cards
carry, instead of its self-signed ones.

    issued_card.py [--self-signed NAME] CNS-CARD-ARGUMENTS...

--self-signed keeps the certificate whose common name starts with NAME self-signed (a card
carrying one such certificate). Everything else is cns_card.py's own behaviour."""
import datetime
import importlib.util
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "cns_card", os.path.join(_here, "..", "..", "..", "testing", "pcsc", "cns_card.py"))
cns_card = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(cns_card)

_CA_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
_CA_NAME = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "CA di prova")])
_self_signed = []
_plain_init = cns_card.Key.__init__


def _issued_init(self, bits, name):
    _plain_init(self, bits, name)
    if any(name.startswith(prefix) for prefix in _self_signed):
        return
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime(2025, 1, 1)
    self.certificate = (x509.CertificateBuilder().subject_name(subject).issuer_name(_CA_NAME)
                        .public_key(self.private.public_key()).serial_number(2)
                        .not_valid_before(now).not_valid_after(now + datetime.timedelta(3650))
                        .sign(_CA_KEY, hashes.SHA256())
                        .public_bytes(cns_card.serialization.Encoding.DER))


cns_card.Key.__init__ = _issued_init


def make_card(arguments):
    rest = list(arguments)
    while "--self-signed" in rest:
        at = rest.index("--self-signed")
        _self_signed.append(rest[at + 1])
        del rest[at:at + 2]
    return cns_card.make_card(rest)
