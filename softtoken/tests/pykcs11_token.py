"""The built-in token as PyKCS11 sees it, judged by openssl and softhsm2.

usage: pykcs11_token.py MODULE GROUP [SOFTHSM2_MODULE]
       pykcs11_token.py MODULE step_NAME ARGUMENTS...   (one step of a disk group, in its own process)

Each group prints one line per failed check and "all checks passed" at the end when none failed.
Keys and certificates are made by openssl in a temporary folder.
"""

import ctypes
import hashlib
import hmac
import os
import stat
import struct
import subprocess
import sys
import tempfile

import PyKCS11
from PyKCS11 import *  # noqa: F401,F403 - the CK constants

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def rv_of(call, *args):
    """The CK_RV a PyKCS11 call ends with (0 for success)."""
    try:
        call(*args)
        return CKR_OK
    except PyKCS11.PyKCS11Error as e:
        return e.value


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, stdout=subprocess.PIPE, check=True).stdout


def legacy_enc(cipher, key, iv, data, decrypt=False):
    args = ["enc", "-provider", "legacy", "-provider", "default", "-" + cipher, "-nopad", "-K", key.hex()]
    if iv is not None:
        args += ["-iv", iv.hex()]
    if decrypt:
        args.append("-d")
    return openssl(*args, data=data)


class RsaKey:
    """An openssl RSA key: its PEM file and its eight integers."""

    def __init__(self, folder, bits, exponent=65537):
        self.pem = os.path.join(folder, "rsa%d_%d.pem" % (bits, exponent))
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits,
                "-pkeyopt", "rsa_keygen_pubexp:%d" % exponent, "-out", self.pem)
        self.pub = self.pem + ".pub"
        openssl("pkey", "-in", self.pem, "-pubout", "-out", self.pub)
        from asn1crypto import keys
        rsa = keys.RSAPrivateKey.load(openssl("rsa", "-in", self.pem, "-outform", "DER", "-traditional"))
        self.n = rsa["modulus"].native
        self.e = rsa["public_exponent"].native
        self.parts = [rsa[name].native for name in ("modulus", "public_exponent", "private_exponent", "prime1",
                                                    "prime2", "exponent1", "exponent2", "coefficient")]
        self.k = (self.n.bit_length() + 7) // 8

    @staticmethod
    def be(value):
        return list(value.to_bytes((value.bit_length() + 7) // 8 or 1, "big"))

    def public_template(self, extra=()):
        return [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_MODULUS, self.be(self.n)),
                (CKA_PUBLIC_EXPONENT, self.be(self.e)), (CKA_VERIFY, True), (CKA_ENCRYPT, True),
                (CKA_VERIFY_RECOVER, True), *extra]

    def private_template(self, extra=()):
        types = (CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                 CKA_EXPONENT_2, CKA_COEFFICIENT)
        return [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_SIGN, True), (CKA_DECRYPT, True),
                *[(t, self.be(v)) for t, v in zip(types, self.parts)], *extra]

    def sign_raw(self, block):
        """block^d mod n as k bytes: the signature of any block."""
        d = self.parts[2]
        return pow(int.from_bytes(block, "big"), d, self.n).to_bytes(self.k, "big")


def attribute_rv(session, obj, attribute):
    """The CK_RV of reading one attribute (PyKCS11's own reader hides a sensitive one as None)."""
    template = PyKCS11.LowLevel.ckattrlist(1)
    template[0].SetType(attribute)
    return session.lib.C_GetAttributeValue(session.session, obj, template)


def copy_object(module, session, obj, label):
    """C_CopyObject, which PyKCS11 lacks, through the module's own function list."""
    library = ctypes.CDLL(module)
    functions = ctypes.POINTER(ctypes.c_void_p)()
    library.C_GetFunctionList(ctypes.byref(functions))
    # The version takes the first word; C_CopyObject is the 22nd function.
    copy = ctypes.CFUNCTYPE(ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong,
                            ctypes.POINTER(ctypes.c_ulong))(functions[1 + 21])

    class Attribute(ctypes.Structure):
        _fields_ = [("type", ctypes.c_ulong), ("value", ctypes.c_char_p), ("length", ctypes.c_ulong)]

    template = Attribute(CKA_LABEL, label, len(label))
    new = ctypes.c_ulong(0)
    rv = copy(session.session.value(), obj.value(), ctypes.byref(template), 1, ctypes.byref(new))
    result = PyKCS11.LowLevel.CK_OBJECT_HANDLE()
    result.assign(new.value)
    return rv, result


def ids(handles):
    return [h.value() for h in handles]


def open_token(module):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    return lib


def handle(value):
    h = PyKCS11.LowLevel.CK_SESSION_HANDLE()
    h.assign(value)
    return h


def group_sessions(lib, folder):
    sessions = [lib.openSession(0) for _ in range(4)]
    check([s.session.value() for s in sessions] == [1, 2, 3, 4], "handles 1 to 4")
    check(rv_of(lib.openSession, 0) == CKR_SESSION_COUNT, "a fifth session")
    sessions[0].closeSession()
    rw = lib.openSession(0, CKF_RW_SESSION)
    check(rw.session.value() == 1, "the freed handle comes back")
    check(rw.getSessionInfo().state == CKS_RW_USER_FUNCTIONS, "slot 0 sessions are user sessions")
    check(sessions[1].getSessionInfo().state == CKS_RO_USER_FUNCTIONS, "read-only user session")
    sessions[1].closeSession()
    check(rv_of(lib.openSession, 0, CKF_RW_SESSION) == CKR_SESSION_COUNT, "a second read/write session")
    check(lib.lib.C_CloseSession(handle(0)) == CKR_SESSION_CLOSED, "handle 0")
    check(lib.lib.C_CloseSession(handle(5)) == CKR_SESSION_HANDLE_INVALID, "handle 5")
    check(rv_of(rw.login, "12345") == CKR_USER_ALREADY_LOGGED_IN, "user login on slot 0")
    check(rv_of(rw.login, "12345", CKU_SO) == CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "officer login on slot 0")
    check(len(rw.generateRandom(64)) == 64, "random bytes")


def group_disk_slots(lib, folder):
    check(lib.getSlotList() == [0, 1, 2, 3, 4], "five slots")
    for slot in range(1, 5):
        check(rv_of(lib.getTokenInfo, slot) == CKR_TOKEN_NOT_PRESENT, "token info of slot %d" % slot)
        check(rv_of(lib.openSession, slot) == CKR_TOKEN_NOT_PRESENT, "session on slot %d" % slot)
    check(lib.getTokenInfo(0).label == "Not Persistent Token".ljust(32), "slot 0 still serves")


def group_objects(lib, folder, module):
    s = lib.openSession(0, CKF_RW_SESSION)
    rsa = RsaKey(folder, 1024)
    cert_pem = os.path.join(folder, "cert.pem")
    openssl("req", "-x509", "-key", rsa.pem, "-subj", "/CN=Token Test/O=Nexa", "-days", "1", "-out", cert_pem)
    cert = openssl("x509", "-in", cert_pem, "-outform", "DER")
    from asn1crypto import x509
    parsed = x509.Certificate.load(cert)
    subject, issuer = parsed.subject.dump(), parsed.issuer.dump()
    serial = parsed["tbs_certificate"]["serial_number"].dump()

    data = s.createObject([(CKA_CLASS, CKO_DATA), (CKA_LABEL, "data"), (CKA_APPLICATION, "app"),
                           (CKA_VALUE, b"payload")])
    check(data.value() == 1, "the first object is handle 1")
    certificate = s.createObject([(CKA_CLASS, CKO_CERTIFICATE), (CKA_CERTIFICATE_TYPE, CKC_X_509),
                                  (CKA_SUBJECT, subject), (CKA_VALUE, cert), (CKA_ISSUER, issuer),
                                  (CKA_SERIAL_NUMBER, serial), (CKA_LABEL, "cert"), (CKA_ID, b"\x01")])
    public = s.createObject(rsa.public_template([(CKA_LABEL, "rsa"), (CKA_ID, b"\x01")]))
    private = s.createObject(rsa.private_template([(CKA_LABEL, "rsa"), (CKA_ID, b"\x01")]))
    keys = {}
    for name, key_type, length in (("des", CKK_DES, 8), ("des2", CKK_DES2, 16), ("des3", CKK_DES3, 24),
                                   ("generic", CKK_GENERIC_SECRET, 32)):
        value = bytes(range(1, length + 1))
        keys[name] = (s.createObject([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, key_type), (CKA_VALUE, value),
                                      (CKA_LABEL, name), (CKA_SENSITIVE, False), (CKA_EXTRACTABLE, True)]), value)

    got = s.getAttributeValue(certificate, [CKA_VALUE, CKA_SUBJECT, CKA_SERIAL_NUMBER], True)
    check(bytes(got[0]) == cert and bytes(got[1]) == subject and bytes(got[2]) == serial, "certificate read back")
    back = openssl("x509", "-inform", "DER", "-noout", "-subject", data=bytes(got[0])).decode()
    check("CN = Token Test" in back, "openssl reads the stored certificate: " + back)
    modulus = s.getAttributeValue(private, [CKA_MODULUS, CKA_PUBLIC_EXPONENT], True)
    check(int.from_bytes(bytes(modulus[0]), "big") == rsa.n, "a private key's modulus is readable")
    for secret in (CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_COEFFICIENT):
        check(attribute_rv(s, private, secret) == CKR_ATTRIBUTE_SENSITIVE,
              "private part %#x is sensitive" % secret)
    for name, (key, value) in keys.items():
        check(bytes(s.getAttributeValue(key, [CKA_VALUE], True)[0]) == value, name + " value readable")
    s.setAttributeValue(keys["des"][0], [(CKA_SENSITIVE, True)])
    check(attribute_rv(s, keys["des"][0], CKA_VALUE) == CKR_ATTRIBUTE_SENSITIVE,
          "a sensitive value is not given out")
    check(rv_of(s.setAttributeValue, keys["des"][0], [(CKA_SENSITIVE, False)]) == CKR_ATTRIBUTE_READ_ONLY,
          "sensitivity cannot be taken back")
    check(s.getAttributeValue(keys["generic"][0], [CKA_VALUE_LEN])[0] == 32, "generic key length")

    check(ids(s.findObjects([(CKA_LABEL, "rsa")])) == ids([public, private]), "found by label")
    check(ids(s.findObjects([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_DES3)])) == ids([keys["des3"][0]]), "found by type")
    check(ids(s.findObjects([(CKA_ID, b"\x01"), (CKA_CLASS, CKO_CERTIFICATE)])) == ids([certificate]), "certificate by id")

    rv, copy = copy_object(module, s, data, b"copied")
    check(rv == CKR_OK, "copy of a data object")
    copied = s.getAttributeValue(copy, [CKA_LABEL, CKA_VALUE, CKA_APPLICATION], True)
    check(bytes(copied[0]) == b"copied" and bytes(copied[1]) == b"payload" and bytes(copied[2]) == b"app",
          "the copy keeps what it does not change")
    s.setAttributeValue(data, [(CKA_LABEL, "renamed")])
    check(ids(s.findObjects([(CKA_LABEL, "renamed")])) == ids([data]), "set and found again")
    s.destroyObject(copy)
    check(ids(s.findObjects([(CKA_LABEL, "copied")])) == ids([]), "destroyed")

    check(rv_of(s.createObject, [(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True)]) == CKR_TOKEN_NOT_PRESENT,
          "token objects on the memory token")
    while len(s.findObjects()) < 39:
        s.createObject([(CKA_CLASS, CKO_DATA)])
    check(rv_of(s.createObject, [(CKA_CLASS, CKO_DATA)]) == CKR_DEVICE_MEMORY, "a 40th object")


def group_digests(lib, folder):
    s = lib.openSession(0)
    for mechanism, name in ((CKM_MD5, "md5"), (CKM_SHA_1, "sha1"), (CKM_RIPEMD160, "ripemd160"),
                            (CKM_SHA256, "sha256"), (CKM_SHA384, "sha384"), (CKM_SHA512, "sha512")):
        # PyKCS11 refuses empty input itself; pkcs11-tool hashes the empty file.
        for length in (1, 55, 56, 64, 111, 112, 128, 129, 1000):
            data = bytes((i * 31) & 0xFF for i in range(length))
            expected = openssl("dgst", "-" + name, "-binary", data=data)
            got = bytes(s.digest(data, PyKCS11.Mechanism(mechanism, None)))
            check(got == expected, "%s of %d bytes" % (name, length))
            stream = s.digestSession(PyKCS11.Mechanism(mechanism, None))
            for at in range(0, length, 37):
                stream.update(data[at:at + 37])
            check(bytes(stream.final()) == expected, "%s of %d bytes in parts" % (name, length))


def group_ciphers(lib, folder):
    s = lib.openSession(0)
    plain = bytes((i * 13 + 7) & 0xFF for i in range(48))
    iv = bytes.fromhex("0102030405060708")
    for key_type, value, openssl_name in ((CKK_DES, bytes.fromhex("133457799bbcdff1"), "des"),
                                          (CKK_DES2, bytes.fromhex("0123456789abcdeffedcba9876543210"), "des-ede"),
                                          (CKK_DES3, bytes.fromhex("0123456789abcdef23456789abcdef01456789abcdef0123"),
                                           "des-ede3")):
        key = s.createObject([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, key_type), (CKA_VALUE, value),
                              (CKA_ENCRYPT, True), (CKA_DECRYPT, True)])
        single = key_type == CKK_DES
        for mode in ("ecb", "cbc", "cbc_pad"):
            mechanism = {("ecb", True): CKM_DES_ECB, ("cbc", True): CKM_DES_CBC, ("cbc_pad", True): CKM_DES_CBC_PAD,
                         ("ecb", False): CKM_DES3_ECB, ("cbc", False): CKM_DES3_CBC,
                         ("cbc_pad", False): CKM_DES3_CBC_PAD}[(mode, single)]
            m = PyKCS11.Mechanism(mechanism, None if mode == "ecb" else iv)
            # PyKCS11 refuses empty input itself; the token's own tests encrypt it.
            for length in (1, 8, 13, 48) if mode == "cbc_pad" else (8, 48):
                data = plain[:length]
                padded = data + bytes([8 - length % 8]) * (8 - length % 8) if mode == "cbc_pad" else data
                # openssl's names: des-ecb, des-cbc; des-ede, des-ede-cbc; des-ede3, des-ede3-cbc.
                name = openssl_name + ("-cbc" if mode != "ecb" else "-ecb" if single else "")
                expected = legacy_enc(name, value, None if mode == "ecb" else iv, padded)
                got = bytes(s.encrypt(key, data, m))
                check(got == expected, "%s %s over %d bytes" % (openssl_name, mode, length))
                check(bytes(s.decrypt(key, got, m)) == data, "%s %s decrypted" % (openssl_name, mode))
            if mode != "cbc_pad":
                # Parts give what one call gives.
                rv = s.lib.C_EncryptInit(s.session, m.to_native(), key)
                out = b""
                for at in (0, 8, 24):
                    length = {0: 8, 8: 16, 24: 24}[at]
                    part = PyKCS11.ckbytelist([0] * length)
                    rv |= s.lib.C_EncryptUpdate(s.session, PyKCS11.ckbytelist(plain[at:at + length]), part)
                    out += bytes(part)
                last = PyKCS11.ckbytelist()
                rv |= s.lib.C_EncryptFinal(s.session, last)
                check(rv == CKR_OK and out == bytes(s.encrypt(key, plain, m)),
                      "%s %s in parts" % (openssl_name, mode))

    rsa = RsaKey(folder, 2048)
    public = s.createObject(rsa.public_template())
    private = s.createObject(rsa.private_template())
    message = b"a session key of some sort"
    m = PyKCS11.Mechanism(CKM_RSA_PKCS, None)
    ciphertext = bytes(s.encrypt(public, message, m))
    path = os.path.join(folder, "c.bin")
    with open(path, "wb") as f:
        f.write(ciphertext)
    check(openssl("pkeyutl", "-decrypt", "-inkey", rsa.pem, "-in", path) == message, "openssl decrypts ours")
    theirs = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", rsa.pub, data=message)
    check(bytes(s.decrypt(private, theirs, m)) == message, "we decrypt openssl's")


def group_signing(lib, folder, softhsm):
    s = lib.openSession(0)
    rsa = RsaKey(folder, 2048)
    public = s.createObject(rsa.public_template())
    private = s.createObject(rsa.private_template())
    message = bytes(range(256)) * 5
    msg_path = os.path.join(folder, "m.bin")
    with open(msg_path, "wb") as f:
        f.write(message)
    hsm = hsm_session(softhsm, folder, rsa) if softhsm else None
    for mechanism, name in ((CKM_MD5_RSA_PKCS, "md5"), (CKM_SHA1_RSA_PKCS, "sha1"), (CKM_SHA256_RSA_PKCS, "sha256"),
                            (CKM_SHA384_RSA_PKCS, "sha384"), (CKM_SHA512_RSA_PKCS, "sha512")):
        m = PyKCS11.Mechanism(mechanism, None)
        expected = openssl("dgst", "-" + name, "-sign", rsa.pem, msg_path)
        one = bytes(s.sign(private, message, m))
        check(one == expected, name + " signature equals openssl's")
        rv = s.lib.C_SignInit(s.session, m.to_native(), private)
        for at in range(0, len(message), 300):
            rv |= s.lib.C_SignUpdate(s.session, PyKCS11.ckbytelist(message[at:at + 300]))
        parts = PyKCS11.ckbytelist()
        rv |= s.lib.C_SignFinal(s.session, parts)
        rv |= s.lib.C_SignFinal(s.session, parts)
        check(rv == CKR_OK and bytes(parts) == expected, name + " signature in parts")
        if hsm:
            check(bytes(hsm[0].sign(hsm[1], message, m)) == one, name + " signature equals softhsm2's")
        check(s.verify(public, message, one, m), name + " verifies")
    digest_info = bytes.fromhex("3031300d060960864801650304020105000420") + hashlib.sha256(message).digest()
    raw = bytes(s.sign(private, digest_info, PyKCS11.Mechanism(CKM_RSA_PKCS, None)))
    check(raw == openssl("pkeyutl", "-sign", "-inkey", rsa.pem, data=digest_info), "RSA_PKCS equals pkeyutl")

    small = RsaKey(folder, 1000)
    small_private = s.createObject(small.private_template())
    signature = bytes(s.sign(small_private, message, PyKCS11.Mechanism(CKM_SHA256_RSA_PKCS, None)))
    check(len(signature) == 125, "a 1000-bit key signs in 125 bytes")
    sig_path = os.path.join(folder, "s.bin")
    with open(sig_path, "wb") as f:
        f.write(signature)
    verified = subprocess.run(["openssl", "dgst", "-sha256", "-verify", small.pub, "-signature", sig_path, msg_path],
                              stdout=subprocess.PIPE)
    check(verified.returncode == 0, "openssl verifies the 125-byte signature")
    # The modulus given with leading zero bytes, as the engine pads it, still counts 125 bytes.
    padded = s.createObject([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_RSA),
                             (CKA_MODULUS, [0, 0, 0] + RsaKey.be(small.n)), (CKA_PUBLIC_EXPONENT, RsaKey.be(small.e)),
                             (CKA_VERIFY, True)])
    check(s.verify(padded, message, signature, PyKCS11.Mechanism(CKM_SHA256_RSA_PKCS, None)),
          "a padded modulus verifies the 125-byte signature")

    # RFC 2202 HMAC test cases 1 and 2 (MD5 and SHA-1), and RIPEMD-160 against Python's hmac.
    cases = ((CKM_MD5_HMAC, b"\x0b" * 16, b"Hi There", "9294727a3638bb1c13f48ef8158bfc9d"),
             (CKM_MD5_HMAC, b"Jefe", b"what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"),
             (CKM_SHA_1_HMAC, b"\x0b" * 20, b"Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"),
             (CKM_SHA_1_HMAC, b"Jefe", b"what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"),
             (CKM_SHA_1_HMAC, b"\xaa" * 80, b"Test Using Larger Than Block-Size Key - Hash Key First",
              "aa4ae5e15272d00e95705637ce8a3b55ed402112"))
    for mechanism, key, data, mac in cases:
        k = s.createObject([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_GENERIC_SECRET), (CKA_VALUE, key),
                            (CKA_SIGN, True), (CKA_VERIFY, True)])
        m = PyKCS11.Mechanism(mechanism, None)
        check(bytes(s.sign(k, data, m)).hex() == mac, "HMAC %x of %r" % (mechanism, data))
        check(s.verify(k, data, bytes.fromhex(mac), m), "HMAC verifies")
        s.destroyObject(k)
    k = s.createObject([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_GENERIC_SECRET), (CKA_VALUE, b"k" * 20),
                        (CKA_SIGN, True), (CKA_VERIFY, True)])
    try:
        expected = hmac.new(b"k" * 20, message, "ripemd160").digest()
        check(bytes(s.sign(k, message, PyKCS11.Mechanism(CKM_RIPEMD160_HMAC, None))) == expected, "HMAC RIPEMD-160")
    except ValueError:
        pass  # this Python has no RIPEMD-160
    short = s.lib.C_VerifyInit(s.session, PyKCS11.Mechanism(CKM_SHA_1_HMAC, None).to_native(), k)
    check(short == CKR_OK and s.lib.C_Verify(s.session, PyKCS11.ckbytelist(b"x"), PyKCS11.ckbytelist(b"\0" * 19))
          == CKR_SIGNATURE_LEN_RANGE, "a 19-byte MAC")


def hsm_session(module, folder, rsa):
    """softhsm2 with the same private key, in a token of its own folder."""
    tokens = os.path.join(folder, "tokens")
    os.makedirs(tokens, exist_ok=True)
    conf = os.path.join(folder, "softhsm2.conf")
    with open(conf, "w") as f:
        f.write("directories.tokendir = %s\nobjectstore.backend = file\n" % tokens)
    os.environ["SOFTHSM2_CONF"] = conf
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "peer", "--so-pin", "123456", "--pin",
                    "654321"], check=True, stdout=subprocess.DEVNULL)
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = lib.getSlotList(tokenPresent=True)[0]
    session = lib.openSession(slot, CKF_RW_SESSION)
    session.login("654321")
    key = session.createObject(rsa.private_template([(CKA_TOKEN, False)]))
    return session, key, lib


def group_verification(lib, folder):
    s = lib.openSession(0)
    rsa = RsaKey(folder, 2048)
    public = s.createObject(rsa.public_template())
    message = b"signed attributes"
    digest = hashlib.sha256(message).digest()
    with_null = bytes.fromhex("3031300d060960864801650304020105000420") + digest
    without_null = bytes.fromhex("302f300b0609608648016503040201" "0420") + digest
    k = rsa.k

    def block(payload, padding=None):
        padding = k - 3 - len(payload) if padding is None else padding
        return b"\x00\x01" + b"\xff" * padding + b"\x00" + payload

    sha256 = PyKCS11.Mechanism(CKM_SHA256_RSA_PKCS, None)
    pkcs = PyKCS11.Mechanism(CKM_RSA_PKCS, None)
    theirs = openssl("dgst", "-sha256", "-sign", rsa.pem, data=message)
    check(s.verify(public, message, theirs, sha256), "openssl's signature verifies")
    check(s.verify(public, message, rsa.sign_raw(block(without_null)), sha256), "a DigestInfo without NULL verifies")
    check(s.verify(public, with_null, theirs, pkcs), "the engine's DigestInfo check")
    flipped = bytearray(theirs)
    flipped[100] ^= 0x10
    sha1_info = bytes.fromhex("3021300906052b0e03021a05000414") + hashlib.sha1(message).digest()
    n_plus = int.from_bytes(theirs, "big") + rsa.n
    refused = {
        "a flipped bit": bytes(flipped),
        "bytes after the DigestInfo": rsa.sign_raw(block(with_null + b"\x00\x00", k - 5 - len(with_null))),
        "another hash's DigestInfo": rsa.sign_raw(block(sha1_info)),
    }
    if n_plus < 1 << (8 * k):
        refused["s + n"] = n_plus.to_bytes(k, "big")
    for what, signature in refused.items():
        check(not s.verify(public, message, signature, sha256), what + " is refused")
    check(not s.verify(public, with_null[:-1], theirs, pkcs), "a proper prefix of the signed data")

    # Bleichenbacher's forgery for e = 3: the DigestInfo followed by garbage, as a cube root.
    cube = RsaKey(folder, 2048, 3)
    cube_public = s.createObject(cube.public_template())
    prefix = b"\x00\x01" + b"\xff" * 8 + b"\x00" + with_null
    garbage_bits = 8 * (cube.k - len(prefix))
    target = (int.from_bytes(prefix, "big") + 1) << garbage_bits
    root = integer_cube_root(target)
    while root ** 3 >= target:
        root -= 1
    forged = root.to_bytes(cube.k, "big")
    check((root ** 3).to_bytes(cube.k, "big").startswith(prefix), "the forgery has the DigestInfo's prefix")
    check(not s.verify(cube_public, message, forged, sha256), "the e = 3 forgery is refused")
    theirs3 = openssl("dgst", "-sha256", "-sign", cube.pem, data=message)
    check(s.verify(cube_public, message, theirs3, sha256), "a real e = 3 signature verifies")


def integer_cube_root(n):
    lo, hi = 0, 1 << ((n.bit_length() + 2) // 3 + 1)
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if mid ** 3 <= n:
            lo = mid
        else:
            hi = mid - 1
    return lo


# ---- Disk tokens --------------------------------------------------------------------------------
# The disk groups set PKCS11SLOT to a prefix in their folder and work there. A token keeps what it
# read of a file, so whatever another process changes is read by a process that has not looked at
# that slot yet: the groups make files in child steps (a new process each) and with pkcs11-tool.


def disk_path(slot):
    return os.environ["PKCS11SLOT"] + "%02d" % slot


def disk_bytes(slot):
    with open(disk_path(slot), "rb") as f:
        return f.read()


def step(module, *args):
    """One step in a new process: a new token over the same files."""
    done = subprocess.run([sys.executable, __file__, module, *args], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    check(done.returncode == 0, "step %s: %s" % (" ".join(args), done.stdout.decode()))


def tool(module, *args):
    """pkcs11-tool in a new process; its output, and a failed check when it fails."""
    done = subprocess.run(["pkcs11-tool", "--module", module, *args], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    output = done.stdout.decode()
    check(done.returncode == 0, "pkcs11-tool %s: %s" % (" ".join(args), output))
    return output


def step_init(lib, slot, so_pin, label):
    lib.initToken(int(slot), so_pin, label)


def step_store_key(lib, slot, pin, pem, key_id):
    """An openssl key as a private token object."""
    from asn1crypto import keys
    rsa = keys.RSAPrivateKey.load(openssl("rsa", "-in", pem, "-outform", "DER", "-traditional"))
    names = ("modulus", "public_exponent", "private_exponent", "prime1", "prime2", "exponent1", "exponent2",
             "coefficient")
    types = (CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
             CKA_EXPONENT_2, CKA_COEFFICIENT)
    s = lib.openSession(int(slot), CKF_RW_SESSION)
    s.login(pin)
    s.createObject([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_TOKEN, True), (CKA_PRIVATE, True),
                    (CKA_SIGN, True), (CKA_ID, bytes.fromhex(key_id)), (CKA_LABEL, "key")] +
                   [(t, RsaKey.be(rsa[n].native)) for t, n in zip(types, names)])


def step_private(lib, slot, pin, expected):
    """The labels of the slot's private objects after a user login."""
    s = lib.openSession(int(slot))
    s.login(pin)
    found = sorted(label_of(s, o) for o in s.findObjects([(CKA_PRIVATE, True)]))
    check(found == sorted(expected.split(",")), "private objects of slot %s: %r" % (slot, found))


def label_of(session, obj):
    return bytes(session.getAttributeValue(obj, [CKA_LABEL], True)[0]).decode()


def token_flags(lib, slot):
    return lib.getTokenInfo(slot).flags


def check_new_file(slot, label):
    """A file as C_InitToken writes it, field by field; its serial number."""
    data = disk_bytes(slot)
    check(len(data) == 4096, "the file is one header block")
    check(stat.S_IMODE(os.stat(disk_path(slot)).st_mode) == 0o600, "the file is the owner's alone")
    (name, manufacturer, model, serial, flags, so_failures, user_failures, so_block, master_block,
     tail) = struct.unpack(">32s32s16s16sQBB24s32s6s", data[:168])
    check(name == label.ljust(32), "label %r" % name)
    check(manufacturer == b"Talmira S.p.A.".ljust(32), "manufacturer %r" % manufacturer)
    check(model == b"Disk Token".ljust(16), "model %r" % model)
    check(serial[:4].isdigit() and serial[4:] == b" " * 12, "serial %r" % serial)
    check(data[96:104] == bytes.fromhex("0000000000000405") and flags == 0x405, "flags %#x" % flags)
    check(so_failures == 0 and user_failures == 0, "no failures counted")
    check(so_block != b" " * 24, "the security officer's block is set")
    check(master_block + tail == b" " * 38, "bytes 130 to 167 are blanks")
    check(data[168:188] == hashlib.sha1(data[:168]).digest(), "the record's SHA-1")
    check(data[188:220] == bytes(32) and data[220:222] == b"\x00\x28" and data[222:1788] == bytes(1566),
          "a directory of 40 free entries")
    check(data[1788:1808] == hashlib.sha1(data[188:1788]).digest(), "the directory's SHA-1")
    check(data[1808:] == bytes(4096 - 1808), "zeros to the end of the header")
    return serial[:4].decode()


def group_disk_file(lib, folder, module):
    lib.initToken(1, "12345678", "Disk One")
    serial = check_new_file(1, b"Disk One")
    listing = tool(module, "-L")
    for line in ("token label        : Disk One", "token manufacturer : Talmira S.p.A.",
                 "token model        : Disk Token", "serial num         : " + serial):
        check(line in listing, line + " in " + listing)
    lib.initToken(2, "12345678", "L" * 40)
    check(disk_bytes(2)[:33] == b"L" * 32 + b"T", "a long label is cut to 32 bytes")
    check(rv_of(lib.initToken, 3, "1234", "short") == CKR_PIN_LEN_RANGE, "a 4-byte SO PIN")
    check(not os.path.exists(disk_path(3)), "no file for a refused PIN")

    # Slot 0 keeps its token in memory: no file, no PINs, a user that stays logged in.
    check(rv_of(lib.initToken, 0, "12345678", "zero") == CKR_FUNCTION_NOT_SUPPORTED, "C_InitToken on slot 0")
    check(not os.path.exists(os.path.join(folder, "Virtual Slot")), "no file for slot 0")
    s = lib.openSession(0)
    check(rv_of(s.logout) == CKR_OK, "C_Logout on slot 0")
    check(s.getSessionInfo().state == CKS_RO_USER_FUNCTIONS, "slot 0 sessions stay user sessions")
    check(lib.openSession(0).getSessionInfo().state == CKS_RO_USER_FUNCTIONS, "a new one too")


def group_disk_pins(lib, folder, module):
    for slot in (1, 2):
        step(module, "step_init", str(slot), "12345678", "Pins %d" % slot)
        tool(module, "--slot", str(slot), "--login", "--login-type", "so", "--so-pin", "12345678", "--init-pin",
             "--pin", "11111")
    tool(module, "--slot", "1", "--login", "--pin", "11111", "--change-pin", "--new-pin", "22222")
    tool(module, "--slot", "1", "--login", "--login-type", "so", "--so-pin", "12345678", "--change-pin",
         "--new-pin", "87654321")

    # Three wrong PINs count in byte 105 and the flags, and lock the PIN.
    s = lib.openSession(2, CKF_RW_SESSION)
    base = token_flags(lib, 2)
    check(base == 0x40D, "flags after C_InitPIN: %#x" % base)
    for n, added in ((1, 0x10000), (2, 0x30000), (3, 0x70000)):
        check(rv_of(s.login, "99999") == CKR_PIN_INCORRECT, "wrong user PIN %d" % n)
        check(disk_bytes(2)[105] == n, "byte 105 after %d wrong PINs" % n)
        check(token_flags(lib, 2) == base | added, "user flags after %d: %#x" % (n, token_flags(lib, 2)))
    check(rv_of(s.login, "11111") == CKR_PIN_LOCKED, "the right PIN once locked")
    base = token_flags(lib, 2)
    for n, added in ((1, 0x100000), (2, 0x300000), (3, 0x700000)):
        check(rv_of(s.login, "99999999", CKU_SO) == CKR_PIN_INCORRECT, "wrong SO PIN %d" % n)
        check(disk_bytes(2)[104] == n, "byte 104 after %d wrong PINs" % n)
        check(token_flags(lib, 2) == base | added, "SO flags after %d: %#x" % (n, token_flags(lib, 2)))
    check(rv_of(s.login, "12345678", CKU_SO) == CKR_PIN_LOCKED, "the right SO PIN once locked")

    # The PINs pkcs11-tool changed; a right PIN after a wrong one.
    s = lib.openSession(1, CKF_RW_SESSION)
    check(rv_of(s.login, "11111") == CKR_PIN_INCORRECT, "the user PIN before the change")
    check(disk_bytes(1)[105] == 1, "byte 105 counts it")
    s.login("22222")
    check(disk_bytes(1)[105] == 0, "the right PIN resets byte 105")
    check(token_flags(lib, 1) & CKF_USER_PIN_COUNT_LOW, "COUNT_LOW stays")
    for new in ("3333", "333333333"):
        check(rv_of(s.setPin, "99999", new) == CKR_PIN_LEN_RANGE, "a new PIN of %d bytes" % len(new))
    check(disk_bytes(1)[105] == 0, "nothing counted for a refused length")
    flags = token_flags(lib, 1)
    check(rv_of(s.setPin, "99999", "33333") == CKR_PIN_INCORRECT, "C_SetPIN with a wrong old PIN")
    check(disk_bytes(1)[104:106] == b"\x00\x01", "it counts for the user alone")
    check(token_flags(lib, 1) & 0x700000 == flags & 0x700000, "no SO flag from a user's PIN")
    check(rv_of(s.setPin, "99999", "33333") == CKR_PIN_INCORRECT, "a second wrong old PIN")
    check(rv_of(s.setPin, "99999", "33333") == CKR_PIN_LOCKED, "C_SetPIN locks at the third")
    check(rv_of(s.setPin, "22222", "33333") == CKR_PIN_LOCKED, "and stays locked")
    s.logout()
    check(rv_of(s.login, "12345678", CKU_SO) == CKR_PIN_INCORRECT, "the SO PIN before the change")
    s.login("87654321", CKU_SO)
    check(disk_bytes(1)[104] == 0, "the right SO PIN resets byte 104")
    s.setPin("87654321", "12121212")
    s.logout()
    s.login("12121212", CKU_SO)


def group_disk_objects(lib, folder, module):
    step(module, "step_init", "1", "12345678", "Objects")
    tool(module, "--slot", "1", "--login", "--login-type", "so", "--so-pin", "12345678", "--init-pin", "--pin",
         "11111")
    rsa = RsaKey(folder, 2048)
    files = {name: os.path.join(folder, name) for name in ("cert.der", "pub.der", "data.bin", "msg", "sig")}
    openssl("req", "-x509", "-key", rsa.pem, "-subj", "/CN=Disk Token", "-days", "1", "-outform", "DER", "-out",
            files["cert.der"])
    openssl("pkey", "-in", rsa.pem, "-pubout", "-outform", "DER", "-out", files["pub.der"])
    for name, content in (("data.bin", b"some data"), ("msg", b"signed on a disk token")):
        with open(files[name], "wb") as f:
            f.write(content)
    tool(module, "--slot", "1", "--write-object", files["cert.der"], "--type", "cert", "--id", "01", "--label",
         "cert")
    tool(module, "--slot", "1", "--write-object", files["data.bin"], "--type", "data", "--label", "data",
         "--application-label", "app")
    tool(module, "--slot", "1", "--write-object", files["pub.der"], "--type", "pubkey", "--id", "01", "--label",
         "pub")
    step(module, "step_store_key", "1", "11111", rsa.pem, "01")

    # This process reads the file only now.
    s = lib.openSession(1, CKF_RW_SESSION)
    public = sorted(label_of(s, o) for o in s.findObjects())
    check(public == ["cert", "data", "pub"], "public objects of a new process: %r" % public)
    cert = s.findObjects([(CKA_CLASS, CKO_CERTIFICATE)])[0]
    check(bytes(s.getAttributeValue(cert, [CKA_VALUE], True)[0]) == open(files["cert.der"], "rb").read(),
          "the certificate read back")
    s.login("11111")
    check(ids(s.findObjects([(CKA_LABEL, "key")])) != [], "the private key after login")
    tool(module, "--slot", "1", "--login", "--pin", "11111", "--sign", "-m", "SHA256-RSA-PKCS", "--id", "01", "-i",
         files["msg"], "-o", files["sig"])
    verified = subprocess.run(["openssl", "dgst", "-sha256", "-verify", rsa.pub, "-signature", files["sig"],
                               files["msg"]], stdout=subprocess.PIPE)
    check(verified.returncode == 0, "openssl verifies the stored key's signature")

    # Entries 1 to 4: cert, data, pub, key.
    entry = lambda data, i: data[188 + 40 * i:228 + 40 * i]
    length = lambda data, i: struct.unpack(">H", entry(data, i)[32:34])[0]
    before = disk_bytes(1)
    check(entry(before, 1)[24:32] == bytes.fromhex("0000000000001000"), "entry 1 points at offset 4096")
    check(entry(before, 2)[:18] == bytes.fromhex("0000000000000000" "00000000ffffffff" "0100"),
          "a data object's entry: class, type 00 00 00 00 FF FF FF FF, modifiable, public")
    check(entry(before, 4)[:18] == bytes.fromhex("0000000000000003" "0000000000000000" "0101"),
          "the private key's entry")
    data = s.findObjects([(CKA_LABEL, "data")])[0]
    s.setAttributeValue(data, [(CKA_LABEL, "renamed")])
    after = disk_bytes(1)
    check(length(after, 2) == length(before, 2) + 3, "the entry takes the new length")
    block = after[2 * 4096:3 * 4096]
    check(b"renamed" in block[:length(after, 2)] and block[length(after, 2):] == bytes(4096 - length(after, 2)),
          "the block holds the new record, then zeros")
    s.destroyObject(cert)
    after = disk_bytes(1)
    check(entry(after, 1) == bytes(40) and after[4096:8192] == bytes(4096), "C_DestroyObject zeroes entry and block")
    s.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_LABEL, "again")])
    check(length(disk_bytes(1), 1) != 0, "the free entry is taken again")
    while len(s.findObjects()) < 39:
        s.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_LABEL, "fill")])
    full = os.path.join(folder, "full")
    with open(full, "wb") as f:
        f.write(disk_bytes(1))
    check(rv_of(s.createObject, [(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True)]) == CKR_DEVICE_MEMORY, "a 40th object")
    check(subprocess.run(["cmp", full, disk_path(1)]).returncode == 0, "the file is unchanged")


def group_disk_pair(lib, folder, module):
    for slot, so_pin, pin in ((1, "11111111", "11111"), (2, "22222222", "22222")):
        step(module, "step_init", str(slot), so_pin, "Pair %d" % slot)
        tool(module, "--slot", str(slot), "--login", "--login-type", "so", "--so-pin", so_pin, "--init-pin", "--pin",
             pin)
    for slot in range(5):
        rv_of(lib.getTokenInfo, slot)
    sessions = {1: lib.openSession(1, CKF_RW_SESSION), 2: lib.openSession(2, CKF_RW_SESSION)}

    def on(slot, what, call, *args):
        """Runs an action on one slot and checks that the other's file stays as it was."""
        other = 3 - slot
        before = disk_bytes(other)
        rv = rv_of(call, *args)
        check(disk_bytes(other) == before, "%s on slot %d leaves slot %d's file" % (what, slot, other))
        return rv

    check(on(1, "a user login", sessions[1].login, "11111") == CKR_OK, "login on slot 1")
    check(on(2, "a wrong PIN", sessions[2].login, "11111") == CKR_PIN_INCORRECT, "slot 1's PIN on slot 2")
    check(on(2, "a user login", sessions[2].login, "22222") == CKR_OK, "login on slot 2")
    for slot in (1, 2):
        template = [(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_PRIVATE, True), (CKA_LABEL, "secret %d" % slot)]
        on(slot, "a store", sessions[slot].createObject, template)
    check(on(1, "a PIN change", sessions[1].setPin, "11111", "33333") == CKR_OK, "C_SetPIN on slot 1")
    check(on(2, "a wrong old PIN", sessions[2].setPin, "33333", "44444") == CKR_PIN_INCORRECT,
          "slot 1's new PIN on slot 2")
    on(1, "a logout", sessions[1].logout)
    check(on(1, "a wrong PIN", sessions[1].login, "22222") == CKR_PIN_INCORRECT, "slot 2's PIN on slot 1")
    step(module, "step_private", "1", "33333", "secret 1")
    step(module, "step_private", "2", "22222", "secret 2")


def group_disk_keypair(lib, folder, module):
    """A key pair generated by pkcs11-tool survives a restart and signs what openssl verifies."""
    step(module, "step_init", "1", "11111111", "Keys")
    tool(module, "--slot", "1", "--login", "--login-type", "so", "--so-pin", "11111111", "--init-pin", "--pin",
         "12345")
    tool(module, "--slot", "1", "--login", "--pin", "12345", "--keypairgen", "--key-type", "rsa:2048", "--id", "01",
         "--label", "pair")
    listed = tool(module, "--slot", "1", "--login", "--pin", "12345", "--list-objects")
    check(listed.count("ID:         01") == 2, "both halves are back after a restart: " + listed)
    check("Private Key Object; RSA" in listed and "Public Key Object; RSA 2048 bits" in listed, listed)
    data = os.path.join(folder, "data.txt")
    with open(data, "wb") as f:
        f.write(b"signed on the disk token\n")
    tool(module, "--slot", "1", "--login", "--pin", "12345", "--sign", "-m", "SHA256-RSA-PKCS", "--id", "01", "-i",
         data, "-o", os.path.join(folder, "sig.bin"))
    tool(module, "--slot", "1", "--login", "--pin", "12345", "--read-object", "--type", "pubkey", "--id", "01", "-o",
         os.path.join(folder, "pub.der"))
    verified = openssl("dgst", "-sha256", "-verify", os.path.join(folder, "pub.der"), "-keyform", "DER",
                       "-signature", os.path.join(folder, "sig.bin"), data)
    check(verified == b"Verified OK\n", "openssl verifies the token's signature")
    # Logged out, neither half is visible: both are private objects.
    public_view = tool(module, "--slot", "1", "--list-objects")
    check("Key Object" not in public_view, "no half is public: " + public_view)
    # A public session may not generate; bad templates are refused before any key is made.
    s = lib.openSession(1, CKF_RW_SESSION)
    mech = PyKCS11.Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, None)
    public = [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_MODULUS_BITS, 1024)]
    check(rv_of(s.generateKeyPair, public, [], mech) == CKR_USER_NOT_LOGGED_IN, "a public session")
    s.login("12345")
    for template, rv, what in (
            ([(CKA_MODULUS_BITS, 1020)], CKR_ATTRIBUTE_VALUE_INVALID, "1020 bits"),
            ([(CKA_MODULUS_BITS, 1024), (CKA_PUBLIC_EXPONENT, b"\x01\x00\x00")], CKR_ATTRIBUTE_VALUE_INVALID,
             "an even exponent"),
            ([(CKA_MODULUS_BITS, 1024), (CKA_PUBLIC_EXPONENT, b"\x01")], CKR_ATTRIBUTE_VALUE_INVALID, "e = 1"),
            ([(CKA_MODULUS_BITS, 1024), (CKA_PUBLIC_EXPONENT, b"")], CKR_ATTRIBUTE_VALUE_INVALID, "an empty exponent"),
            ([(CKA_CLASS, CKO_PUBLIC_KEY)], CKR_TEMPLATE_INCOMPLETE, "no modulus bits"),
            ([(CKA_MODULUS_BITS, 1024), (CKA_MODULUS, b"\x01")], CKR_TEMPLATE_INCONSISTENT, "a modulus")):
        check(rv_of(s.generateKeyPair, template, [], mech) == rv, what)
    before = len(s.findObjects())
    public_handle, private_handle = s.generateKeyPair([(CKA_MODULUS_BITS, 1024)], [(CKA_SIGN, True)], mech)
    check(private_handle.value() < public_handle.value(), "the private key takes the first free entry")
    check(len(s.findObjects()) == before + 2, "two new objects")
    check(s.getAttributeValue(private_handle, [CKA_LOCAL, CKA_PRIVATE])[0:2] == [True, True], "local, private")


def main():
    module, group = sys.argv[1], sys.argv[2]
    softhsm = sys.argv[3] if len(sys.argv) > 3 else None
    if group.startswith("step_"):
        globals()[group](open_token(module), *sys.argv[3:])
    else:
        with tempfile.TemporaryDirectory() as folder:
            run_group(module, group, folder, softhsm)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


def run_group(module, group, folder, softhsm):
    with_files = group in ("disk_file", "disk_pins", "disk_objects", "disk_pair", "disk_keypair")
    if with_files:
        os.environ["PKCS11SLOT"] = os.path.join(folder, "tok")
        os.chdir(folder)
    lib = open_token(module)
    if group == "signing":
        group_signing(lib, folder, softhsm)
    elif group == "objects" or with_files:
        globals()["group_" + group](lib, folder, module)
    else:
        globals()["group_" + group](lib, folder)


if __name__ == "__main__":
    sys.exit(main())
