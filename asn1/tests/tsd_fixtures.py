#!/usr/bin/python3
"""Time-stamped data (RFC 5544) for the tests, built with asn1crypto.tsp over tokens that
`openssl ts` makes, and ESS signing-certificate values with policies.

  tsd_fixtures.py chain <tsa.cnf> <document> <crl.der> <out-prefix>
      <prefix>-attached.der: MetaData (hashProtected TRUE, a file name, a media type and one
      attribute), the document as content, and three time-stamp entries, each token over the
      SHA-256 of what came before it: the first over the MetaData's DER followed by the
      document, the second over the DER of entry one (which carries the CRL), the third over the
      DER of entry two.
      <prefix>-detached.der: a data URI, no content, one entry over the document's SHA-256.
      <prefix>-other.der: the document and other evidence of type 1.3.6.1.4.1.99999.9.
  tsd_fixtures.py large <tsa.cnf> <document> <out-der> <out-segmented>
      Time-stamped data of a large document (MetaData, content, one token): <out-der> in DER,
      <out-segmented> in the indefinite form with the content as a constructed OCTET STRING of
      1 MiB segments, written as it goes so the document is held once.
  tsd_fixtures.py ess <certificate> <out-v1> <out-v2>
      A SigningCertificate and a SigningCertificateV2 (SHA-384) naming the certificate, each with
      a policy that carries a CPS qualifier.
"""

import hashlib
import subprocess
import sys
import tempfile

from asn1crypto import cms, core, crl as crls, tsp, x509

from cms_fixtures import read_der, write


def stamp(config, digest):
    """A token of the TSA configured in the file over the SHA-256 digest."""
    with tempfile.TemporaryDirectory() as folder:
        query, token = folder + '/query.tsq', folder + '/token.der'
        subprocess.run(['openssl', 'ts', '-query', '-digest', digest.hex(), '-sha256', '-cert',
                        '-out', query], check=True, capture_output=True)
        subprocess.run(['openssl', 'ts', '-reply', '-config', config, '-queryfile', query,
                        '-token_out', '-out', token], check=True, capture_output=True)
        return read_der(token)


def entry(token, crl=None):
    fields = {"time_stamp": cms.EncapsulatedContentInfo.load(token)}
    if crl is not None:
        fields['crl'] = crl
    return tsp.TimeStampAndCRL(fields)


def wrap(data):
    return cms.ContentInfo({'content_type': 'timestamped_data', 'content': data}).dump()


def chain(config, document_path, crl_path, prefix):
    with open(document_path, 'rb') as f:
        document = f.read()
    crl = crls.CertificateList.load(read_der(crl_path))
    meta = tsp.MetaData({
        'hash_protected': True,
        'file_name': 'documento.txt',
        'media_type': 'text/plain',
        'other_meta_data': [{'type': '1.3.6.1.4.1.99999.5',
                             'values': [core.UTF8String('nota')]}],
    })
    entries = [entry(stamp(config, hashlib.sha256(meta.dump() + document).digest()), crl)]
    for _ in range(2):
        entries.append(entry(stamp(config, hashlib.sha256(entries[-1].dump()).digest())))
    write(prefix + '-attached.der', wrap(tsp.TimeStampedData({
        'version': 'v1',
        'meta_data': meta,
        'content': document,
        'temporal_evidence': tsp.Evidence(name='tst_evidence', value=entries),
    })))
    write(prefix + '-detached.der', wrap(tsp.TimeStampedData({
        'version': 'v1',
        'data_uri': 'https://documenti.example.it/documento.txt',
        'temporal_evidence': tsp.Evidence(name='tst_evidence', value=[
            entry(stamp(config, hashlib.sha256(document).digest()))]),
    })))
    write(prefix + '-other.der', wrap(tsp.TimeStampedData({
        'version': 'v1',
        'content': document,
        'temporal_evidence': tsp.Evidence(name='other_evidence', value={
            'oe_type': '1.3.6.1.4.1.99999.9',
            'oe_value': core.Sequence.load(bytes.fromhex('3006020101040141')),
        }),
    })))


def header(tag, length):
    if length < 0x80:
        return bytes([tag, length])
    octets = length.to_bytes((length.bit_length() + 7) // 8, 'big')
    return bytes([tag, 0x80 | len(octets)]) + octets


def large(config, document_path, out_der, out_segmented):
    with open(document_path, 'rb') as f:
        document = f.read()
    meta = tsp.MetaData({'hash_protected': True, 'file_name': 'documento.bin',
                         'media_type': 'application/octet-stream'}).dump()
    token = stamp(config, hashlib.sha256(meta + document).digest())
    link = header(0x30, len(token)) + token
    evidence = header(0xA0, len(link)) + link
    version = core.Integer(1).dump()
    content_type = core.ObjectIdentifier('1.2.840.113549.1.9.16.1.31').dump()
    body_length = len(version) + len(meta) + len(header(0x04, len(document))) + len(document) \
        + len(evidence)
    with open(out_der, 'wb') as f:
        body = header(0x30, body_length)
        explicit = header(0xA0, len(body) + body_length)
        f.write(header(0x30, len(content_type) + len(explicit) + len(body) + body_length))
        f.write(content_type + explicit + body + version + meta + header(0x04, len(document)))
        f.write(document)
        f.write(evidence)
    segment = 1 << 20
    with open(out_segmented, 'wb') as f:
        f.write(b'\x30\x80' + content_type + b'\xa0\x80\x30\x80' + version + meta + b'\x24\x80')
        for start in range(0, len(document), segment):
            piece = document[start:start + segment]
            f.write(header(0x04, len(piece)))
            f.write(piece)
        f.write(b'\x00\x00' + evidence + b'\x00\x00' * 3)


def ess(certificate_path, out_v1, out_v2):
    der = read_der(certificate_path)
    certificate = x509.Certificate.load(der)
    issuer_serial = {
        'issuer': [x509.GeneralName({'directory_name': certificate.issuer})],
        'serial_number': certificate.serial_number,
    }
    policies = [{
        'policy_identifier': '1.3.6.1.4.1.99999.7',
        'policy_qualifiers': [{'policy_qualifier_id': 'certification_practice_statement',
                               'qualifier': 'http://cps.example.it/'}],
    }]
    write(out_v1, tsp.SigningCertificate({
        'certs': [{'cert_hash': hashlib.sha1(der).digest(), 'issuer_serial': issuer_serial}],
        'policies': policies,
    }).dump())
    write(out_v2, tsp.SigningCertificateV2({
        'certs': [{'hash_algorithm': {'algorithm': 'sha384'},
                   'cert_hash': hashlib.sha384(der).digest(), 'issuer_serial': issuer_serial}],
        'policies': policies,
    }).dump())


if __name__ == '__main__':
    commands = {'chain': chain, 'large': large, 'ess': ess}
    commands[sys.argv[1]](*sys.argv[2:])
