"""The same calls as p11wrap_bench.lua through python3-pykcs11: LIBRARY MODE ROUNDS."""
import sys

import PyKCS11

library, mode, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
lib = PyKCS11.PyKCS11Lib()
lib.load(library)
session = lib.openSession(lib.getSlotList(tokenPresent=True)[0])
session.login("123456")
last = b""
if mode == "find":
    for _ in range(rounds):
        found = session.findObjects([(PyKCS11.CKA_LABEL, "benchkey"),
                                     (PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY)])
        assert len(found) == 1
        last = bytes(session.getAttributeValue(found[0], [PyKCS11.CKA_MODULUS])[0])
else:
    key = session.findObjects([(PyKCS11.CKA_LABEL, "benchkey"),
                               (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])[0]
    for _ in range(rounds):
        last = bytes(session.sign(key, b"benchmark data",
                                  PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)))
print(last.hex())
session.logout()
session.closeSession()
