#!/usr/bin/python3
"""Drives every Lua-backed PKCS#11 call of the module through PyKCS11 and compares what the
contract program recorded with what PyKCS11 was asked to pass.

    pykcs11_contract.py <module> <record file>
"""
import ctypes
import sys

import PyKCS11
from PyKCS11 import LowLevel

MODULE, RECORD = sys.argv[1], sys.argv[2]


def take_records():
    try:
        with open(RECORD) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    open(RECORD, "w").close()
    return lines


def expect(wanted):
    got = take_records()
    assert got == wanted, f"records {got!r}, expected {wanted!r}"


def s(data):
    return "s:" + bytes(data).hex()


def ulong(n):
    return n.to_bytes(8, "little").hex()


lib = PyKCS11.PyKCS11Lib()
lib.load(MODULE)
expect(["Initialize", "Lock nil"])

# Text fields arrive blank-padded to their width, without NUL bytes.
info = lib.getInfo()
assert info.manufacturerID == "nexafil srl".ljust(32), repr(info.manufacturerID)
assert info.libraryDescription == "contract program".ljust(32), repr(info.libraryDescription)
assert info.cryptokiVersion == (2, 20) and info.libraryVersion == (1, 1)
expect(["GetInfo"])

assert lib.getSlotList(tokenPresent=True) == [0]
expect(["GetSlotList true true", "GetSlotList true false"])
assert lib.getSlotList() == [0, 1]
expect(["GetSlotList false true", "GetSlotList false false"])

slot = lib.getSlotInfo(0)
assert slot.slotDescription == "Contract reader A".ljust(64), repr(slot.slotDescription)
assert "CKF_TOKEN_PRESENT" in slot.flags2text() and "CKF_HW_SLOT" in slot.flags2text()
assert slot.hardwareVersion == "1.02" and slot.firmwareVersion == "3.04", (slot.hardwareVersion, slot.firmwareVersion)
expect(["GetSlotInfo 0"])

token = lib.getTokenInfo(0)
assert token.label == "Contract token with a long label", repr(token.label)
assert token.serialNumber == "0123456789ABCDEF" and token.model == "contract".ljust(16)
assert token.ulMinPinLen == 4 and token.ulMaxPinLen == 8
assert token.hardwareVersion == (5, 6) and token.firmwareVersion == (7, 8)
assert "\0" not in token.label + token.manufacturerID + token.model + token.utcTime
expect(["GetTokenInfo 0"])

# The mechanism list is answered without the program.
assert lib.getMechanismList(0) == ["CKM_RSA_PKCS", "CKM_SHA1_RSA_PKCS", "CKM_SHA_1", "CKM_RSA_X_509"]
assert lib.getMechanismList(7) == lib.getMechanismList(0)
expect([])
mechanism = lib.getMechanismInfo(0, "CKM_SHA1_RSA_PKCS")
assert mechanism.ulMinKeySize == 1024 and mechanism.ulMaxKeySize == 2048
expect(["GetMechanismInfo 0 6"])

session = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
expect(["OpenSession 0 f:00000006"])
assert session.getSessionInfo().state2text() == "CKS_RW_PUBLIC_SESSION"
expect(["GetSessionInfo 3001"])

session.login("12\x0034")
expect(["Login 3001 1 " + s(b"12\x0034")])
session.logout()
expect(["Logout 3001"])
session.initPin("5678")
expect(["InitPIN 3001 " + s(b"5678")])
session.setPin("old", "new\x00")
expect(["SetPIN 3001 " + s(b"old") + " " + s(b"new\x00")])

created = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_LABEL, "made")])
expect([f"CreateObject 3001 t:2,0=8={ulong(PyKCS11.CKO_DATA)},3=4={b'made'.hex()}"])
assert created.value() == 1003
session.destroyObject(created)
expect(["DestroyObject 3001 1003"])

objects = session.findObjects()
assert [o.value() for o in objects] == [1001, 1002]
# PyKCS11 offers the room the previous answer filled.
expect(["FindObjectsInit 3001 t:0", "FindObjects 3001 10", "FindObjects 3001 2", "FindObjectsFinal 3001"])
certificate, key = objects

label, identifier = session.getAttributeValue(certificate, [PyKCS11.CKA_LABEL, PyKCS11.CKA_ID])
assert label == "Contract certificate" and bytes(identifier) == b"\x01\x02", (label, identifier)
records = take_records()
assert records[0] == "GetAttributeValue 3001 1001 t:2,3=0=nil,258=0=nil", records
assert records[1].startswith("GetAttributeValue 3001 1001 t:2,3=20="), records

session.setAttributeValue(certificate, [(PyKCS11.CKA_LABEL, "renamed")])
expect([f"SetAttributeValue 3001 1001 t:1,3=7={b'renamed'.hex()}"])

# PyKCS11 has no C_GetObjectSize; ctypes reaches the same loaded module.
module = ctypes.CDLL(MODULE)
for handle, wanted in ((1001, 1234), (1002, LowLevel.CK_UNAVAILABLE_INFORMATION)):
    size = ctypes.c_ulong(0)
    rv = module.C_GetObjectSize(ctypes.c_ulong(3001), ctypes.c_ulong(handle), ctypes.byref(size))
    assert rv == PyKCS11.CKR_OK and size.value == wanted, (rv, size.value)
expect(["GetObjectSize 3001 1001", "GetObjectSize 3001 1002"])

rsa_sha1 = PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS, b"\x01\x00")
assert bytes(session.sign(key, b"abc", rsa_sha1)) == b"signature of abc"
expect(["SignInit 3001 m:6:" + s(b"\x01\x00") + " 1002", "Sign 3001 " + s(b"abc") + " nil",
        "Sign 3001 " + s(b"abc") + " 16"])

assert lib.lib.C_SignInit(session.session, rsa_sha1.to_native(), key) == PyKCS11.CKR_OK
assert lib.lib.C_SignUpdate(session.session, PyKCS11.ckbytelist(b"ab")) == PyKCS11.CKR_OK
assert lib.lib.C_SignUpdate(session.session, PyKCS11.ckbytelist(b"c")) == PyKCS11.CKR_OK
signature = PyKCS11.ckbytelist()
assert lib.lib.C_SignFinal(session.session, signature) == PyKCS11.CKR_OK
assert lib.lib.C_SignFinal(session.session, signature) == PyKCS11.CKR_OK
assert bytes(signature) == b"signature of abc", bytes(signature)
expect(["SignInit 3001 m:6:" + s(b"\x01\x00") + " 1002", "SignUpdate 3001 " + s(b"ab"),
        "SignUpdate 3001 " + s(b"c"), "SignFinal 3001 nil", "SignFinal 3001 16"])

rsa = PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)
assert bytes(session.decrypt(key, b"xyz", rsa)) == b"plain text of xyz"
expect(["DecryptInit 3001 m:1:s: 1002", "Decrypt 3001 " + s(b"xyz") + " nil", "Decrypt 3001 " + s(b"xyz") + " 17"])

sha1 = PyKCS11.Mechanism(PyKCS11.CKM_SHA_1)
assert bytes(session.digest(b"ab", sha1)) == b"digest of ab"
expect(["DigestInit 3001 m:544:s:", "Digest 3001 " + s(b"ab") + " nil", "Digest 3001 " + s(b"ab") + " 12"])
digest = session.digestSession(sha1)
digest.update(b"c")
assert bytes(digest.final()) == b"digest of c"
expect(["DigestInit 3001 m:544:s:", "DigestUpdate 3001 " + s(b"c"), "DigestFinal 3001 nil", "DigestFinal 3001 11"])

public, private = session.generateKeyPair([(PyKCS11.CKA_MODULUS_BITS, 2048)], [(PyKCS11.CKA_SIGN, True)])
assert (public.value(), private.value()) == (1101, 1102)
expect([f"GenerateKeyPair 3001 m:0:s: t:1,289=8={ulong(2048)} t:1,264=1=01"])

session.closeSession()
expect(["CloseSession 3001"])
lib.closeAllSessions(0)
expect(["CloseAllSessions 0"])
del session, objects, certificate, key, public, private, created
lib.lib.C_Finalize()
expect(["Finalize"])
print("all calls passed")
