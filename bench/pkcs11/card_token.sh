#!/usr/bin/env bash
# 200 C_Sign with the CNS key and with a 2048-bit Full-P11 key (through 7F0F), CKM_RSA_PKCS over a
# SHA-256 DigestInfo in one logged-in session,
# through libnexapki beside a pcsc-lite replayer sending the same APDUs in one transaction, then
# the DS key under secure messaging, on the card model in a private pcscd (build with
# -DNEXA_BENCH=ON, Release; needs root or unprivileged user namespaces for unshare).
#   bench/pkcs11/card_token.sh [build-dir] [signatures]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
"$build/bench/pkcs11/bench_card_token" "$build/pkcs11/libnexapki.so" "${2:-200}"
