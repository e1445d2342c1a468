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
  tsd_fixtures.py ess <certificate> <out-v1> <out-v2>
      A SigningCertificate and a SigningCertificateV2 (SHA-384) naming the certificate, each with
      a policy that carries a CPS qualifier.
"""

import hashlib
import subprocess
import sys
import tempfile

from asn1crypto import cms, core, crl as crls, pem, tsp, x509


def read_der(path):
    with open(path, 'rb') as f:
        data = f.read()
    if pem.detect(data):
        _, _, data = pem.unarmor(data)
    return data


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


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
    commands = {'chain': chain, 'ess': ess}
    commands[sys.argv[1]](*sys.argv[2:])
