# Makes and signs PDF files for the tests.
#   pdf_signer.py base OUT: a one-page PDF (classic table) with two unsigned signature fields.
#   pdf_signer.py sign IN OUT SIGNER KEY SUBFILTER [FIELD]: appends an incremental update whose
#     signature dictionary, in the field of that index (0 by default), covers the whole new
#     file; the signature is made by `openssl cms -sign -binary` (with -cades for
#     ETSI.CAdES.detached), or for adbe.x509.rsa_sha1 by `openssl dgst -sha1 -sign` with the
#     certificate in /Cert. The field and the root are found with `qpdf --json`, so IN may use
#     cross-reference and object streams.
import hashlib
import json
import re
import subprocess
import sys

PLACEHOLDER = 8192


def base(out):
    objects = [
        b'<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R 5 0 R] /SigFlags 3 >> >>',
        b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [4 0 R 5 0 R] >>',
        b'<< /FT /Sig /T (Signature1) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /P 3 0 R /F 132 >>',
        b'<< /FT /Sig /T (Signature2) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /P 3 0 R /F 132 >>',
    ]
    data = b'%PDF-1.7\n%\xe2\xe3\xcf\xd3\n'
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(data))
        data += b'%d 0 obj\n' % i + body + b'\nendobj\n'
    xref = len(data)
    data += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objects) + 1)
    data += b''.join(b'%010d 00000 n \n' % o for o in offsets)
    data += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (
        len(objects) + 1, xref)
    open(out, 'wb').write(data)


def sign(src, out, signer, key, subfilter, which='0'):
    data = open(src, 'rb').read()
    info = json.loads(subprocess.run(['qpdf', '--json', '--json-key=acroform',
                                      '--json-key=qpdf', src], check=True,
                                     capture_output=True).stdout)
    field = int(info['acroform']['fields'][int(which)]['object'].split()[0])
    name = info['acroform']['fields'][int(which)]['fullname'].encode()
    trailer = info['qpdf'][1]['trailer']['value']
    root = int(trailer['/Root'].split()[0])
    size = int(trailer['/Size'])
    prev = int(re.findall(rb'startxref\s+(\d+)', data)[-1])
    sig = size
    update = b'\n'
    offsets = {}
    offsets[field] = len(data) + len(update)
    update += (b'%d 0 obj\n<< /FT /Sig /T (' % field + name + b') /Type /Annot /Subtype /Widget '
               b'/Rect [0 0 0 0] /F 132 /V %d 0 R >>\nendobj\n' % sig)
    offsets[sig] = len(data) + len(update)
    cert = b''
    if subfilter == 'adbe.x509.rsa_sha1':
        der = subprocess.run(['openssl', 'x509', '-in', signer, '-outform', 'DER'], check=True,
                             capture_output=True).stdout
        cert = b' /Cert <' + der.hex().encode() + b'>'
    head = (b'%d 0 obj\n<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /' % sig +
            subfilter.encode() + cert + b' /M (D:20260101120000Z) /ByteRange ')
    range_at = len(update) + len(head)
    update += head + b'[0000000000 0000000000 0000000000 0000000000] /Contents <'
    contents_at = len(data) + len(update) - 1
    update += b'0' * (2 * PLACEHOLDER) + b'> >>\nendobj\n'
    contents_end = len(data) + len(update) - len(b' >>\nendobj\n')
    xref = len(data) + len(update)
    update += b'xref\n0 1\n0000000000 65535 f \n'
    for number in sorted(offsets):
        update += b'%d 1\n%010d 00000 n \n' % (number, offsets[number])
    update += b'trailer\n<< /Size %d /Root %d 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n' % (
        sig + 1, root, prev, xref)
    whole = bytearray(data + update)
    total = len(whole)
    ranges = b'[%010d %010d %010d %010d]' % (0, contents_at, contents_end,
                                             total - contents_end)
    at = len(data) + range_at
    whole[at:at + len(ranges)] = ranges
    signed = bytes(whole[:contents_at]) + bytes(whole[contents_end:])
    argv = ['openssl', 'cms', '-sign', '-binary', '-signer', signer, '-inkey', key,
            '-outform', 'DER', '-md', 'sha256', '-nosmimecap']
    if subfilter == 'ETSI.CAdES.detached':
        argv.append('-cades')
    if subfilter == 'adbe.pkcs7.sha1':
        # The SHA-1 of the spans, encapsulated and signed with SHA-1.
        signed = hashlib.sha1(signed).digest()
        argv += ['-nodetach', '-md', 'sha1']
    if subfilter == 'adbe.x509.rsa_sha1':
        # PKCS#1 over the SHA-1 of the spans, as one DER OCTET STRING.
        value = subprocess.run(['openssl', 'dgst', '-sha1', '-sign', key], input=signed,
                               check=True, capture_output=True).stdout
        der = b'\x04\x82' + len(value).to_bytes(2, 'big') + value
    else:
        der = subprocess.run(argv, input=signed, check=True, capture_output=True).stdout
    hexed = der.hex().encode()
    assert len(hexed) <= 2 * PLACEHOLDER
    whole[contents_at + 1:contents_at + 1 + len(hexed)] = hexed
    open(out, 'wb').write(bytes(whole))


if sys.argv[1] == 'base':
    base(sys.argv[2])
else:
    sign(*sys.argv[2:])
