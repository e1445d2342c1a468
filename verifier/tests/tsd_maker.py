# Makes RFC 5544 time-stamped data for the tests; its tokens come from `openssl ts -reply`.
# usage: tsd_maker.py OUT CONTENT HASH_PROTECTED(0|1) TOKENS TSA_BASE TS_CNF WORK MODE
# MODE: inside (content in the file), detached (content left out), tampered (a content byte
# changed after stamping). WORK receives covered<i>.bin and token<i>.tst, what token i covers.
import subprocess
import sys

from asn1crypto import cms, core


class MetaData(core.Sequence):
    _fields = [('hash_protected', core.Boolean), ('file_name', core.UTF8String, {'optional': True}),
               ('media_type', core.IA5String, {'optional': True})]


class TimeStampAndCRL(core.Sequence):
    _fields = [('time_stamp', cms.ContentInfo)]


class TimeStampTokenEvidence(core.SequenceOf):
    _child_spec = TimeStampAndCRL


class Evidence(core.Choice):
    _alternatives = [('tst_evidence', TimeStampTokenEvidence, {'implicit': 0})]


class TimeStampedData(core.Sequence):
    _fields = [('version', core.Integer), ('meta_data', MetaData, {'optional': True}),
               ('content', core.OctetString, {'optional': True}),
               ('temporal_evidence', Evidence)]


class TsdInfo(core.Sequence):
    _fields = [('content_type', core.ObjectIdentifier),
               ('content', TimeStampedData, {'explicit': 0})]


out, content_path, protected, count, tsa, config, work, mode = sys.argv[1:9]
content = open(content_path, 'rb').read()
meta = MetaData({'hash_protected': protected == '1', 'file_name': 'document',
                 'media_type': 'application/octet-stream'})


def stamp(data, i):
    covered = '%s/covered%d.bin' % (work, i)
    token = '%s/token%d.tst' % (work, i)
    open(covered, 'wb').write(data)
    subprocess.run(['openssl', 'ts', '-query', '-data', covered, '-sha256', '-cert', '-out',
                    work + '/q.tsq'], check=True, capture_output=True)
    subprocess.run(['openssl', 'ts', '-reply', '-queryfile', work + '/q.tsq', '-signer',
                    tsa + '.pem', '-inkey', tsa + '.key', '-config', config, '-section', 't',
                    '-token_out', '-out', token], check=True, capture_output=True)
    return cms.ContentInfo.load(open(token, 'rb').read())


entries = []
data = (meta.dump() if protected == '1' else b'') + content
for i in range(int(count)):
    entry = TimeStampAndCRL({'time_stamp': stamp(data, i)})
    entries.append(entry)
    data = entry.dump()
fields = {'version': 1, 'meta_data': meta,
          'temporal_evidence': Evidence(name='tst_evidence', value=entries)}
if mode == 'tampered':
    content = bytes([content[0] ^ 1]) + content[1:]
if mode != 'detached':
    fields['content'] = content
info = TsdInfo({'content_type': '1.2.840.113549.1.9.16.1.31',
                'content': TimeStampedData(fields)})
open(out, 'wb').write(info.dump())
