#!/usr/bin/env bash
# The token's digests, the verification engine's cycle, signing, the store cycle of token objects
# and the login cycle of a disk token through the PKCS#11 function list, beside softhsm2 (a token
# of its own in a temporary folder, file store) and OpenSSL in the same run.
#   scripts/build.sh build-bench -DNEXA_BENCH=ON -DNEXA_TESTS=OFF
#   bench/softtoken/softtoken_p11.sh [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$work" > "$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label bench --so-pin 123456 --pin 654321 > /dev/null
PKCS11SLOT=$work/disk "$build/bench/softtoken/softtoken_p11_bench" "$build/testing/softtoken/libsofttoken_p11.so"
"$build/bench/softtoken/softtoken_p11_bench" /usr/lib/softhsm/libsofthsm2.so 654321
