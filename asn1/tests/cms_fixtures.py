#!/usr/bin/python3
"""Envelopes and certificates for the CMS tests, built with asn1crypto and signed by openssl.

  cms_fixtures.py attribute-certificates <issuer.pem> <issuer.key> <holder.pem> <out-v1> <out-v2>
      A version 1 and a version 2 attribute certificate for the holder, each signed with
      `openssl dgst -sha256 -sign` over the DER of its info.
  cms_fixtures.py extended-certificate <issuer.key> <certificate.pem> <out>
      A PKCS#6 extended certificate of the certificate, signed the same way.
  cms_fixtures.py version-five <signer.pem> <signer.key> <v1> <v2> <extended> <crl.der>
                  <ocsp.der> <token.der> <out>
      A CMS signed data of version 5 whose certificates hold the signer's certificate, both
      attribute certificates, the extended certificate and a certificate of another format,
      whose crls hold the CRL and the OCSP response as other revocation information, and whose
      signer carries the time-stamp token as an unsigned attribute.
  cms_fixtures.py add-crl <signed.der> <crl.der> <out>
      The signed data with the CRL added to its crls field, which no signature covers.
  cms_fixtures.py ber-variants <streamed.der> <token.der> <out-prefix>
      Rewrites of an `openssl cms -sign -stream -keyid` envelope with the token added to every
      signer as an unsigned attribute: <prefix>-signer-set.der (indefinite signerInfos SET),
      <prefix>-signer-info.der (indefinite SignerInfo), <prefix>-explicit-certificates.der
      (certificates as an indefinite [0] around an indefinite SET) and
      <prefix>-encapsulated.der (indefinite EncapsulatedContentInfo with a definite [0]).
  cms_fixtures.py rename-subject <certificate> <issuer.key> <signed-tag> <signed-hex>
                  <altered-tag> <altered-hex> <out-signed> <out-altered>
      The certificate with the value of its subject's last attribute set to the signed tag and
      content octets (hex), signed again by the issuer with `openssl dgst -sha256 -sign`, and a
      copy whose value is the altered one under that same signature.
  cms_fixtures.py add-certificate <signed.der> <certificate> <out> [tag]
      The signed data with the certificate's bytes added to its certificates field, which no
      signature covers; under the given tag octet (hex) in place of its own when one is given.
  cms_fixtures.py add-revocation-info <signed.der> <crl.der> <ocsp.der> <out>
      The signed data, its version kept, with crls holding the CRL and the OCSP response as
      other revocation information.
  cms_fixtures.py set-version <signed.der> <version> <out>
      The signed data with another version number, which no signature covers.
  cms_fixtures.py indefinite-forms <signed.der> <issuer.key> <out>
      The signed data with every constructed element of its certificates in the indefinite
      length form, each body signed again by the issuer, and the same for the AlgorithmIdentifiers
      and the IssuerAndSerialNumber of every signer: BER that openssl cms -verify reads.
  cms_fixtures.py sequence-iv <encrypted.der> <out>
      An `openssl cms -EncryptedData_encrypt -des3` envelope, either length form, whose IV is
      put inside a SEQUENCE, the form of the toolkit's DES parameters; nothing else changes.
"""

import hashlib
import subprocess
import sys
import tempfile

from asn1crypto import algos, cms, core, crl as crls, ocsp as ocsps, pem, x509

SIGNATURE_TOKEN = '1.2.840.113549.1.9.16.2.14'
OTHER_FORMAT = '1.3.6.1.4.1.99999.1'


def read_der(path):
    with open(path, 'rb') as f:
        data = f.read()
    if pem.detect(data):
        _, _, data = pem.unarmor(data)
    return data


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


def openssl_sign(key_path, data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        return subprocess.run(['openssl', 'dgst', '-sha256', '-sign', key_path, f.name],
                              check=True, capture_output=True).stdout


def sha256_rsa():
    return algos.SignedDigestAlgorithm({'algorithm': 'sha256_rsa', 'parameters': core.Null()})


def issuer_serial(certificate):
    return cms.IssuerSerial({
        'issuer': [x509.GeneralName({'directory_name': certificate.issuer})],
        'serial': certificate.serial_number,
    })


def validity():
    return cms.AttCertValidityPeriod({
        'not_before_time': core.GeneralizedTime.load(b'\x18\x0f20250101000000Z'),
        'not_after_time': core.GeneralizedTime.load(b'\x18\x0f20351231235959Z'),
    })


def attribute_certificates(issuer_pem, issuer_key, holder_pem, out_v1, out_v2):
    issuer = x509.Certificate.load(read_der(issuer_pem))
    holder = x509.Certificate.load(read_der(holder_pem))
    issuer_names = [x509.GeneralName({'directory_name': issuer.subject})]
    role = cms.AttCertAttribute({
        'type': 'role',
        'values': [cms.RoleSyntax({'role_name': {'uniform_resource_identifier':
                                                 'urn:role:firmatario'}})],
    })
    info_v2 = cms.AttributeCertificateInfoV2({
        'version': 'v2',
        'holder': {'base_certificate_id': issuer_serial(holder)},
        'issuer': cms.AttCertIssuer({'v2_form': {'issuer_name': issuer_names}}),
        'signature': sha256_rsa(),
        'serial_number': 0x2A01,
        'att_cert_validity_period': validity(),
        'attributes': [role],
        'extensions': [{'extn_id': 'authority_key_identifier',
                        'extn_value': {'key_identifier': b'\x11' * 20}}],
    })
    info_v1 = cms.AttributeCertificateInfoV1({
        'subject': cms.AttCertSubject({'subject_name': [
            x509.GeneralName({'directory_name': holder.subject})]}),
        'issuer': issuer_names,
        'signature': sha256_rsa(),
        'serial_number': 0x1A01,
        'att_cert_validity_period': validity(),
        'attributes': [{'type': '2.5.4.72', 'values': [core.UTF8String('firmatario')]}],
        'issuer_unique_id': core.OctetBitString(b'\x01\x02\x03'),
    })
    for info, cls, out in ((info_v1, cms.AttributeCertificateV1, out_v1),
                           (info_v2, cms.AttributeCertificateV2, out_v2)):
        signature = openssl_sign(issuer_key, info.dump())
        write(out, cls({'ac_info': info, 'signature_algorithm': sha256_rsa(),
                        'signature': signature}).dump())


class ExtendedCertificateInfo(core.Sequence):
    # PKCS#6 carries its attributes as a SET OF Attribute.
    _fields = [('version', core.Integer), ('certificate', x509.Certificate),
               ('attributes', cms.CMSAttributes)]


class ExtendedCertificate(core.Sequence):
    _fields = [('extended_certificate_info', ExtendedCertificateInfo),
               ('signature_algorithm', algos.SignedDigestAlgorithm),
               ('signature', core.OctetBitString)]


def extended_certificate(issuer_key, certificate_pem, out):
    info = ExtendedCertificateInfo({
        'version': 0,
        'certificate': x509.Certificate.load(read_der(certificate_pem)),
        'attributes': [{'type': 'signing_time',
                        'values': [core.UTCTime.load(b'\x17\x0d250102030405Z')]}],
    })
    signature = openssl_sign(issuer_key, info.dump())
    write(out, ExtendedCertificate({'extended_certificate_info': info,
                                    'signature_algorithm': sha256_rsa(),
                                    'signature': signature}).dump())


def version_five(signer_pem, signer_key, v1, v2, extended, crl, ocsp, token, out):
    signer = x509.Certificate.load(read_der(signer_pem))
    content = b'Documento firmato con certificati di ogni formato.\n'
    signed_attrs = cms.CMSAttributes([
        {'type': 'content_type', 'values': ['data']},
        {'type': 'message_digest', 'values': [hashlib.sha256(content).digest()]},
    ])
    signer_info = cms.SignerInfo({
        'version': 'v1',
        'sid': cms.SignerIdentifier({'issuer_and_serial_number': {
            'issuer': signer.issuer, 'serial_number': signer.serial_number}}),
        'digest_algorithm': {'algorithm': 'sha256'},
        'signed_attrs': signed_attrs,
        'signature_algorithm': {'algorithm': 'rsassa_pkcs1v15', 'parameters': core.Null()},
        'signature': openssl_sign(signer_key, signed_attrs.dump()),
        'unsigned_attrs': [{'type': SIGNATURE_TOKEN,
                            'values': [cms.ContentInfo.load(read_der(token))]}],
    })
    other_certificate = cms.OtherCertificateFormat({
        'other_cert_format': OTHER_FORMAT,
        'other_cert': core.Sequence.load(bytes.fromhex('3006020101040141')),
    })
    signed = cms.SignedData({
        'version': 'v5',
        'digest_algorithms': [{'algorithm': 'sha256'}],
        'encap_content_info': {'content_type': 'data', 'content': content},
        'certificates': [
            signer,
            cms.CertificateChoices({'v1_attr_cert': cms.AttributeCertificateV1.load(
                read_der(v1))}),
            cms.CertificateChoices({'v2_attr_cert': cms.AttributeCertificateV2.load(
                read_der(v2))}),
            cms.CertificateChoices({'extended_certificate': cms.ExtendedCertificate.load(
                read_der(extended))}),
            cms.CertificateChoices({'other': other_certificate}),
        ],
        'crls': [
            cms.RevocationInfoChoice({'crl': crls.CertificateList.load(read_der(crl))}),
            cms.RevocationInfoChoice({'other': {
                'other_rev_info_format': 'ocsp_response',
                'other_rev_info': ocsps.OCSPResponse.load(read_der(ocsp))}}),
        ],
        'signer_infos': [signer_info],
    })
    write(out, cms.ContentInfo({'content_type': 'signed_data', 'content': signed}).dump())


def add_crl(signed_path, crl_path, out):
    info = cms.ContentInfo.load(read_der(signed_path))
    info['content']['crls'] = [crls.CertificateList.load(read_der(crl_path))]
    write(out, info.dump())


# ---- A BER tree that keeps the length form of every element --------------------------------------

class Node:
    def __init__(self, tag, children=None, content=None, indefinite=False):
        self.tag = tag
        self.children = children
        self.content = content
        self.indefinite = indefinite

    def dump(self):
        if self.children is None:
            return bytes([self.tag]) + length_octets(len(self.content)) + self.content
        inner = b''.join(child.dump() for child in self.children)
        if self.indefinite:
            return bytes([self.tag, 0x80]) + inner + b'\x00\x00'
        return bytes([self.tag]) + length_octets(len(inner)) + inner


def length_octets(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([0x80 | len(body)]) + body


def parse(data, at=0):
    tag = data[at]
    first = data[at + 1]
    at += 2
    if first == 0x80:
        children = []
        while data[at:at + 2] != b'\x00\x00':
            child, at = parse(data, at)
            children.append(child)
        return Node(tag, children, indefinite=True), at + 2
    if first & 0x80:
        count = first & 0x7F
        length = int.from_bytes(data[at:at + count], 'big')
        at += count
    else:
        length = first
    end = at + length
    if tag & 0x20:
        children = []
        while at < end:
            child, at = parse(data, at)
            children.append(child)
        return Node(tag, children), end
    return Node(tag, content=data[at:end]), end


def ber_variants(streamed, token, prefix):
    # ContentInfo { OID, [0] { SignedData { version, digests, eci, [0] certs, signerInfos } } }
    def signed_parts(root):
        signed = root.children[1].children[0]
        return signed, signed.children[2], signed.children[3], signed.children[-1]

    token_attribute = Node(0x30, [
        Node(0x06, content=core.ObjectIdentifier(SIGNATURE_TOKEN).contents),
        Node(0x31, [parse(read_der(token))[0]]),
    ])

    def fresh():
        root = parse(read_der(streamed))[0]
        for signer in signed_parts(root)[3].children:
            signer.children.append(Node(0xA1, [token_attribute]))
        return root

    root = fresh()
    signed_parts(root)[3].indefinite = True
    write(prefix + '-signer-set.der', root.dump())

    root = fresh()
    for signer in signed_parts(root)[3].children:
        signer.indefinite = True
    write(prefix + '-signer-info.der', root.dump())

    root = fresh()
    signed, _, certificates, _ = signed_parts(root)
    signed.children[3] = Node(0xA0, [Node(0x31, certificates.children, indefinite=True)],
                              indefinite=True)
    write(prefix + '-explicit-certificates.der', root.dump())

    root = fresh()
    encapsulated = signed_parts(root)[1]
    encapsulated.indefinite = True
    encapsulated.children[1].indefinite = False
    write(prefix + '-encapsulated.der', root.dump())


def rename_subject(certificate, issuer_key, signed_tag, signed_hex, altered_tag, altered_hex,
                   out_signed, out_altered):
    # Certificate { TBSCertificate { [0] version, serial, algorithm, issuer, validity, subject,
    # ... }, algorithm, signature }
    root = parse(read_der(certificate))[0]
    tbs = root.children[0]
    subject = tbs.children[5 if tbs.children[0].tag == 0xA0 else 4]
    value = subject.children[-1].children[-1].children[1]
    value.children = None
    value.tag, value.content = int(signed_tag, 16), bytes.fromhex(signed_hex)
    root.children[2] = Node(0x03, content=b'\x00' + openssl_sign(issuer_key, tbs.dump()))
    write(out_signed, root.dump())
    value.tag, value.content = int(altered_tag, 16), bytes.fromhex(altered_hex)
    write(out_altered, root.dump())


def add_certificate(signed_path, certificate, out, tag=None):
    # ContentInfo { OID, [0] { SignedData { version, digests, content, [0] certificates, ... } } }
    root = parse(read_der(signed_path))[0]
    signed = root.children[1].children[0]
    if signed.children[3].tag != 0xA0:
        signed.children.insert(3, Node(0xA0, []))
    added = parse(read_der(certificate))[0]
    if tag:
        added.tag = int(tag, 16)
    signed.children[3].children.append(added)
    write(out, root.dump())


def add_revocation_info(signed_path, crl, ocsp, out):
    info = cms.ContentInfo.load(read_der(signed_path))
    info['content']['crls'] = [
        cms.RevocationInfoChoice({'crl': crls.CertificateList.load(read_der(crl))}),
        cms.RevocationInfoChoice({'other': {
            'other_rev_info_format': 'ocsp_response',
            'other_rev_info': ocsps.OCSPResponse.load(read_der(ocsp))}}),
    ]
    write(out, info.dump())


def set_version(signed_path, version, out):
    info = cms.ContentInfo.load(read_der(signed_path))
    info['content']['version'] = int(version)
    write(out, info.dump())


def all_indefinite(node):
    if node.children is not None:
        node.indefinite = True
        for child in node.children:
            all_indefinite(child)


def indefinite_certificate(node, issuer_key):
    all_indefinite(node)
    signature = openssl_sign(issuer_key, node.children[0].dump())
    node.children[2] = Node(0x03, content=b'\x00' + signature)


def indefinite_forms(signed_path, issuer_key, out):
    # SignedData { version, digestAlgorithms, content, [0] certificates, ..., signerInfos }, a
    # SignerInfo { version, sid, digestAlgorithm, [0] signedAttrs, signatureAlgorithm, ... }
    root = parse(read_der(signed_path))[0]
    signed = root.children[1].children[0]
    for algorithm in signed.children[1].children:
        all_indefinite(algorithm)
    for certificate in signed.children[3].children:
        indefinite_certificate(certificate, issuer_key)
    for signer in signed.children[-1].children:
        for field in signer.children[1:]:
            if field.tag == 0x30:
                all_indefinite(field)
    write(out, root.dump())


def sequence_iv(encrypted, out):
    # ContentInfo { OID, [0] { EncryptedData { version, EncryptedContentInfo { type, algorithm,
    # content } } } }
    root = parse(read_der(encrypted))[0]
    algorithm = root.children[1].children[0].children[1].children[1]
    algorithm.children[1] = Node(0x30, [algorithm.children[1]])
    write(out, root.dump())


COMMANDS = {
    'attribute-certificates': attribute_certificates,
    'extended-certificate': extended_certificate,
    'version-five': version_five,
    'add-crl': add_crl,
    'ber-variants': ber_variants,
    'rename-subject': rename_subject,
    'add-certificate': add_certificate,
    'add-revocation-info': add_revocation_info,
    'set-version': set_version,
    'indefinite-forms': indefinite_forms,
    'sequence-iv': sequence_iv,
}

if __name__ == '__main__':
    COMMANDS[sys.argv[1]](*sys.argv[2:])
