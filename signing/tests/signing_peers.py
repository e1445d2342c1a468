#!/usr/bin/python3
"""Peer side of the signing tests: certificates with chosen dates and key usage (python3-cryptography),
the token as PyKCS11 sees it, and the layout of envelopes (python3-asn1crypto).

    certificate CA_CERT CA_KEY PUBLIC_KEY SERIAL NOT_BEFORE NOT_AFTER USAGES PADDING OUT
        USAGES: comma-separated key-usage names or "-" for no keyUsage; dates in epoch seconds
    ckr VALUE...                 the name of each CKR value in PyKCS11's table
    slots MODULE                 "slot-id<TAB>description" of each slot with a token
    forbid-sign MODULE PIN ID    sets CKA_SIGN false on the private key with the CKA_ID (hex)
    write-certificate MODULE PIN ID DER
                                 a certificate object with the CKA_ID (hex), of any size
    layout ENVELOPE CERT_DER [DOCUMENT]
                                 checks a one-signer envelope; prints one "name value" line each
    timestamps ENVELOPE OUT_PREFIX
                                 for each signer: "signer N SHA256-OF-SIGNATURE-VALUE TOKENS";
                                 each signature-time-stamp token's value is written to
                                 OUT_PREFIX-N-I.der
    enveloped ENVELOPE           the layout of an enveloped-data file, "name value" lines
    countersignature ENVELOPE OUT_ATTRS OUT_SIGNATURE
                                 the first signer's first counter-signature: its signed
                                 attributes as a SET and its signature value; prints the
                                 SHA-256 of the signer's signature and the messageDigest
"""
import datetime
import hashlib
import sys

from asn1crypto import algos, cms, core
from asn1crypto import x509 as asn1_x509


# RFC 5035 SigningCertificateV2, which asn1crypto does not name.
class IssuerSerial(core.Sequence):
    _fields = [('issuer', asn1_x509.GeneralNames), ('serial_number', core.Integer)]


class ESSCertIDv2(core.Sequence):
    _fields = [('hash_algorithm', algos.DigestAlgorithm, {'optional': True}),
               ('cert_hash', core.OctetString),
               ('issuer_serial', IssuerSerial, {'optional': True})]


class ESSCertIDv2s(core.SequenceOf):
    _child_spec = ESSCertIDv2


class SigningCertificateV2(core.Sequence):
    _fields = [('certs', ESSCertIDv2s), ('policies', core.Any, {'optional': True})]


def certificate(ca_cert, ca_key, public_key, serial, not_before, not_after, usages, padding, out):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.x509.oid import NameOID

    ca = x509.load_pem_x509_certificate(open(ca_cert, 'rb').read())
    key = serialization.load_pem_private_key(open(ca_key, 'rb').read(), password=None)
    subject_key = serialization.load_pem_public_key(open(public_key, 'rb').read())
    utc = datetime.timezone.utc
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([
                   x509.NameAttribute(NameOID.COUNTRY_NAME, 'IT'),
                   x509.NameAttribute(NameOID.ORGANIZATION_NAME, 'Prove di firma'),
                   x509.NameAttribute(NameOID.COMMON_NAME, 'Firmatario %s' % serial)]))
               .issuer_name(ca.subject)
               .public_key(subject_key)
               .serial_number(int(serial))
               .not_valid_before(datetime.datetime.fromtimestamp(int(not_before), utc))
               .not_valid_after(datetime.datetime.fromtimestamp(int(not_after), utc)))
    if usages != '-':
        names = set(usages.split(','))
        flags = {name: name in names for name in (
            'digital_signature', 'content_commitment', 'key_encipherment', 'data_encipherment',
            'key_agreement', 'key_cert_sign', 'crl_sign')}
        builder = builder.add_extension(
            x509.KeyUsage(encipher_only=False, decipher_only=False, **flags), critical=True)
    if int(padding):
        builder = builder.add_extension(x509.UnrecognizedExtension(
            x509.ObjectIdentifier('1.3.6.1.4.1.99999.1'),
            core.OctetString(b'\x5a' * int(padding)).dump()), critical=False)
    issued = builder.sign(key, hashes.SHA256())
    open(out, 'wb').write(issued.public_bytes(serialization.Encoding.DER))


def session(module, pin):
    import PyKCS11
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    opened = lib.openSession(lib.getSlotList(tokenPresent=True)[0],
                             PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    opened.login(pin)
    return opened


def forbid_sign(module, pin, key_id):
    import PyKCS11
    opened = session(module, pin)
    keys = opened.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                               (PyKCS11.CKA_ID, bytes.fromhex(key_id))])
    opened.setAttributeValue(keys[0], [(PyKCS11.CKA_SIGN, PyKCS11.CK_FALSE)])


def write_certificate(module, pin, key_id, der):
    import PyKCS11
    from cryptography import x509
    value = open(der, 'rb').read()
    subject = x509.load_der_x509_certificate(value).subject.public_bytes()
    session(module, pin).createObject([
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),
        (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509),
        (PyKCS11.CKA_TOKEN, PyKCS11.CK_TRUE),
        (PyKCS11.CKA_ID, bytes.fromhex(key_id)),
        (PyKCS11.CKA_SUBJECT, subject),
        (PyKCS11.CKA_VALUE, value)])


def slots(module):
    import PyKCS11
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    for slot in lib.getSlotList(tokenPresent=True):
        print('%d\t%s' % (slot, lib.getSlotInfo(slot).slotDescription.strip()))


def layout(envelope, certificate_der, document=None):
    info = cms.ContentInfo.load(open(envelope, 'rb').read(), strict=True)
    signed = info['content']
    signer = signed['signer_infos'][0]
    cert = open(certificate_der, 'rb').read()
    facts = {
        'contentType': info['content_type'].dotted,
        'version': signed['version'].native,
        'digestAlgorithms': ';'.join('%s/%s' % (a['algorithm'].dotted, a['parameters'].dump().hex())
                                     for a in signed['digest_algorithms']),
        'eContentType': signed['encap_content_info']['content_type'].dotted,
        'eContentPresent': signed['encap_content_info']['content'].native is not None,
        'certificates': len(signed['certificates']),
        'certificateIsSigner': signed['certificates'][0].chosen.dump() == cert,
        'crls': 'crls' in signed and signed['crls'].native is not None,
        'signers': len(signed['signer_infos']),
        'signerVersion': signer['version'].native,
        'sid': signer['sid'].name,
        'sidMatches': signer['sid'].chosen.dump() == cms.IssuerAndSerialNumber({
            'issuer': signed['certificates'][0].chosen['tbs_certificate']['issuer'],
            'serial_number': signed['certificates'][0].chosen['tbs_certificate']['serial_number'],
        }).dump(),
        'digestAlgorithm': '%s/%s' % (signer['digest_algorithm']['algorithm'].dotted,
                                      signer['digest_algorithm']['parameters'].dump().hex()),
        'signatureAlgorithm': '%s/%s' % (signer['signature_algorithm']['algorithm'].dotted,
                                         signer['signature_algorithm']['parameters'].dump().hex()),
        'signatureLength': len(signer['signature'].native),
        'unsignedAttrs': signer['unsigned_attrs'].native is not None,
        'signedAttrs': ','.join(a['type'].dotted for a in signer['signed_attrs']),
        'attributeHeads': ','.join(a.dump()[:2].hex() for a in signer['signed_attrs']),
    }
    if signed['encap_content_info']['content'].native is not None:
        facts['eContentLength'] = len(signed['encap_content_info']['content'].native)
        # One primitive OCTET STRING, not segments of a constructed one.
        facts['eContentPrimitive'] = signed['encap_content_info']['content'].method == 0
    for attribute in signer['signed_attrs']:
        name = attribute['type'].dotted
        value = attribute['values'][0]
        if name == '1.2.840.113549.1.9.4':
            facts['messageDigest'] = value.native.hex()
            if document is not None:
                facts['documentDigest'] = hashlib.sha256(open(document, 'rb').read()).hexdigest()
        elif name == '1.2.840.113549.1.9.5':
            facts['signingTime'] = value.chosen.dump()[2:].decode()
        elif name == '1.2.840.113549.1.9.3':
            facts['contentTypeValue'] = value.dotted
        elif name == '1.2.840.113549.1.9.16.2.47':
            cert_ids = value.parse(SigningCertificateV2)['certs']
            facts['essCertIds'] = len(cert_ids)
            # Without hashAlgorithm the ESSCertIDv2 starts with the certHash OCTET STRING.
            facts['hashAlgorithmOmitted'] = cert_ids[0].contents[0] == 0x04
            facts['certHashMatches'] = cert_ids[0]['cert_hash'].native == hashlib.sha256(cert).digest()
            tbs = signed['certificates'][0].chosen['tbs_certificate']
            names = tlv(0x30, tlv(0xA4, tbs['issuer'].dump()))
            facts['issuerSerialMatches'] = (cert_ids[0]['issuer_serial'].dump() ==
                                            tlv(0x30, names + tbs['serial_number'].dump()))
    for name, value in facts.items():
        print(name, value)


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    body = n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([tag, 0x80 | len(body)]) + body + content


def countersignature(envelope, out_attrs, out_signature):
    info = cms.ContentInfo.load(open(envelope, 'rb').read(), strict=True)
    signer = info['content']['signer_infos'][0]
    counter = None
    for attribute in signer['unsigned_attrs']:
        if attribute['type'].dotted == '1.2.840.113549.1.9.6':
            counter = attribute['values'][0]
    signed_attrs = counter['signed_attrs']
    # The signature covers the attributes under the SET tag, not under [0].
    open(out_attrs, 'wb').write(b'\x31' + signed_attrs.dump()[1:])
    open(out_signature, 'wb').write(counter['signature'].native)
    print('targetSignatureDigest', hashlib.sha256(signer['signature'].native).hexdigest())
    for attribute in signed_attrs:
        if attribute['type'].dotted == '1.2.840.113549.1.9.4':
            print('messageDigest', attribute['values'][0].native.hex())
    print('counterAttrs', ','.join(a['type'].dotted for a in signed_attrs))


def timestamps(envelope, prefix):
    info = cms.ContentInfo.load(open(envelope, 'rb').read(), strict=True)
    for n, signer in enumerate(info['content']['signer_infos']):
        tokens = []
        if signer['unsigned_attrs'].native is not None:
            for attribute in signer['unsigned_attrs']:
                if attribute['type'].dotted == '1.2.840.113549.1.9.16.2.14':
                    tokens.extend(value.dump() for value in attribute['values'])
        for i, token in enumerate(tokens):
            open('%s-%d-%d.der' % (prefix, n, i), 'wb').write(token)
        print('signer', n, hashlib.sha256(signer['signature'].native).hexdigest(), len(tokens))


def enveloped(envelope):
    info = cms.ContentInfo.load(open(envelope, 'rb').read(), strict=True)
    data = info['content']
    recipient = data['recipient_infos'][0].chosen
    content = data['encrypted_content_info']
    facts = {
        'contentType': info['content_type'].dotted,
        'version': data['version'].native,
        'recipients': len(data['recipient_infos']),
        'recipientVersion': recipient['version'].native,
        'rid': recipient['rid'].name,
        'keyEncryption': '%s/%s' % (recipient['key_encryption_algorithm']['algorithm'].dotted,
                                    recipient['key_encryption_algorithm']['parameters'].dump().hex()),
        'encryptedKeyLength': len(recipient['encrypted_key'].native),
        'eContentType': content['content_type'].dotted,
        'contentEncryption': content['content_encryption_algorithm']['algorithm'].dotted,
        'ivLength': len(content['content_encryption_algorithm']['parameters'].native),
        'encryptedLength': len(content['encrypted_content'].native or b''),
    }
    for name, value in facts.items():
        print(name, value)


def ckr(values):
    import PyKCS11
    for value in values:
        print('%d\t%s' % (int(value, 0), PyKCS11.CKR[int(value, 0)]))


if __name__ == '__main__':
    command, arguments = sys.argv[1], sys.argv[2:]
    {
        'certificate': certificate,
        'ckr': lambda *values: ckr(values),
        'slots': slots,
        'forbid-sign': forbid_sign,
        'write-certificate': write_certificate,
        'layout': layout,
        'countersignature': countersignature,
        'timestamps': timestamps,
        'enveloped': enveloped,
    }[command](*arguments)
