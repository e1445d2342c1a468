#!/usr/bin/python3
"""A stand-in for the time-stamping web service on 127.0.0.1, with its own time-stamp authority
made by openssl (a CA and a TSA certificate for timeStamping).

    tsa_standin.py setup DIR
        makes DIR/tsa-ca.pem, DIR/tsa.pem, DIR/tsa.key and DIR/tsa.cnf (once)
    tsa_standin.py reply DIR HASH_HEX [MODE]
        prints the Base64 reply for the hash as the service would send it
    tsa_standin.py serve PORT DIR [tls]
        serves form posts (with "tls": over TLS with the TSA's certificate, which no client
        trusts); fUSER and fPSW must equal the two lines of DIR/credentials; each body is
        appended to DIR/requests.log, one per line, as it came; the first word of DIR/mode (when
        the file exists) chooses the answer to HASH-MARCA

fHASH of 64 hex digits is stamped as SHA-256, of 40 as SHA-1, by `openssl ts -query -digest` and
`openssl ts -reply`; the reply is the TimeStampResp in Base64, lines of 64 characters. Modes:
normal (no nonce), nonce, errno (an ERRNO text), http500 (an error page), delay (7 s, then
normal), otherdigest (a token for another hash), rejection (status 2, no token), grantednotoken
(status 0, no token), big (70 KiB), garbage (text that is no Base64), redirect (302 to the same
address).
"""
import base64
import hashlib
import os
import ssl
import subprocess
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

from asn1crypto import tsp

CONFIG = """[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {dir}/serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.7.1
other_policies = 1.3.6.1.4.1.99999.7.2
digests = sha1, sha256
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def openssl(*arguments):
    subprocess.run(('openssl',) + arguments, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def setup(folder):
    os.makedirs(folder, exist_ok=True)
    if os.path.exists(os.path.join(folder, 'tsa.cnf')):
        return
    path = lambda name: os.path.join(folder, name)
    openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', path('tsa-ca.key'),
            '-subj', '/C=IT/O=Marche di prova/CN=CA marche di prova', '-days', '3650',
            '-out', path('tsa-ca.pem'))
    openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', path('tsa.key'),
            '-subj', '/C=IT/O=Marche di prova/CN=TSA di prova', '-out', path('tsa.csr'))
    with open(path('tsa.ext'), 'w') as ext:
        ext.write('extendedKeyUsage = critical, timeStamping\nkeyUsage = critical, digitalSignature\n')
    openssl('x509', '-req', '-in', path('tsa.csr'), '-CA', path('tsa-ca.pem'), '-CAkey',
            path('tsa-ca.key'), '-set_serial', '7', '-days', '3650', '-extfile', path('tsa.ext'),
            '-out', path('tsa.pem'))
    with open(path('serial'), 'w') as serial:
        serial.write('01\n')
    with open(path('tsa.cnf'), 'w') as config:
        config.write(CONFIG.format(dir=folder))


def lines64(data):
    text = base64.b64encode(data).decode()
    return ''.join(text[i:i + 64] + '\n' for i in range(0, len(text), 64))


def sequence(content):
    """A TimeStampResp of the status alone (asn1crypto insists on a token)."""
    return bytes([0x30, len(content)]) + content


def stamp(folder, hash_hex, nonce):
    path = lambda name: os.path.join(folder, name)
    algorithm = '-sha256' if len(hash_hex) == 64 else '-sha1'
    query = ['ts', '-query', '-digest', hash_hex, algorithm, '-cert', '-out', path('q.tsq')]
    if not nonce:
        query.append('-no_nonce')
    openssl(*query)
    openssl('ts', '-reply', '-config', path('tsa.cnf'), '-queryfile', path('q.tsq'),
            '-inkey', path('tsa.key'), '-signer', path('tsa.pem'), '-out', path('r.tsr'))
    return open(path('r.tsr'), 'rb').read()


def reply(folder, hash_hex, mode='normal'):
    """The body for HASH-MARCA; None for an HTTP error."""
    if mode == 'errno':
        return 'ERRNO=12 DESCR = Marca non disponibile\n'
    if mode == 'garbage':
        return 'questa risposta non è Base64 !!!\n'
    if mode == 'big':
        return lines64(os.urandom(70 * 1024))
    if mode == 'rejection':
        return lines64(sequence(tsp.PKIStatusInfo({
            'status': 'rejection', 'fail_info': tsp.PKIFailureInfo({'bad_alg'})}).dump()))
    if mode == 'grantednotoken':
        return lines64(sequence(tsp.PKIStatusInfo({'status': 'granted'}).dump()))
    if mode == 'otherdigest':
        other = hashlib.new('sha256' if len(hash_hex) == 64 else 'sha1', b'altro').hexdigest()
        return lines64(stamp(folder, other, False))
    return lines64(stamp(folder, hash_hex, mode == 'nonce'))


def serve(port, folder, tls=False):
    setup(folder)

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *arguments):
            pass

        def answer(self, code, text):
            body = text.encode()
            self.send_response(code)
            self.send_header('Content-Type', 'text/plain; charset=utf-8')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
            with open(os.path.join(folder, 'requests.log'), 'ab') as log:
                log.write(body + b'\n')
            form = {k: v[0] for k, v in urllib.parse.parse_qs(
                body.decode(), keep_blank_values=True).items()}
            mode_file = os.path.join(folder, 'mode')
            mode = open(mode_file).read().split()[0] if os.path.exists(mode_file) else 'normal'
            kind = form.get('fTIPO')
            if kind == 'VERIFICAHASH-ESITO':
                return self.answer(200, 'ESITO = OK UTCTime=20261217103045Z SN=0A1B2C3D fine\n')
            user, password = open(os.path.join(folder, 'credentials')).read().split('\n')[:2]
            if form.get('fUSER') != user or form.get('fPSW') != password:
                return self.answer(200, 'ERRNO=3 DESCR = Utente o password errati\n')
            if kind == 'CONTA-MARCA':
                return self.answer(200, 'ESITO = OK DESCR = 150')
            if kind != 'HASH-MARCA':
                return self.answer(400, 'ERRNO=1 DESCR = richiesta sconosciuta\n')
            if mode == 'http500':
                return self.answer(500, '<html><body>Errore interno</body></html>\n')
            if mode == 'redirect':
                self.send_response(302)
                self.send_header('Location', self.path)
                self.send_header('Content-Length', '0')
                return self.end_headers()
            if mode == 'delay':
                time.sleep(7)
            self.answer(200, reply(folder, form.get('fHASH', ''), mode))

    server = HTTPServer(('127.0.0.1', port), Handler)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(folder, 'tsa.pem'), os.path.join(folder, 'tsa.key'))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == '__main__':
    command, arguments = sys.argv[1], sys.argv[2:]
    if command == 'setup':
        setup(arguments[0])
    elif command == 'reply':
        sys.stdout.write(reply(*arguments))
    elif command == 'serve':
        serve(int(arguments[0]), arguments[1], arguments[2:] == ['tls'])
