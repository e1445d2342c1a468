#!/usr/bin/python3
"""Secure messaging of the national services card, written apart from the module's codec.

Reads one request a line on standard input and writes one answer a line (hex, or "error");
every value is hex, "-" standing for no nonce:

  mac KEY DATA                          retail MAC (ISO/IEC 9797-1 algorithm 3, zero padding)
  encode MACKEY ENCKEY NONCE APDU       the protected form of a plain command APDU
  response MACKEY ENCKEY NONCE APDU DATA FORM
                                        a protected response to the plain command APDU, with
                                        data DATA and status 90 00; FORM is one of
                                        enc (DO 87 + DO 8E), plain (DO 81 + DO 8E),
                                        enc-nomac (DO 87 alone), enc-badmac (a flipped MAC byte)
"""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def des_block(key8, block, decrypt=False):
    # An 8-byte key makes TripleDES single DES.
    cipher = Cipher(algorithms.TripleDES(key8), modes.ECB())
    op = cipher.decryptor() if decrypt else cipher.encryptor()
    return op.update(block) + op.finalize()


def tdes_cbc(key24, data):
    enc = Cipher(algorithms.TripleDES(key24), modes.CBC(bytes(8))).encryptor()
    return enc.update(data) + enc.finalize()


def retail_mac(key24, data):
    if len(data) % 8:
        data += bytes(8 - len(data) % 8)
    chain = bytes(8)
    for i in range(0, len(data), 8):
        chain = des_block(key24[:8], bytes(a ^ b for a, b in zip(chain, data[i:i + 8])))
    chain = des_block(key24[8:16], chain, decrypt=True)
    return des_block(key24[16:24], chain)


def pad_method2(data):
    data += b"\x80"
    return data + bytes((8 - len(data) % 8) % 8)


def header_block(nonce, apdu):
    return nonce + bytes([(apdu[0] & 0xF0) | 0x0C]) + apdu[1:4] + bytes(4)


def split(apdu):
    """Header, data and Le of a plain command: exactly Lc + 6 bytes means the last is Le."""
    if len(apdu) == 4:
        return apdu, b"", 0
    if len(apdu) == 5:
        return apdu[:4], b"", apdu[4]
    lc = apdu[4]
    if len(apdu) < 5 + lc:
        raise ValueError("Lc beyond the APDU")
    le = apdu[-1] if len(apdu) == lc + 6 else 0
    return apdu[:4], apdu[5:5 + lc], le


def encode(mac_key, enc_key, nonce, apdu):
    header, data, le = split(apdu)
    if len(data) > 223:
        raise ValueError("too much data")
    cipher = tdes_cbc(enc_key, pad_method2(data))
    do87 = bytes([0x87, len(cipher) + 1, 0x01]) + cipher
    mac_input = header_block(nonce, header) + do87
    mac = retail_mac(mac_key, mac_input)
    le_out = 0 if le == 0 else (le + 21 if le <= 233 else 0xFF)
    body = do87 + bytes([0x8E, 8]) + mac
    return bytes([(header[0] & 0xF0) | 0x0C]) + header[1:4] + bytes([len(body)]) + body + \
        bytes([le_out])


def response(mac_key, enc_key, nonce, apdu, data, form):
    if form.startswith("enc"):
        cipher = tdes_cbc(enc_key, pad_method2(data))
        payload = bytes([0x87, len(cipher) + 1, 0x01]) + cipher
    else:
        payload = bytes([0x81, len(data)]) + data
    mac = bytearray(retail_mac(mac_key, header_block(nonce, apdu[:4]) + payload))
    if form == "enc-badmac":
        mac[3] ^= 0x01
    objects = payload if form == "enc-nomac" else payload + bytes([0x8E, 8]) + bytes(mac)
    return objects + b"\x90\x00"


def answer(words):
    form = words.pop() if words[0] == "response" else None
    h = [bytes.fromhex(w) if w != "-" else b"" for w in words[1:]]
    if words[0] == "mac":
        return retail_mac(h[0], h[1])
    if words[0] == "encode":
        return encode(h[0], h[1], h[2], h[3])
    if words[0] == "response":
        return response(h[0], h[1], h[2], h[3], h[4], form)
    raise ValueError(words[0])


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    try:
        print(answer(words).hex())
    except ValueError:
        print("error")
    sys.stdout.flush()
