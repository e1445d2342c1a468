"""A national services card (CNS) model for card_emulator.py, written from ISO/IEC 7816-4 and the
card's documented profile: its files, its RSA keys, two PINs, and secure messaging under the DS
key for the digital-signature (DS) application.

    --model cns_card.py [--serial TEXT | --serial-hex HEX] [--pin1 P] [--pin2 P]
                        [--puk1 P] [--puk2 P] [--ds-root 1400|3F00|none] [--ds-main HEX] [--no-cns] [--cns-bits N]
                        [--pdata-hex HEX] [--cert-header HEX] [--cert-size N] [--ds-key HEX]
                        [--dump DIR] [--read-6c] [--via-get-response [--short-get-response]]
                        [--short-challenge]
                        [--sm-hostile plain|do81|badmac|status] [--pull-at HEX-PREFIX]
                        [--no-serial] [--hpc] [--gdo-hex HEX] [--p11-info HEX]
                        [--incard none|b0fd|full] [--sm-reads] [--pin-per-signature]
                        [--cns-key-absent]
                        [--p11-object KIND:SLOT[:OPTION...] ...] [--pull-after N]
                        [--time-log FILE] [--ds-pin-inactive]

Files (paths from the master file 3F00): 1000/1003 the serial text, 1100/1101 the CNS
certificate (key 1, in the master file, its public key the record file 3F01), 1100/1102 personal data, ROOT/8100 the DS main file
(32 bytes: version, flags (bit 0 secure messaging, bit 1 PIN for each signature), then per slot i
private key, public key, certificate bytes), ROOT/9010+i the DS certificates, ROOT/8110 the DS key
folder (keys 0x10+i, public keys in record files 8010+i there). From version 20 the third byte
counts the 1024-bit slots (high nibble) and the 2048-bit ones after them (low nibble); those keys
have binary public-key files and sign on the temporary file 8110/811F. PIN 1 (reference 0x10) guards key 1, PIN 2 (0x1A) the DS keys; three tries,
63Cx for a wrong PIN, 6983 once blocked.

Profiles: --no-serial leaves out 1000/1003; --hpc adds the health-professional folder 1700;
--gdo-hex makes 2F02 (the card's general data object); --p11-info makes the object store folder
2FFF with its information file 0000 (--p11-object fills that folder, below). --incard makes the card answer the maker's identification
command (CLA B0 INS FD) with 9000 ("b0fd"), and also GET DATA 01 80 ("full").
--sm-reads gives 1100/1101 and 3F01 control parameters whose reads ask for a protected answer
(6987 in plain). --cns-key-absent leaves key 1 out, its public-key file erased (records 10 82
and 11 05 followed by FF bytes) until GENERATE KEY PAIR makes it. 1000/1002 holds the first 16 bytes of the serial text. Writing commands: see the
section "Writing support" below.

Private-key operations: MSE SET chooses a key for decipherment (template B8) and one for
signing (B6); PSO DECIPHER (00 2A 80 86, data 00 and a whole block) runs raw RSA with a key that
is no DS key, under PIN 1; PSO COMPUTE DIGITAL SIGNATURE (00 2A 9E 9A) pads PKCS#1 type 1 on the
card with a DS key under PIN 2. --pin-per-signature makes a verification of PIN 2 serve one
signature.

Secure messaging (CLA 0C): the card's challenge (GET CHALLENGE) is the command MAC's starting
block, the host's (80 86 00 00 08) the answer's; DO 87 holds the 3DES-CBC enciphered data (ISO
9797 padding method 2), DO 8E the ISO/IEC 9797-1 algorithm 3 MAC over challenge, CLA' INS P1 P2
00 00 00 00 and the zero-padded data object.

With --dump the model writes its certificates (cns0.der, ds<i>.der), the personal data
(pdata.bin) and its PIN counters (counters: "pin1 N pin2 N", rewritten on each change) there.
"""
import argparse
import binascii
import datetime
import os
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID

from card_emulator import ScriptedCard

DEFAULT_DS_KEY = "3d7a1c9e5b20f4866e0d92a7c4b1538f19e6a0d47c2b85f3"
SW_OK = b"\x90\x00"


def sw(value):
    return value.to_bytes(2, "big")


def tdes(key, data, decrypt=False):
    cipher = Cipher(algorithms.TripleDES(key), modes.CBC(bytes(8)))
    op = cipher.decryptor() if decrypt else cipher.encryptor()
    return op.update(data) + op.finalize()


def mac3(key, data):
    data = data + bytes(-len(data) % 8)
    single = Cipher(algorithms.TripleDES(key[:8] * 3), modes.CBC(bytes(8))).encryptor()
    last = (single.update(data) + single.finalize())[-8:]
    last = Cipher(algorithms.TripleDES(key[8:16] * 3), modes.ECB()).decryptor().update(last)
    return Cipher(algorithms.TripleDES(key[16:24] * 3), modes.ECB()).encryptor().update(last)


def pad(data):
    data = data + b"\x80"
    return data + bytes(-len(data) % 8)


def unpad(data):
    return data[:data.rindex(b"\x80")]


def tlvs(data):
    objects, at = {}, 0
    while at + 2 <= len(data):
        tag, length = data[at], data[at + 1]
        objects.setdefault(tag, data[at:at + 2 + length])
        at += 2 + length
    return objects


class Key:
    def __init__(self, bits, name):
        self.private = rsa.generate_private_key(public_exponent=65537, key_size=bits)
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        now = datetime.datetime(2025, 1, 1)
        self.certificate = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
                            .public_key(self.private.public_key()).serial_number(1)
                            .not_valid_before(now).not_valid_after(now + datetime.timedelta(3650))
                            .sign(self.private, hashes.SHA256())
                            .public_bytes(serialization.Encoding.DER))

    def public_file(self):
        """The public-key file: up to 1024 bits a record file (list of records), record 1 the
        modulus (tag 10), record 2 the exponent (11); above, a binary file of 256 bytes of modulus
        and 8 of exponent (bytes)."""
        numbers = self.private.public_key().public_numbers()
        if numbers.n.bit_length() > 1024:
            return numbers.n.to_bytes(256, "big") + numbers.e.to_bytes(8, "big")
        out = []
        for tag, value in ((0x10, numbers.n), (0x11, numbers.e)):
            data = value.to_bytes((value.bit_length() + 7) // 8, "big")
            out.append(bytes([tag, len(data) + 2, len(data) + 1, 0]) + data)
        return out

    def raw(self, block):
        numbers = self.private.private_numbers()
        size = (numbers.public_numbers.n.bit_length() + 7) // 8
        value = pow(int.from_bytes(block, "big"), numbers.d, numbers.public_numbers.n)
        return value.to_bytes(size, "big")

    def sign(self, data):
        size = (self.private.key_size + 7) // 8
        return self.raw(b"\x00\x01" + b"\xff" * (size - len(data) - 3) + b"\x00" + data)


class Pin:
    def __init__(self, value):
        self.value, self.tries, self.verified = value, 3, False

    def check(self, given):
        if self.tries == 0:
            return 0x6983
        if given.rstrip(b"\xff") == self.value:
            self.tries, self.verified = 3, True
            return 0x9000
        self.tries -= 1
        self.verified = False
        return 0x6983 if self.tries == 0 else 0x63C0 | self.tries


# ---- Writing support: files with control parameters, records, key objects, key generation ----
#
# Files made by CREATE FILE (and the ones --sm-reads describes) carry their control parameters:
# access conditions (tag 86, byte 00 always, FF never, else the reference of a PIN that must be
# verified: 6982) and secure-messaging conditions (tag CB, a byte pair not FF FF: the exchange must
# be protected, else 6987). Key objects are made by PUT DATA (00 DA 01 6E, 83 = 20/21 kid),
# extended to 2048 bits by B0 DF, loaded by 90 24 (whole values, the length-prefixed form, or CRT
# parts at positions) or generated by GENERATE KEY PAIR, whose public key goes to a record file
# (tag 10 modulus, 11 exponent) or, above 1024 bits, a binary file of modulus and 8-byte exponent.
# A PSO with a two-byte file id as data reads its input from that file and writes its result back.
#
# Control lines: "refuse-delete on|off" (DELETE FILE answers 6982), "long-form-only on|off"
# (GENERATE KEY PAIR refuses the short form with 6700), "ccms-only on|off" (key values only in the
# length-prefixed form, else 6A80), "fail INS SW" (the next command with that INS answers SW).
# With --dump every written file is kept in DIR/files/<path> (ids in hex joined by "-"): binary
# files as their bytes, record files as one hex line a record.

AC_READ, AC_UPDATE, AC_APPEND, AC_DELETE, AC_CREATE = 0, 1, 2, 5, 7
KEY_USE, KEY_CHANGE, KEY_GENERATE = 0, 1, 6
SM_READ_OUT, SM_UPDATE, SM_APPEND = 0, 2, 4
KEY_SM_USE_IN, KEY_SM_CHANGE = 0, 2
BINARY, DF = 0x01, 0x38
RECORD_TYPES = (0x02, 0x05, 0x06)
CRT_POSITIONS = (0x0000, 0x0080, 0x0100, 0x0180)
SM_CHUNK = 224  # the most a protected answer carries in one short response


def tlv_values(data):
    values, at = {}, 0
    while at + 2 <= len(data) and at + 2 + data[at + 1] <= len(data):
        values[data[at]] = data[at + 2:at + 2 + data[at + 1]]
        at += 2 + data[at + 1]
    return values if at == len(data) else None


class Fcp:
    """Control parameters of a file."""

    def __init__(self, fid, ftype, size, ac, sm=None, options=None):
        self.fid, self.ftype, self.size, self.ac, self.sm = fid, ftype, size, ac, sm
        self.options = options or bytes([ftype, 0, 0])

    def record_size(self):
        return self.options[2] if self.ftype in (0x02, 0x06) and len(self.options) > 2 else 0

    def encode(self):
        tags = [(0x81 if self.ftype == DF else 0x80, self.size.to_bytes(2, "big")),
                (0x82, self.options), (0x83, self.fid.to_bytes(2, "big")), (0x85, b"\x01"),
                (0x86, self.ac)] + ([(0xCB, self.sm)] if self.sm else [])
        fcp = b"".join(bytes([tag, len(value)]) + value for tag, value in tags)
        return bytes([0x62, len(fcp)]) + fcp


class KeyObject:
    """An RSA key object: modulus part (20) and exponent part (21), loaded or generated."""

    def __init__(self, algorithm, ac, sm):
        self.algorithm, self.ac, self.sm = algorithm, ac, sm
        self.made, self.extended, self.values, self.crt = set(), set(), {}, {}

    def bits(self):
        return 2048 if self.extended else 1024

    def numbers(self):
        """n and a function of the private operation; None while the key is incomplete."""
        crt = self.crt
        if all((p1, at) in crt for p1 in (0x20, 0x21) for at in CRT_POSITIONS[:2]) and \
                (0x21, 0x0100) in crt:
            p, q = crt[(0x20, 0)], crt[(0x20, 0x80)]
            qinv, dp, dq = crt[(0x21, 0)], crt[(0x21, 0x80)], crt[(0x21, 0x100)]

            def private(x):
                m1, m2 = pow(x, dp, p), pow(x, dq, q)
                return m2 + (qinv * (m1 - m2) % p) * q
            return p * q, private
        if 0x20 in self.values and 0x21 in self.values:
            n, d = self.values[0x20], self.values[0x21]
            return n, lambda x: pow(x, d, n)
        return None

    def raw(self, block):
        found = self.numbers()
        x = int.from_bytes(block, "big")
        if found is None or x >= found[0]:
            return None
        return found[1](x).to_bytes((found[0].bit_length() + 7) // 8, "big")

    def sign(self, data):
        found = self.numbers()
        size = (found[0].bit_length() + 7) // 8 if found else 0
        if size < len(data) + 11:
            return None
        return self.raw(b"\x00\x01" + b"\xff" * (size - len(data) - 3) + b"\x00" + data)


class CardWriting:
    def init_writing(self):
        self.meta = {}
        self.key_objects = {}
        self.switches = {"refuse-delete": False, "long-form-only": False, "ccms-only": False}
        self.fail_next = {}
        # The DS signature's temporary file: free access, a read of Le 00 gives what is left.
        for path in [p for p in self.files if p[-2:] == (0x8110, 0x811F)]:
            self.meta[path] = Fcp(0x811F, BINARY, len(self.files[path]), bytes(9))
        if (0x1000, 0x1003) in self.files:
            self.files[(0x1000, 0x1002)] = (self.files[(0x1000, 0x1003)] + bytes(16))[:16]
        if self.o.sm_reads:
            sm = bytes([0x01, 0x01]) + b"\xff" * 22
            for path in ((0x1100, 0x1101), (0x3F01,)):
                if path in self.files:
                    self.meta[path] = Fcp(path[-1], BINARY, len(self.files[path]), bytes(9), sm)
                elif path in self.records:
                    self.meta[path] = Fcp(path[-1], 0x05, 0, bytes(9), sm)

    # Control lines of the test.
    def control_line(self, words):
        if words[0] in self.switches and len(words) == 2 and words[1] in ("on", "off"):
            self.switches[words[0]] = words[1] == "on"
            return True
        if words[0] == "fail" and len(words) == 3:
            self.fail_next[int(words[1], 16)] = int(words[2], 16)
            return True
        return False

    def writing_handler(self, apdu):
        cla, ins = apdu[0] & 0xF0, apdu[1]
        if ins in self.fail_next:
            status = self.fail_next.pop(ins)
            return lambda *args: (b"", status)
        handler = {(0x00, 0xE0): self.create_file, (0x00, 0xE4): self.delete_file,
                   (0x00, 0xD6): self.update_binary, (0x00, 0xDC): self.update_record,
                   (0x00, 0xE2): self.append_record, (0x00, 0xDA): self.put_data,
                   (0xB0, 0xDF): self.extend_object, (0x90, 0x24): self.change_key_data,
                   (0x00, 0x46): self.generate_key_pair}.get((cla, ins))
        if handler:
            return handler
        if (cla, ins) == (0x00, 0x2A) and len(apdu) >= 7 and apdu[4] == 2:
            return self.perform_on_file
        if ins == 0xA4:
            return self.select_handler(apdu)
        if ins in (0xB0, 0xB2) and self.file in self.meta:
            return self.read_described
        return None

    def exists(self, path):
        return path in self.folders or path in self.files or path in self.records

    # A file id alone (P1 00) is looked for in the current folder first.
    def select_handler(self, apdu):
        data = apdu[5:5 + apdu[4]] if len(apdu) > 5 else b""
        ids = tuple(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data) - 1, 2))
        if ids[:1] == (0x3F00,):
            ids = ids[1:]
        target = ids
        if apdu[2] == 0 and len(ids) == 1 and self.exists(self.folder + ids):
            target = self.folder + ids
        if target in self.meta:
            return lambda apdu, p1, p2, data, secure: self.select_described(apdu, target)
        if target == ids:
            return None
        words = b"".join(i.to_bytes(2, "big") for i in target)
        absolute = apdu[:2] + bytes([0x08, apdu[3], len(words)]) + words + apdu[5 + len(data):]
        return lambda apdu, p1, p2, data, secure: self.select(absolute, 0x08, apdu[3], words,
                                                             secure)

    def select_described(self, apdu, path):
        if path in self.folders:
            self.folder, self.file = path, None
        else:
            self.folder, self.file = path[:-1], path
        asked = len(apdu) > 5 + (apdu[4] if len(apdu) > 5 else 0)
        return (self.meta[path].encode() if asked else b""), 0x9000

    def condition(self, conditions, index):
        value = conditions[index] if conditions and index < len(conditions) else 0xFF
        if value == 0x00:
            return 0x9000
        pin = self.pins.get(value & 0x7F) if value != 0xFF else None
        return 0x9000 if pin is not None and pin.verified else 0x6982

    @staticmethod
    def protection(conditions, index, secure):
        pair = conditions[index:index + 2] if conditions and index is not None else b""
        return 0x6987 if pair.strip(b"\xff") and not secure else 0x9000

    def allowed(self, meta, ac_index, sm_index, secure):
        if meta is None:
            return 0x9000
        status = self.condition(meta.ac, ac_index)
        return status if status != 0x9000 else self.protection(meta.sm, sm_index, secure)

    def dump_file(self, path):
        if not self.o.dump:
            return
        folder = os.path.join(self.o.dump, "files")
        os.makedirs(folder, exist_ok=True)
        name = os.path.join(folder, "-".join("%04X" % i for i in path))
        if path in self.files:
            open(name, "wb").write(self.files[path])
        elif path in self.records:
            open(name, "w").write("".join(r.hex() + "\n" for r in self.records[path]))
        elif os.path.exists(name):
            os.remove(name)

    def create_file(self, apdu, p1, p2, data, secure):
        outer = tlv_values(data)
        fcp = tlv_values(outer.get(0x62, b"")) if outer else None
        if not fcp or 0x83 not in fcp or len(fcp[0x83]) != 2 or not fcp.get(0x82):
            return b"", 0x6A80
        status = self.allowed(self.meta.get(self.folder), AC_CREATE, None, secure)
        if status != 0x9000:
            return b"", status
        fid = int.from_bytes(fcp[0x83], "big")
        path = self.folder + (fid,)
        if self.exists(path):
            return b"", 0x6A89
        ftype = fcp[0x82][0]
        size = int.from_bytes(fcp.get(0x80) or fcp.get(0x81) or b"\0\0", "big")
        self.meta[path] = Fcp(fid, ftype, size, fcp.get(0x86, b"\xff" * 9), fcp.get(0xCB),
                              fcp[0x82])
        if ftype == DF:
            self.folders.add(path)
            self.folder, self.file = path, None
            return b"", 0x9000
        if ftype in RECORD_TYPES:
            self.records[path] = []
        else:
            self.files[path] = bytes(size)
        self.file = path
        self.dump_file(path)
        return b"", 0x9000

    def delete_file(self, apdu, p1, p2, data, secure):
        if len(data) != 2 or p1 not in (0x00, 0x09):
            return b"", 0x6A86 if len(data) == 2 else 0x6700
        path = self.folder + (int.from_bytes(data, "big"),)
        if self.switches["refuse-delete"]:
            return b"", 0x6982
        if data[0] in (0x20, 0x21) and (self.folder, data[1]) in self.keys:
            # A key object (part 20 or 21 of key data[1]): the key goes with either part.
            self.keys.pop((self.folder, data[1]))
            self.key_objects.pop((self.folder, data[1]), None)
            return b"", 0x9000
        if not self.exists(path):
            return b"", 0x6A82
        status = self.allowed(self.meta.get(path), AC_DELETE, None, secure)
        if status != 0x9000:
            return b"", status
        def inside(p):
            return p[:len(path)] == path
        for store in (self.files, self.records, self.meta):
            for p in [p for p in store if inside(p)]:
                del store[p]
        for store in (self.key_objects, self.keys):
            for k in [k for k in store if inside(k[0])]:
                del store[k]
        self.folders = {f for f in self.folders if not inside(f)}
        if self.file and self.file[:len(path)] == path:
            self.file = None
        if self.folder[:len(path)] == path:
            self.folder = path[:-1]
        self.dump_file(path)
        return b"", 0x9000

    def update_binary(self, apdu, p1, p2, data, secure):
        if self.file not in self.files:
            return b"", 0x6986
        status = self.allowed(self.meta.get(self.file), AC_UPDATE, SM_UPDATE, secure)
        if status != 0x9000:
            return b"", status
        content = self.files[self.file]
        offset = (p1 << 8) | p2
        if offset > len(content):
            return b"", 0x6B00
        if offset + len(data) > len(content):
            return b"", 0x6700
        self.files[self.file] = content[:offset] + data + content[offset + len(data):]
        self.dump_file(self.file)
        return b"", 0x9000

    def record_write(self, data, secure, ac_index, sm_index):
        if self.file not in self.records:
            return 0x6981
        meta = self.meta.get(self.file)
        status = self.allowed(meta, ac_index, sm_index, secure)
        if status == 0x9000 and meta and meta.record_size() and len(data) > meta.record_size():
            return 0x6700
        return status

    def update_record(self, apdu, p1, p2, data, secure):
        status = self.record_write(data, secure, AC_UPDATE, SM_UPDATE)
        if status != 0x9000:
            return b"", status
        records = self.records[self.file]
        if p2 != 0x04 or not 1 <= p1 <= len(records):
            return b"", 0x6A83
        records[p1 - 1] = data
        self.dump_file(self.file)
        return b"", 0x9000

    def append_record(self, apdu, p1, p2, data, secure):
        status = self.record_write(data, secure, AC_APPEND, SM_APPEND)
        if status != 0x9000:
            return b"", status
        if len(self.records[self.file]) >= 254:
            return b"", 0x6A84
        self.records[self.file].append(data)
        self.dump_file(self.file)
        return b"", 0x9000

    def read_described(self, apdu, p1, p2, data, secure):
        meta = self.meta[self.file]
        status = self.allowed(meta, AC_READ, SM_READ_OUT, secure)
        if status != 0x9000:
            return b"", status
        le = apdu[4] if len(apdu) == 5 else 0
        if apdu[1] == 0xB2:
            records = self.records.get(self.file, [])
            if p2 != 0x04 or not 1 <= p1 <= len(records):
                return b"", 0x6A83
            return records[p1 - 1][:le or None], 0x9000
        content = self.files[self.file]
        offset = (p1 << 8) | p2
        if offset >= len(content):
            return b"", 0x6B00
        rest = content[offset:]
        if le == 0:
            return rest[:SM_CHUNK if secure else 256], 0x9000
        return rest[:le], 0x9000 if le <= len(rest) else 0x6282

    def put_data(self, apdu, p1, p2, data, secure):
        values = tlv_values(data)
        if (p1, p2) != (0x01, 0x6E) or not values or len(values.get(0x83, b"")) != 2 or \
                len(values.get(0x85, b"")) < 3:
            return b"", 0x6A80
        part, kid = values[0x83]
        if part not in (0x20, 0x21):
            return b"", 0x6A80
        key = (self.folder, kid)
        found = self.key_objects.get(key)
        if found is None:
            found = KeyObject(values[0x85][2], values.get(0x86, b"\xff" * 7), values.get(0xCB))
            self.key_objects[key] = self.keys[key] = found
        elif part in found.made:
            return b"", 0x6A89
        found.made.add(part)
        return b"", 0x9000

    def extend_object(self, apdu, p1, p2, data, secure):
        found = self.key_objects.get((self.folder, p2))
        if found is None or p1 not in (0x20, 0x21):
            return b"", 0x6A88
        found.extended.add(p1)
        return b"", 0x9000

    def change_key_data(self, apdu, p1, p2, data, secure):
        found = self.key_objects.get((self.folder, p2 & 0x7F))
        if found is None or p1 not in (0x20, 0x21) or not data:
            return b"", 0x6A88 if found is None else 0x6A80
        status = self.condition(found.ac, KEY_CHANGE)
        if status == 0x9000:
            status = self.protection(found.sm, KEY_SM_CHANGE, secure)
        if status != 0x9000:
            return b"", status
        position = int.from_bytes(data[:2], "big")
        if len(data) in (130, 10) and position in CRT_POSITIONS:
            found.crt[(p1, position)] = int.from_bytes(data[2:], "big")
        elif len(data) > 2 and data[0] == len(data) - 1 and data[1] == 0:
            found.values[p1] = int.from_bytes(data[2:], "big")
        elif self.switches["ccms-only"]:
            return b"", 0x6A80
        else:
            found.values[p1] = int.from_bytes(data, "big")
        return b"", 0x9000

    def generate_key_pair(self, apdu, p1, p2, data, secure):
        if len(data) not in (6, 8) or data[0] != 0x20:
            return b"", 0x6700 if len(data) not in (6, 8) else 0x6A80
        if len(data) == 6 and self.switches["long-form-only"]:
            return b"", 0x6700
        found = self.key_objects.get((self.folder, data[1]))
        path = self.folder + (int.from_bytes(data[2:4], "big"),)
        if found is None and self.card_key_slot(data[1]):
            return self.generate_card_key(data[1], path)
        if found is None or not (path in self.files or path in self.records):
            return b"", 0x6A88 if found is None else 0x6A82
        status = self.condition(found.ac, KEY_GENERATE)
        if status != 0x9000:
            return b"", status
        exponent_bits = int.from_bytes(data[6:8], "big") if len(data) == 8 else 0
        if exponent_bits > 32:
            return b"", 0x6A80
        exponent = (1 << (exponent_bits - 1)) + 1 if exponent_bits > 16 else 65537
        numbers = rsa.generate_private_key(public_exponent=exponent,
                                           key_size=found.bits()).private_numbers()
        n, e = numbers.public_numbers.n, numbers.public_numbers.e
        found.values.update({0x20: n, 0x21: numbers.d})
        if path in self.files:
            blob = n.to_bytes(found.bits() // 8, "big") + e.to_bytes(8, "big")
            size = len(self.files[path])
            if size < len(blob):
                return b"", 0x6A84
            self.files[path] = blob + bytes(size - len(blob))
        else:
            out = []
            for tag, value in ((0x10, n), (0x11, e)):
                raw = value.to_bytes((value.bit_length() + 7) // 8, "big")
                out.append(bytes([tag, len(raw) + 2, len(raw) + 1, 0]) + raw)
            self.records[path] = out
        self.dump_file(path)
        return b"", 0x9000

    # ---- Card keys made anew (CNS key 1 in the master file, DS keys 0x10+i in the DS key
    # folder) by GENERATE KEY PAIR: under the CNS PIN, or for a DS key the DS PIN; the public
    # key goes to the file named, replacing it: 1024 bits to a record file, 2048 to a binary one.
    def card_key_slot(self, kid):
        return (self.folder == () and kid == 1) or \
            (self.folder[-1:] == (0x8110,) and 0x10 <= kid < 0x20)

    def generate_card_key(self, kid, path):
        if path not in self.records and path not in self.files:
            return b"", 0x6A82
        pins = (0x10,) if kid == 1 else (0x1A, 0x10)
        if not any(self.pins[p].verified for p in pins):
            return b"", 0x6982
        name = "CNS0 generata" if kid == 1 else "DS%d generata" % (kid - 0x10)
        key = self.keys[(self.folder, kid)] = Key(1024 if path in self.records else 2048, name)
        self.add_public_file(path, key)
        self.dump_file(path)
        return b"", 0x9000

    # ---- End of card keys made anew ----

    def key_use(self, key, secure):
        if isinstance(key, KeyObject):
            status = self.condition(key.ac, KEY_USE)
            return status if status != 0x9000 else self.protection(key.sm, KEY_SM_USE_IN, secure)
        pin = self.pins[0x1A if 0x10 <= self.key[1] < 0x20 else 0x10]
        return 0x9000 if pin.verified else 0x6982

    # PSO DECIPHER (80 86) or COMPUTE DIGITAL SIGNATURE (9E 9A) on a file of the current folder:
    # the cipher text, or 9A with the length and the data to sign, in; the result written back.
    def perform_on_file(self, apdu, p1, p2, data, secure):
        if self.key is None:
            return b"", 0x6985
        key = self.keys[self.key]
        status = self.key_use(key, secure)
        if status != 0x9000:
            return b"", status
        path = self.folder + (int.from_bytes(data, "big"),)
        content = self.files.get(path)
        if content is None:
            return b"", 0x6A82
        if (p1, p2) == (0x80, 0x86):
            size = (key.numbers()[0].bit_length() + 7) // 8 if isinstance(key, KeyObject) \
                else key.private.key_size // 8
            result = key.raw(content[:size])
        elif (p1, p2) == (0x9E, 0x9A) and content[:1] == b"\x9a":
            long_form = content[1] == 0x81
            length = content[2] if long_form else content[1]
            start = 3 if long_form else 2
            result = key.sign(content[start:start + length])
            if self.o.pin_per_signature and not isinstance(key, KeyObject):
                self.pins[0x1A].verified = False
        else:
            return b"", 0x6A86
        if result is None or len(result) > len(content):
            return b"", 0x6A80
        self.files[path] = result + content[len(result):]
        self.dump_file(path)
        return b"", 0x9000

    # A command in clear whose answer alone is protected (CLA 0C, no data objects): a read.
    def secure_response(self, apdu):
        challenge, self.card_challenge = self.card_challenge, None
        answer_challenge, self.host_challenge = self.host_challenge, None
        if challenge is None or answer_challenge is None or apdu[1] not in (0xB0, 0xB2):
            return b"", 0x6982
        data, status = self.command(bytes([apdu[0] & 0xF0]) + apdu[1:], True)
        if status not in (0x9000, 0x6282) or not data:
            return b"", status
        return self.protect(bytes(apdu[:4]) + bytes(4), answer_challenge, data, status)


# ---- End of writing support -------------------------------------------------------------------


class CnsCard(CardWriting, ScriptedCard):
    def __init__(self, o):
        super().__init__(bytes.fromhex("3B8F8001804F0CA000000306030001000000006A"))
        self.o = o
        self.ds_key = bytes.fromhex(o.ds_key)
        self.pins = {0x10: Pin(o.pin1.encode()), 0x1A: Pin(o.pin2.encode()),
                     0x11: Pin(o.puk1.encode()), 0x1B: Pin(o.puk2.encode())}
        serial = bytes.fromhex(o.serial_hex) if o.serial_hex else o.serial.encode()
        self.files = {(0x1100, 0x1102): bytes.fromhex(o.pdata_hex)}
        self.folders = {(), (0x1100,)}
        if not o.no_serial:
            self.files[(0x1000, 0x1003)] = serial
            self.folders.add((0x1000,))
        if o.hpc:
            self.folders.add((0x1700,))
        if o.gdo_hex:
            self.files[(0x2F02,)] = bytes.fromhex(o.gdo_hex)
        if o.p11_info:
            self.folders.add((0x2FFF,))
            self.files[(0x2FFF, 0x0000)] = bytes.fromhex(o.p11_info)
        self.keys = {}
        self.records = {}
        if not o.no_cns:
            self.keys[((), 1)] = Key(o.cns_bits, "CNS0 di prova")
            cert = self.keys[((), 1)].certificate
            if o.cert_size:
                cert = bytes([0x30, 0x82]) + (o.cert_size - 4).to_bytes(2, "big")
                cert += bytes(o.cert_size - 4)
            if o.cert_header:
                head = bytes.fromhex(o.cert_header)
                cert = head + cert[len(head):]
            self.files[(0x1100, 0x1101)] = cert
            self.add_public_file((0x3F01,), self.keys[((), 1)])
            if o.cns_key_absent:
                del self.keys[((), 1)]
                self.records[(0x3F01,)] = [b"\x10\x82" + b"\xff" * 130, b"\x11\x05" + b"\xff" * 5]
        self.main = bytes.fromhex(o.ds_main)
        if o.ds_root != "none":
            root = () if o.ds_root.upper() == "3F00" else (int(o.ds_root, 16),)
            self.folders |= {root, root + (0x8110,)}
            self.files[root + (0x8100,)] = self.main
            n1024, n2048 = self.ds_slots()
            if n2048:
                self.files[root + (0x8110, 0x811F)] = bytes(256)
            for i in range(n1024 + n2048):
                # A slot's public-key file is there, empty, before a key is generated into it.
                if i < n1024:
                    self.records[root + (0x8110, 0x8010 + i)] = []
                else:
                    self.files[root + (0x8110, 0x8010 + i)] = bytes(264)
                if (self.main + bytes(32))[3 + 3 * i] == 1:
                    key = Key(1024 if i < n1024 else 2048, "DS%d di prova" % i)
                    self.keys[(root + (0x8110,), 0x10 + i)] = key
                    if (self.main + bytes(32))[4 + 3 * i] == 1:
                        self.add_public_file(root + (0x8110, 0x8010 + i), key)
                    if (self.main + bytes(32))[5 + 3 * i] == 1:
                        self.files[root + (0x9010 + i,)] = key.certificate
        self.init_writing()
        self.add_p11_store()
        self.reset_state()
        self.dump()

    def add_public_file(self, path, key):
        content = key.public_file()
        if isinstance(content, list):
            self.records[path] = content
        else:
            self.files[path] = content

    # Card state lost at each power cycle or reset.
    def reset_state(self):
        self.folder, self.file, self.key, self.key_templates = (), None, None, {}
        self.card_challenge = self.host_challenge = None
        self.pending = b""
        for pin in self.pins.values():
            pin.verified = False

    def powered(self, event):
        self.reset_state()

    def dump(self):
        if not self.o.dump:
            return
        d = self.o.dump
        if ((), 1) in self.keys:
            open(os.path.join(d, "cns0.der"), "wb").write(self.keys[((), 1)].certificate)
        for (folder, kid), key in self.keys.items():
            if kid >= 0x10:
                open(os.path.join(d, "ds%d.der" % (kid - 0x10)), "wb").write(key.certificate)
        open(os.path.join(d, "pdata.bin"), "wb").write(self.files[(0x1100, 0x1102)])
        self.write_counters()

    def write_counters(self):
        if self.o.dump:
            with open(os.path.join(self.o.dump, "counters.tmp"), "w") as f:
                f.write("pin1 %d pin2 %d\n" % (self.pins[0x10].tries, self.pins[0x1A].tries))
            os.replace(os.path.join(self.o.dump, "counters.tmp"),
                       os.path.join(self.o.dump, "counters"))

    # The DS slots of the main file: three of 1024 bits before version 2.0; from it, the third
    # byte's high nibble counts the 1024-bit slots, its low nibble the 2048-bit ones after them.
    def ds_slots(self):
        main = self.main + bytes(3)
        if main[0] < 0x20:
            return 3, 0
        return main[2] >> 4, main[2] & 0x0F

    def ds_secure(self):
        return bool(self.main[1] & 1)

    def answer(self, apdu):
        if self.o.pull_at and apdu.hex().startswith(self.o.pull_at.lower()):
            os._exit(0)
        if len(apdu) < 4:
            return sw(0x6700)
        if apdu[0] & 0x0C == 0x0C:
            data, status = self.secure(apdu)
        else:
            data, status = self.command(apdu, False)
        if data and status == 0x9000 and self.o.via_get_response and apdu[1] != 0xC0:
            self.pending = data
            return sw(0x6100 | (len(data) & 0xFF))
        return data + sw(status)

    def command(self, apdu, secure=False):
        if isinstance(apdu, list):
            return self.control_line(apdu)
        ins, p1, p2 = apdu[1], apdu[2], apdu[3]
        lc = apdu[4] if len(apdu) > 5 else 0
        data = apdu[5:5 + lc]
        writing = self.writing_handler(apdu)
        if writing is not None:
            return writing(apdu, p1, p2, data, secure)
        handler = {0xA4: self.select, 0xB0: self.read_binary, 0x84: self.get_challenge,
                   0x86: self.set_challenge, 0x22: self.manage_environment,
                   0x20: self.verify, 0x24: self.change, 0x2A: self.perform,
                   0xC0: self.get_response, 0xFD: self.identify,
                   0xB2: self.read_record, 0x2C: self.reset_retry_counter,
                   0xCA: self.get_data,
                   0x44: self.activate}.get(ins)
        if handler is None:
            return b"", 0x6D00
        return handler(apdu, p1, p2, data, secure)

    def identify(self, apdu, p1, p2, data, secure):
        if apdu[0] != 0xB0 or self.o.incard == "none":
            return b"", 0x6D00
        return b"", 0x9000

    def get_data(self, apdu, p1, p2, data, secure):
        if (p1, p2) == (0x01, 0x80) and self.o.incard == "full":
            return bytes(10), 0x9000
        return b"", 0x6D00

    def get_response(self, apdu, p1, p2, data, secure):
        out, self.pending = self.pending, b""
        if self.o.short_get_response:
            out = out[:-1]
        return out, 0x9000 if out else 0x6985

    def select(self, apdu, p1, p2, data, secure):
        ids = tuple(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data) - 1, 2))
        if ids[:1] == (0x3F00,):
            ids = ids[1:]
        if ids in self.folders:
            self.folder, self.file = ids, None
            return b"", 0x9000
        if ids in self.files or ids in self.records:
            self.folder, self.file = ids[:-1], ids
            if ids in self.records and len(apdu) > 5 + len(data):
                # Control information when asked: a record file read in plain (SM bytes FF FF).
                fcp = b"\x82\x01\x05\x83\x02" + ids[-1].to_bytes(2, "big") + b"\x87\x02\xff\xff"
                return bytes([0x62, len(fcp)]) + fcp, 0x9000
            if ids in self.p11_access and len(apdu) > 5 + len(data):
                return self.p11_fcp(ids), 0x9000
            return b"", 0x9000
        return b"", 0x6A82

    def read_record(self, apdu, p1, p2, data, secure):
        records = self.records.get(self.file)
        if records is None:
            return b"", 0x6981
        if p2 != 0x04 or not 1 <= p1 <= len(records):
            return b"", 0x6A83
        le = apdu[4] if len(apdu) == 5 else 0
        record = records[p1 - 1]
        return (record[:le] if le else record), 0x9000

    def read_binary(self, apdu, p1, p2, data, secure):
        if self.o.read_6c:
            return b"", 0x6C05
        if self.file is None or self.file not in self.files:
            return b"", 0x6986
        content = self.files[self.file]
        offset = (p1 << 8) | p2
        le = apdu[4] if len(apdu) == 5 else 0
        le = le or 256
        if offset >= len(content):
            return b"", 0x6B00
        if offset + le > len(content):
            return b"", 0x6C00 | (len(content) - offset)
        return content[offset:offset + le], 0x9000

    def get_challenge(self, apdu, p1, p2, data, secure):
        n = apdu[4] if len(apdu) == 5 else 8
        if self.o.short_challenge:
            n -= 1
        self.card_challenge = os.urandom(n)
        return self.card_challenge, 0x9000

    def set_challenge(self, apdu, p1, p2, data, secure):
        if apdu[0] != 0x80 or len(data) != 8:
            return b"", 0x6A80
        self.host_challenge = data
        return b"", 0x9000

    def manage_environment(self, apdu, p1, p2, data, secure):
        if p1 == 0xF3:
            return b"", 0x9000
        if p1 == 0xF1 and len(data) == 3 and data[:2] == b"\x83\x01":
            if (self.folder, data[2]) not in self.keys:
                return b"", 0x6A88
            self.key = self.key_templates[p2] = (self.folder, data[2])
            return b"", 0x9000
        return b"", 0x6A86

    def pin_of(self, p2, secure):
        pin = self.pins.get(p2 & 0x7F)
        if pin is None:
            return None, 0x6A88
        if p2 & 0x7F == 0x1A and self.ds_secure() and not secure:
            return None, 0x6982
        return pin, 0x9000

    def verify(self, apdu, p1, p2, data, secure):
        pin, status = self.pin_of(p2, secure)
        if pin is None:
            return b"", status
        if getattr(pin, "inactive", False):
            return b"", 0x6984
        if not data:
            # A VERIFY without data (with or without a zero length byte) asks for the state.
            if pin.tries == 0:
                return b"", 0x6983
            return b"", 0x9000 if pin.verified else 0x63C0 | pin.tries
        status = pin.check(data)
        self.write_counters()
        return b"", status

    def change(self, apdu, p1, p2, data, secure):
        pin, status = self.pin_of(p2, secure)
        if pin is None or len(data) != 16:
            return b"", status if pin is None else 0x6700
        status = pin.check(data[:8])
        if status == 0x9000:
            pin.value = data[8:].rstrip(b"\xff")
        self.write_counters()
        return b"", status

    # RESET RETRY COUNTER with the new PIN only (P1 01... 02): allowed once the PUK verified.
    def reset_retry_counter(self, apdu, p1, p2, data, secure):
        pin, status = self.pin_of(p2, secure)
        if pin is None:
            return b"", status
        puk = self.pins.get((p2 & 0x7F) + 1)
        if p1 == 0 and len(data) == 16:
            if puk is None or puk.check(data[:8]) != 0x9000:
                return b"", 0x6982
            data = data[8:]
        elif puk is None or not puk.verified:
            return b"", 0x6982
        pin.value, pin.tries = data.rstrip(b"\xff"), 3
        self.write_counters()
        return b"", 0x9000

    # --- Private-key operations: PSO DECIPHER and PSO COMPUTE DIGITAL SIGNATURE ---------------
    # Each takes the key MSE SET chose for its template: decipherment B8, signing B6. The DS
    # keys (0x10 + slot) sign under the DS PIN, through secure messaging when the DS main file
    # says so; with --pin-per-signature a verification of the DS PIN serves one signature.
    # Every other key deciphers under the CNS PIN.

    def perform(self, apdu, p1, p2, data, secure):
        operation = {(0x80, 0x86): 0xB8, (0x9E, 0x9A): 0xB6}.get((p1, p2))
        chosen = self.key_templates.get(operation)
        if operation is None or chosen is None:
            return b"", 0x6985 if operation else 0x6A86
        key = self.keys[chosen]
        ds = 0x10 <= chosen[1] < 0x20
        pin = self.pins[0x1A if ds else 0x10]
        if not pin.verified:
            return b"", 0x6982
        if operation == 0xB8 and not ds:
            return self.decipher(key, data)
        if operation == 0xB6 and ds:
            return self.compute_signature(key, pin, data, secure)
        return b"", 0x6A86

    # The modulus of a key made with the card or of one loaded or generated by writing commands
    # (0 while such a key is incomplete).
    @staticmethod
    def modulus_of(key):
        if isinstance(key, KeyObject):
            found = key.numbers()
            return found[0] if found else 0
        return key.private.public_key().public_numbers().n

    def decipher(self, key, data):
        n = self.modulus_of(key)
        size = (n.bit_length() + 7) // 8
        if len(data) != size + 1 or data[0] != 0:
            return b"", 0x6700
        if int.from_bytes(data[1:], "big") >= n:
            return b"", 0x6A80
        return key.raw(data[1:]), 0x9000

    def compute_signature(self, key, pin, data, secure):
        if self.ds_secure() and not secure:
            return b"", 0x6982
        if self.o.pin_per_signature:
            pin.verified = False
        if len(data) > (self.modulus_of(key).bit_length() + 7) // 8 - 11:
            return b"", 0x6700
        return key.sign(data), 0x9000

    # --- end of the private-key operations ---------------------------------------------------

    # The protected form of a command: challenge-bound MAC checked, data deciphered, the plain
    # command run, its answer protected with the host's challenge.
    def secure(self, apdu):
        if len(apdu) <= 5:
            return self.secure_response(apdu)
        lc = apdu[4]
        objects = tlvs(apdu[5:5 + lc])
        challenge, self.card_challenge = self.card_challenge, None
        answer_challenge, self.host_challenge = self.host_challenge, None
        if challenge is None or answer_challenge is None or 0x8E not in objects:
            return b"", 0x6982
        header = bytes([apdu[0], apdu[1], apdu[2], apdu[3], 0, 0, 0, 0])
        payload = objects.get(0x87, b"")
        if mac3(self.ds_key, challenge + header + payload + bytes(-len(payload) % 8)) != \
                objects[0x8E][2:]:
            return b"", 0x6988
        plain = unpad(tdes(self.ds_key, payload[3:], True)) if payload else b""
        inner = bytes([apdu[0] & 0xF0, apdu[1], apdu[2], apdu[3], len(plain)]) + plain
        data, status = self.command(inner, True)
        if status != 0x9000 or not data:
            return b"", status
        if len(data) > SM_CHUNK:
            return b"", 0x6700
        return self.protect(header, answer_challenge, data, status)

    # An answer protected with the host's challenge (or spoilt as --sm-hostile asks).
    def protect(self, header, answer_challenge, data, status):
        hostile = self.o.sm_hostile
        if hostile == "plain":
            return data, status
        if hostile == "do81":
            return bytes([0x81, len(data)]) + data, status
        if hostile == "status":
            return b"", status
        enciphered = b"\x01" + tdes(self.ds_key, pad(data))
        do87 = bytes([0x87, len(enciphered)]) + enciphered
        mac = mac3(self.ds_key, answer_challenge + header + do87 + bytes(-len(do87) % 8))
        if hostile == "badmac":
            mac = bytes([mac[0] ^ 1]) + mac[1:]
        return do87 + b"\x8e\x08" + mac, status


def make_card(arguments):
    p = argparse.ArgumentParser(prog="cns_card.py")
    p.add_argument("--serial", default="1234567890123456")
    p.add_argument("--serial-hex")
    p.add_argument("--pin1", default="12345678")
    p.add_argument("--pin2", default="87654321")
    p.add_argument("--puk1", default="11223344")
    p.add_argument("--puk2", default="55667788")
    p.add_argument("--ds-root", default="1400")
    p.add_argument("--ds-main", default="1103" + "00" + "010101" * 3 + "00" * 20)
    p.add_argument("--no-cns", action="store_true")
    p.add_argument("--cns-bits", type=int, default=1024)
    p.add_argument("--pdata-hex", default=("5044415441" + "2a" * 295))
    p.add_argument("--cert-header")
    p.add_argument("--cert-size", type=int)
    p.add_argument("--short-get-response", action="store_true")
    p.add_argument("--ds-key", default=DEFAULT_DS_KEY)
    p.add_argument("--dump")
    p.add_argument("--read-6c", action="store_true")
    p.add_argument("--via-get-response", action="store_true")
    p.add_argument("--short-challenge", action="store_true")
    p.add_argument("--sm-hostile", choices=["plain", "do81", "badmac", "status"])
    p.add_argument("--pull-at")
    p.add_argument("--no-serial", action="store_true")
    p.add_argument("--hpc", action="store_true")
    p.add_argument("--gdo-hex")
    p.add_argument("--p11-info")
    p.add_argument("--incard", choices=["none", "b0fd", "full"], default="none")
    p.add_argument("--sm-reads", action="store_true")
    p.add_argument("--pin-per-signature", action="store_true")
    p.add_argument("--cns-key-absent", action="store_true")
    add_store_arguments(p)
    add_room_arguments(p)
    add_stall_arguments(p)
    add_usage_arguments(p)
    card = with_certificate_room(with_test_switches(CnsCard(p.parse_args(arguments))))
    return with_delayed_failures(with_stall(with_ds_non_repudiation(card)))


# --cert-room N gives the CNS certificate file N bytes (zeros after the certificate), as cards
# that take a new certificate of another length have.
def add_room_arguments(p):
    p.add_argument("--cert-room", type=int)


def with_certificate_room(card):
    path = (0x1100, 0x1101)
    room = card.o.cert_room
    if room and path in card.files and len(card.files[path]) < room:
        card.files[path] += bytes(room - len(card.files[path]))
    return card


# ---- The Full-P11 object store (folder 2FFF) and switches for tests -----------------------------
#
# --p11-object KIND:SLOT[:OPTION...] puts an object into object slot SLOT (0-63) of the store, KIND
# cert, priv, pub or data. Each of its attributes is a file 8000 + SLOT*100 + TYPE*10 + ATTRIBUTE
# (types: public key 0, private key 1, certificate 2, data 4; attributes: main 0, label 1, id 2,
# subject 3, issuer 4, serial number 5, modulus 6, public exponent 7, value 8, application 9,
# object id 10) holding 00, the value's length and its CRC-16 (both big-endian), then the value;
# an empty attribute has no file. The main file (32 bytes): flag word (little-endian), start and
# end date, key size (big-endian, bytes 19-20), 03 for a private key, 2F FF and the key slot
# (private key), the value file (public key) or the main file (certificate) at bytes 24-25; a data
# object's has its flag word alone. A public key's value file has the form of the CNS public-key
# file (a binary one above 1024 bits). OPTIONs: id=TEXT (objects of one id share one RSA key,
# default "P11"), bits=N (its size), main=N (another size in the main file), kid=N (the private
# key's key slot, default 1), private (the PRIVATE flag; for data also a read condition in the
# value file's control information), no-subject (no subject file), ec (a certificate: an EC
# P-256 one with the names and serial number of the RSA key's, see ec_certificate). Without --p11-info the store's
# information file marks the slots and key slots in use. With --dump: p11-<id>.der, the
# certificate of each id's key.
#
# --pull-after N drops the link instead of answering command N+1; --time-log FILE gets the model's
# own time for each command, in microseconds, one line each. --ds-pin-inactive: PIN 2 answers 6984
# (reference data not usable) until ACTIVATE (00 44 00 00 02 00 1A) once the DS PUK is verified.

P11_TYPES = {"pub": 0, "priv": 1, "cert": 2, "data": 4}
P11_FLAGS = {"pub": 0x0061, "priv": 0x0039, "cert": 0x0005, "data": 0x0001}
P11_DATES = b"20250101" + b"20341231"


def add_store_arguments(p):
    p.add_argument("--p11-object", action="append", default=[])
    p.add_argument("--pull-after", type=int)
    p.add_argument("--time-log")
    p.add_argument("--ds-pin-inactive", action="store_true")


def p11_fid(slot, kind, attribute):
    return 0x8000 + slot * 0x100 + P11_TYPES[kind] * 0x10 + attribute


def p11_attribute_file(value):
    crc = binascii.crc_hqx(value, 0xFFFF)
    return b"\x00" + len(value).to_bytes(2, "big") + crc.to_bytes(2, "big") + value


def p11_spec(text):
    kind, slot, *words = text.split(":")
    options = {"id": "P11", "kid": "1"}
    for word in words:
        name, _, value = word.partition("=")
        options[name] = value or True
    return kind, int(slot), options


def p11_main(kind, slot, options, key):
    flags = P11_FLAGS[kind] | (0x0002 if options.get("private") else 0)
    head = flags.to_bytes(2, "little")
    if kind == "data":
        return head + bytes(30)
    link = {"priv": int(options["kid"]), "pub": p11_fid(slot, kind, 8),
            "cert": p11_fid(slot, kind, 0)}[kind]
    if kind == "cert":
        body = bytes(18)
    else:
        body = P11_DATES + int(options.get("main", key.private.key_size)).to_bytes(2, "big")
    return head + body + bytes([3 if kind == "priv" else 0]) + b"\x2f\xff" + \
        link.to_bytes(2, "big") + bytes(7)


def p11_attributes(kind, slot, options, key):
    certificate = x509.load_der_x509_certificate(key.certificate)
    numbers = key.private.public_key().public_numbers()
    label = ("Full-P11 %s %d" % (kind, slot)).encode()
    values = {1: label, 2: options["id"].encode()}
    if kind != "data" and not options.get("no-subject"):
        values[3] = certificate.subject.public_bytes()
    if kind == "cert":
        values[4] = certificate.issuer.public_bytes()
        values[5] = b"\x02\x01" + bytes([certificate.serial_number])
    elif kind == "priv":
        values[6] = numbers.n.to_bytes((numbers.n.bit_length() + 7) // 8, "big")
        values[7] = numbers.e.to_bytes((numbers.e.bit_length() + 7) // 8, "big")
    elif kind == "data":
        values[8] = ("Full-P11 data of slot %d" % slot).encode()
        values[9] = b"nexa tests"
        values[10] = bytes.fromhex("06032a0304")
    return values


def ec_certificate(key):
    """An EC (P-256) certificate carrying the subject, issuer and serial number of the key's own
    certificate, valid as long: a card's certificate whose key is not RSA."""
    plain = x509.load_der_x509_certificate(key.certificate)
    private = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime(2025, 1, 1)
    return (x509.CertificateBuilder().subject_name(plain.subject).issuer_name(plain.issuer)
            .public_key(private.public_key()).serial_number(plain.serial_number)
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(3650))
            .sign(private, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def add_p11_store(self):
    self.p11_access = {}
    keys, used, key_slots = {}, 0, 0
    for kind, slot, options in map(p11_spec, self.o.p11_object):
        self.folders.add((0x2FFF,))
        name = options["id"]
        if name not in keys:
            keys[name] = Key(int(options.get("bits", 1024)), "P11 %s di prova" % name)
        key = keys[name]
        used |= 1 << slot
        path = lambda attribute: (0x2FFF, p11_fid(slot, kind, attribute))  # noqa: E731
        self.files[path(0)] = p11_main(kind, slot, options, key)
        for attribute, value in p11_attributes(kind, slot, options, key).items():
            self.files[path(attribute)] = p11_attribute_file(value)
            self.p11_access[path(attribute)] = b"\x00\x00\x00"
        if kind == "cert":
            value = ec_certificate(key) if options.get("ec") else key.certificate
            self.files[path(8)] = p11_attribute_file(value)
        elif kind == "pub":
            self.add_public_file(path(8), key)
        elif kind == "priv":
            self.keys[((0x2FFF,), int(options["kid"]))] = key
            key_slots |= 1 << int(options["kid"])
        if kind == "data" and options.get("private"):
            self.p11_access[path(8)] = b"\x01\x00\x00"
    if self.o.p11_object and not self.o.p11_info:
        info = bytearray(64)
        info[2:6] = (used & 0xFFFFFFFF).to_bytes(4, "little")
        info[6:8] = (key_slots & 0xFFFF).to_bytes(2, "little")
        info[11:14] = ((used >> 32) & 0xFFFFFF).to_bytes(3, "little")
        info[63] = used >> 56
        self.files[(0x2FFF, 0x0000)] = bytes(info)
    if self.o.dump:
        for name, key in keys.items():
            open(os.path.join(self.o.dump, "p11-%s.der" % name), "wb").write(key.certificate)


def p11_fcp(self, ids):
    fcp = b"\x82\x01\x01\x83\x02" + ids[-1].to_bytes(2, "big") + b"\x86\x03" + \
        self.p11_access[ids]
    return bytes([0x62, len(fcp)]) + fcp


def activate(self, apdu, p1, p2, data, secure):
    pin = self.pins.get(int.from_bytes(data, "big")) if len(data) == 2 else None
    if pin is None:
        return b"", 0x6A88
    if not self.pins[0x1B].verified:
        return b"", 0x6982
    pin.inactive = False
    return b"", 0x9000


CnsCard.add_p11_store = add_p11_store
CnsCard.p11_fcp = p11_fcp
CnsCard.activate = activate


def with_test_switches(card):
    o = card.o
    card.pins[0x1A].inactive = o.ds_pin_inactive
    if o.pull_after is None and not o.time_log:
        return card
    plain, count = card.answer, [0]

    def answer(apdu):
        count[0] += 1
        if o.pull_after is not None and count[0] > o.pull_after:
            os._exit(0)
        start = time.perf_counter()
        out = plain(apdu)
        if o.time_log:
            with open(o.time_log, "a") as f:
                f.write("%d\n" % round((time.perf_counter() - start) * 1e6))
        return out

    card.answer = answer
    return card


# --stall-at HEX-PREFIX holds back the answer to the first command starting so for --stall-ms
# milliseconds (default 1500), time for the test to take the card out in the middle of an
# operation; the answer goes out, the card is gone for the command after it, its files kept.
def add_stall_arguments(p):
    p.add_argument("--stall-at")
    p.add_argument("--stall-ms", type=int, default=1500)


def with_stall(card):
    o = card.o
    if not o.stall_at:
        return card
    plain, pending = card.answer, [o.stall_at.lower()]

    def answer(apdu):
        if pending and apdu.hex().startswith(pending[0]):
            pending.clear()
            time.sleep(o.stall_ms / 1000)
        return plain(apdu)

    card.answer = answer
    return card


# Control line "fail-after N INS SW": N more commands with that INS (protected ones too) go through
# as usual, the one after them answers SW; a step further into an exchange than "fail" reaches.
def with_delayed_failures(card):
    plain_control, plain_handler, later = card.control_line, card.writing_handler, {}

    def control_line(words):
        if words[0] == "fail-after" and len(words) == 4:
            later[int(words[2], 16)] = [int(words[1]), int(words[3], 16)]
            return True
        return plain_control(words)

    def writing_handler(apdu):
        entry = later.get(apdu[1])
        if entry is not None and entry[0] == 0:
            del later[apdu[1]]
            return lambda *args: (b"", entry[1])
        if entry is not None:
            entry[0] -= 1
        return plain_handler(apdu)

    card.control_line, card.writing_handler = control_line, writing_handler
    return card


# --ds-non-repudiation gives the DS certificates the key usage of a qualified signature
# (nonRepudiation and digitalSignature, critical), as issued cards carry it: signing programs
# choose their key by it. Keys, names, serial numbers and validity (as Key gives it) stay.
def add_usage_arguments(p):
    p.add_argument("--ds-non-repudiation", action="store_true")


KEY_VALIDITY = (datetime.datetime(2025, 1, 1),
                datetime.datetime(2025, 1, 1) + datetime.timedelta(3650))


def with_ds_non_repudiation(card):
    if not card.o.ds_non_repudiation:
        return card
    usage = x509.KeyUsage(digital_signature=True, content_commitment=True, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=False,
                          crl_sign=False, encipher_only=False, decipher_only=False)
    for (folder, kid), key in card.keys.items():
        if not folder or folder[-1] != 0x8110:
            continue
        plain = x509.load_der_x509_certificate(key.certificate)
        key.certificate = (
            x509.CertificateBuilder().subject_name(plain.subject).issuer_name(plain.issuer)
            .public_key(key.private.public_key()).serial_number(plain.serial_number)
            .not_valid_before(KEY_VALIDITY[0]).not_valid_after(KEY_VALIDITY[1])
            .add_extension(usage, critical=True).sign(key.private, hashes.SHA256())
            .public_bytes(serialization.Encoding.DER))
        path = folder[:-1] + (0x9010 + kid - 0x10,)
        if path in card.files:
            card.files[path] = key.certificate
    card.dump()
    return card
