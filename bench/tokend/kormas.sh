#!/usr/bin/env bash
# 200 CNS0 signatures after one PIN through KORMAS and the kit's client, beside a pcsc-lite
# replayer sending the same five APDUs, on the card model in a private pcscd (needs root or
# unprivileged user namespaces for unshare).
#   bench/tokend/kormas.sh [build-dir] [signatures]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"${1:-$top/build-bench}/bench/tokend/bench_kormas" "${2:-200}"
