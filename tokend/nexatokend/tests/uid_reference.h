// The token fingerprint as a peer computes it, with python3-cryptography: MAC3 (DES-CBC under K1
// over the zero-padded data, then D(K2), E(K3)) chained over the certificates.
#pragma once

#include "testing/peerkit/peerkit.h"

#include <string>
#include <vector>

// Runs the Python script in a child process and wraps its output as prefix, serial and
// fingerprint, so that a test can compare this with what the token code reports. The key must have
// 24 characters, since each 8-byte third is repeated three times to make TripleDES act as single
// DES.
inline std::string expectedUid(const std::string& serial,
                               const std::vector<std::string>& certificates) {
    const std::string script = R"(
import sys
from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES
from cryptography.hazmat.primitives.ciphers import Cipher, modes
key = sys.argv[1].encode()
k1, k2, k3 = key[:8], key[8:16], key[16:]
def des(k, block, decrypt=False):
    c = Cipher(TripleDES(k * 3), modes.ECB())
    x = c.decryptor() if decrypt else c.encryptor()
    return x.update(block) + x.finalize()
def mac3(data):
    if len(data) % 8:
        data += bytes(8 - len(data) % 8)
    h = bytes(8)
    for i in range(0, len(data), 8):
        h = des(k1, bytes(a ^ b for a, b in zip(h, data[i:i + 8])))
    return des(k3, des(k2, h, True))
m = bytes(8)
f = bytes(8)
for cert in sys.argv[2:]:
    if cert:
        m = mac3(bytes.fromhex(cert))
    f = mac3(m + f)
print('-'.join('%02X' % b for b in f))
)";
    // Each certificate is one hex argument. An empty argument keeps m from the certificate before
    // but still chains f once more; without certificates f stays eight zero bytes.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, NEXA_NEXATOKEND_UIDKEY};
    for (const auto& certificate : certificates)
        argv.push_back(peerkit::hex(certificate));
    const std::string out = peerkit::runOk(argv);
    return "nexafil-" + serial + "-" + out.substr(0, out.find('\n'));
}
