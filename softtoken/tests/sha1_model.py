#!/usr/bin/env python3
"""A small SHA-1 model (FIPS 180-4) for the chained form of the disk-token derivation.

Each argument is a hex message. Starting from the standard initial value, every message is
padded with its own length only and compressed from the chaining value the previous one left;
the chaining value after each message is printed in hex, one line each.

With "derive PIN SALT" (hex) it prints the disk-token PIN derivation instead: T = PIN || SALT,
three times T = the chained digest of the first L = len(PIN || SALT) bytes of T; the DES key is
bytes 0-7 of the result and the IV bytes 8-15, printed as "KEY IV".
"""
import struct
import sys

MASK = 0xFFFFFFFF
INITIAL = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]


def rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & MASK


def compress(h, block):
    w = list(struct.unpack(">16I", block))
    for t in range(16, 80):
        w.append(rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1))
    a, b, c, d, e = h
    for t in range(80):
        if t < 20:
            f, k = (b & c) | (~b & d), 0x5A827999
        elif t < 40:
            f, k = b ^ c ^ d, 0x6ED9EBA1
        elif t < 60:
            f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
        else:
            f, k = b ^ c ^ d, 0xCA62C1D6
        a, b, c, d, e = (rotl(a, 5) + f + e + k + w[t]) & MASK, a, rotl(b, 30), c, d
    return [(x + y) & MASK for x, y in zip(h, (a, b, c, d, e))]


def chained(h, message):
    padded = message + b"\x80" + b"\x00" * ((55 - len(message)) % 64) + struct.pack(">Q", 8 * len(message))
    for i in range(0, len(padded), 64):
        h = compress(h, padded[i:i + 64])
    return h


def derive(pin, salt):
    t = pin + salt
    length = len(t)
    h = INITIAL
    for _ in range(3):
        h = chained(h, t[:length])
        t = struct.pack(">5I", *h)
    return t[:8], t[8:16]


def main():
    if sys.argv[1:2] == ["derive"]:
        key, iv = derive(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]))
        print(key.hex(), iv.hex())
        return
    h = INITIAL
    for arg in sys.argv[1:]:
        h = chained(h, bytes.fromhex(arg))
        print("".join("%08x" % x for x in h))


if __name__ == "__main__":
    main()
