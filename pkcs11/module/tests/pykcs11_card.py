#!/usr/bin/python3
"""PyKCS11 as a host of the module on the test lab's CNS card model.

    pykcs11_card.py MODULE DUMP

DUMP is the card model's --dump folder (certificates, PIN counters). The script checks PINs
and objects, then prints "pull" and waits for a line on its standard input (the test takes the
card out), checks what the module says of the removed card, prints "insert" and waits again,
then checks the fresh token. It ends with "all checks passed"; a failed check raises.
"""
import os
import sys

import PyKCS11
from PyKCS11 import PyKCS11Error

module, dump = sys.argv[1], sys.argv[2]


def counters():
    with open(os.path.join(dump, "counters")) as f:
        return f.read().strip()


def refused(code, call, *arguments):
    try:
        call(*arguments)
    except PyKCS11Error as e:
        assert e.value == code, "%s: %s, not %s" % (call.__name__, e, PyKCS11.CKR[code])
        return
    raise AssertionError("%s succeeded, %s expected" % (call.__name__, PyKCS11.CKR[code]))


def step(word):
    print(word, flush=True)
    assert sys.stdin.readline().strip() == "done", word


def flags(lib, slot):
    return lib.getTokenInfo(slot).flags


lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
info = lib.getTokenInfo(slot)
assert info.label.strip() == "CNS" and info.serialNumber.strip() == "1234567890123456", info

session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
refused(PyKCS11.CKR_PIN_INCORRECT, session.login, "13131313")
assert counters() == "pin1 2 pin2 3", counters()
assert flags(lib, slot) & PyKCS11.CKF_USER_PIN_COUNT_LOW
refused(PyKCS11.CKR_PIN_LEN_RANGE, session.login, "123456789")
assert counters() == "pin1 2 pin2 3", counters()
session.login("12345678")
assert not flags(lib, slot) & PyKCS11.CKF_USER_PIN_COUNT_LOW
session.setPin("12345678", "24681357")
session.logout()
session.login("24681357")
session.setPin("24681357", "12345678")

certificates = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)])
values = {bytes(session.getAttributeValue(h, [PyKCS11.CKA_ID])[0]).decode():
          bytes(session.getAttributeValue(h, [PyKCS11.CKA_VALUE])[0]) for h in certificates}
for name, file in (("CNS0", "cns0.der"), ("DS0", "ds0.der"), ("DS1", "ds1.der")):
    with open(os.path.join(dump, file), "rb") as f:
        assert values[name] == f.read(), name
keys = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])
assert len(keys) == 4, keys

sibling = lib.openSession(slot)
refused(PyKCS11.CKR_NO_EVENT, lib.waitForSlotEvent, PyKCS11.CKF_DONT_BLOCK)
step("pull")
refused(PyKCS11.CKR_DEVICE_REMOVED, session.getSessionInfo)
refused(PyKCS11.CKR_SESSION_CLOSED, sibling.getSessionInfo)
assert not lib.getSlotInfo(slot).flags & PyKCS11.CKF_TOKEN_PRESENT
refused(PyKCS11.CKR_TOKEN_NOT_PRESENT, lib.getTokenInfo, slot)
refused(PyKCS11.CKR_TOKEN_NOT_PRESENT, lib.openSession, slot)
assert lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK) == slot
refused(PyKCS11.CKR_NO_EVENT, lib.waitForSlotEvent, PyKCS11.CKF_DONT_BLOCK)

step("insert")
fresh = lib.openSession(slot)
assert fresh.getSessionInfo().state == PyKCS11.CKS_RO_PUBLIC_SESSION
assert not fresh.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])
fresh.login("12345678")
assert len(fresh.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])) == 4
print("all checks passed", flush=True)
