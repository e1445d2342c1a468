#!/usr/bin/python3
"""Removes the ESS signing-certificate attributes from the token of a time-stamp response and signs
the remaining signed attributes again with the authority's key (asn1crypto, python3-cryptography).

    strip_ess.py RESPONSE.tsr KEY.pem OUT.tsr
"""
import sys

from asn1crypto import cms, tsp
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def main():
    source, key_path, out = sys.argv[1:4]
    response = tsp.TimeStampResp.load(open(source, "rb").read())
    signer = response["time_stamp_token"]["content"]["signer_infos"][0]
    kept = [attribute for attribute in signer["signed_attrs"]
            if attribute["type"].native not in ("signing_certificate", "signing_certificate_v2")]
    attributes = cms.CMSAttributes(kept)
    key = serialization.load_pem_private_key(open(key_path, "rb").read(), password=None)
    signer["signed_attrs"] = attributes
    signer["signature"] = key.sign(attributes.dump(), padding.PKCS1v15(), hashes.SHA256())
    open(out, "wb").write(response.dump(force=True))


if __name__ == "__main__":
    main()
