#!/usr/bin/python3
"""Signature time-stamps of CAdES signatures, by asn1crypto.

    cades_t.py digest SIGNED          SHA-256 (hex) of the first signer's signature value
    cades_t.py attach SIGNED TOKEN OUT  the token added as the first signer's
                                        signatureTimeStampToken
"""
import hashlib
import sys

from asn1crypto import cms


def first_signer(path):
    info = cms.ContentInfo.load(open(path, "rb").read())
    return info, info["content"]["signer_infos"][0]


def main():
    if sys.argv[1] == "digest":
        _, signer = first_signer(sys.argv[2])
        print(hashlib.sha256(signer["signature"].native).hexdigest())
        return
    info, signer = first_signer(sys.argv[2])
    token = cms.ContentInfo.load(open(sys.argv[3], "rb").read())
    attribute = cms.CMSAttribute({"type": "signature_time_stamp_token", "values": [token]})
    existing = list(signer["unsigned_attrs"]) if signer["unsigned_attrs"].native else []
    signer["unsigned_attrs"] = cms.CMSAttributes(existing + [attribute])
    open(sys.argv[4], "wb").write(info.dump(force=True))


if __name__ == "__main__":
    main()
