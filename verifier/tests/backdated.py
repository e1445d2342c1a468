# Fixtures whose dates openssl's tools cannot choose, for the tests of time-stamped files.
#   backdated.py pki DIR: root.pem/key (valid from a year ago), tsa.pem/key (a time-stamping
#     certificate valid from 90 days ago), expired.pem/key (a signer with nonRepudiation that
#     expired yesterday), and fakeroot/faketsa of the same names under another key.
#     oldroot/oldtsa are valid since 2003.
#   backdated.py token DATA DAYS_AGO TSA_BASE OUT: an RFC 3161 token over DATA (SHA-256) whose
#     genTime lies DAYS_AGO days back (or on the day YYYY-MM-DD, at noon UTC), signed by the TSA
#     with the CAdES signed attributes.
import datetime
import hashlib
import sys

from asn1crypto import algos, cms, core, tsp, x509 as ax509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
DAY = datetime.timedelta(days=1)


def save(base, cert, key):
    open(base + '.pem', 'wb').write(cert.public_bytes(serialization.Encoding.PEM))
    open(base + '.key', 'wb').write(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))


def make(cn, issuer, issuer_key, start, end, usage, ca=False, eku=None, serial=None):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    builder = (x509.CertificateBuilder().subject_name(name)
               .issuer_name(issuer.subject if issuer else name)
               .public_key(key.public_key()).serial_number(serial or x509.random_serial_number())
               .not_valid_before(start).not_valid_after(end)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=ca)
               .add_extension(usage, critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                              critical=False))
    if issuer:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
            critical=False)
    if eku:
        builder = builder.add_extension(x509.ExtendedKeyUsage(eku), critical=True)
    cert = builder.sign(issuer_key or key, hashes.SHA256())
    return cert, key


def usage(**on):
    names = ['digital_signature', 'content_commitment', 'key_encipherment', 'data_encipherment',
             'key_agreement', 'key_cert_sign', 'crl_sign', 'encipher_only', 'decipher_only']
    return x509.KeyUsage(**{n: on.get(n, False) for n in names})


def pki(folder):
    ca_usage = usage(key_cert_sign=True, crl_sign=True)
    tsa_usage = usage(digital_signature=True, content_commitment=True)
    for prefix in ('', 'fake'):
        root, root_key = make('Old Root', None, None, NOW - 365 * DAY, NOW + 365 * DAY, ca_usage,
                              ca=True)
        save(folder + '/' + prefix + 'root', root, root_key)
        tsa = make('Old TSA', root, root_key, NOW - 90 * DAY, NOW + 90 * DAY, tsa_usage,
                   eku=[ExtendedKeyUsageOID.TIME_STAMPING])
        save(folder + '/' + prefix + 'tsa', *tsa)
    # A root and a time-stamping authority valid since 2003, for tokens of long ago.
    since = datetime.datetime(2003, 1, 1, tzinfo=datetime.timezone.utc)
    root, root_key = make('Older Root', None, None, since, NOW + 365 * DAY, ca_usage, ca=True)
    save(folder + '/oldroot', root, root_key)
    save(folder + '/oldtsa', *make('Older TSA', root, root_key, since, NOW + 365 * DAY, tsa_usage,
                                   eku=[ExtendedKeyUsageOID.TIME_STAMPING]))
    signer = make('Expired Signer', *load(folder + '/root'), NOW - 90 * DAY, NOW - DAY,
                  usage(content_commitment=True))
    save(folder + '/expired', *signer)


def load(base):
    cert = x509.load_pem_x509_certificate(open(base + '.pem', 'rb').read())
    key = serialization.load_pem_private_key(open(base + '.key', 'rb').read(), None)
    return cert, key


def gen_time(when):
    if '-' in when:
        return datetime.datetime.fromisoformat(when + 'T12:00:00+00:00')
    return NOW - int(when) * DAY


def token(data_path, days_ago, tsa_base, out):
    cert, key = load(tsa_base)
    der = cert.public_bytes(serialization.Encoding.DER)
    acert = ax509.Certificate.load(der)
    sha256 = algos.DigestAlgorithm({'algorithm': 'sha256'})
    info = tsp.TSTInfo({
        'version': 1, 'policy': '1.2.3.4',
        'message_imprint': {'hash_algorithm': sha256,
                            'hashed_message': hashlib.sha256(open(data_path, 'rb').read()).digest()},
        'serial_number': 7, 'gen_time': gen_time(days_ago)})
    content = info.dump()
    essid = tsp.ESSCertIDv2({'hash_algorithm': sha256, 'cert_hash': hashlib.sha256(der).digest()})
    attrs = cms.CMSAttributes([
        cms.CMSAttribute({'type': 'content_type', 'values': ['tst_info']}),
        cms.CMSAttribute({'type': 'message_digest', 'values': [hashlib.sha256(content).digest()]}),
        cms.CMSAttribute({'type': 'signing_certificate_v2',
                          'values': [tsp.SigningCertificateV2({'certs': [essid]})]}),
    ])
    signature = key.sign(attrs.dump(), padding.PKCS1v15(), hashes.SHA256())
    signer = cms.SignerInfo({
        'version': 'v1',
        'sid': cms.SignerIdentifier(name='issuer_and_serial_number', value={
            'issuer': acert.issuer, 'serial_number': acert.serial_number}),
        'digest_algorithm': sha256, 'signed_attrs': attrs,
        'signature_algorithm': {'algorithm': 'rsassa_pkcs1v15'}, 'signature': signature})
    signed = cms.SignedData({
        'version': 'v3', 'digest_algorithms': [sha256],
        'encap_content_info': {'content_type': 'tst_info', 'content': core.ParsableOctetString(content)},
        'certificates': [acert], 'signer_infos': [signer]})
    open(out, 'wb').write(cms.ContentInfo({'content_type': 'signed_data', 'content': signed}).dump())


if sys.argv[1] == 'pki':
    pki(sys.argv[2])
else:
    token(*sys.argv[2:6])
