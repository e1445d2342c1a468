# The peer's signing loop: COUNT C_Sign (CKM_RSA_PKCS) with the CNS key in one logged-in
# python3-pykcs11 session; prints the loop's microseconds and the last signature in hex.
#   pykcs11_sign.py LIBRARY DATA-FILE COUNT PIN
import sys, time
import PyKCS11
library, data, count = sys.argv[1], open(sys.argv[2], 'rb').read(), int(sys.argv[3])
lib = PyKCS11.PyKCS11Lib()
lib.load(library)
session = lib.openSession(lib.getSlotList(tokenPresent=True)[0])
session.login(sys.argv[4])
key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                           (PyKCS11.CKA_ID, b'CNS0')])[0]
mechanism = PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)
start = time.monotonic()
for _ in range(count):
    last = bytes(session.sign(key, data, mechanism))
spent = time.monotonic() - start
print('%d %s' % (int(spent * 1e6), last.hex()))
session.logout()
session.closeSession()
