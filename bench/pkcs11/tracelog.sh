#!/usr/bin/env bash
# Trace-log writing speed beside openssl enc on the same text, alternating run by run, outputs
# compared byte for byte (build with -DNEXA_BENCH=ON, Release), with a writer that makes only the
# system calls ours makes a line (with and without the clock reading) and OpenSSL's cipher beside
# them; then the system calls a line costs, counted by strace over 10,000 lines.
#   bench/pkcs11/tracelog.sh [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bench=${1:-$top/build-bench}/bench/pkcs11/bench_tracelog
"$bench"
if command -v strace > /dev/null; then
    counts=$(mktemp)
    trap 'rm -f "$counts"' EXIT
    strace -c -o "$counts" "$bench" lines 10000
    echo "system calls made 10,000 times or more, for 10,000 lines:"
    awk '$4 ~ /^[0-9]+$/ && $4 >= 10000 && $NF != "total" { printf "  %-16s %d\n", $NF, $4; n += $4 }
         END { printf "  per line: %.2f\n", n / 10000 }' "$counts"
fi
