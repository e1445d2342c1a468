#!/usr/bin/env bash
# Decrypting and decoding a 64 MiB (decoded) Flate stream of an AES-256 (revision 5) file:
# bench/pdf/pdf_stream vs `qpdf --password=usr --show-object=N --filtered-stream-data`, wall time
# and throughput of each, runs alternated; the two decoded outputs are compared first.
#   bench/pdf/pdf_decrypt.sh BUILD-DIR [RUNS]     (a Release build with -DNEXA_BENCH=ON)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build directory}" && pwd)
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$top/testing/pdf/make_fixtures.py" bigstream 64 "$work/stream.pdf"
qpdf --preserve-unreferenced --encrypt usr own 256 --force-R5 -- "$work/stream.pdf" "$work/encrypted.pdf"
object=3
ours=$("$build/bench/pdf/pdf_stream" --write "$work/encrypted.pdf" $object usr | sha256sum)
theirs=$(qpdf --password=usr --show-object=$object --filtered-stream-data "$work/encrypted.pdf" | sha256sum)
if [ "$ours" != "$theirs" ]; then
    echo "decoded outputs differ" >&2
    exit 1
fi
echo "decoded bytes: $("$build/bench/pdf/pdf_stream" "$work/encrypted.pdf" $object usr), equal to qpdf's"
measure() {
    local name=$1; shift
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    awk -v n="$name" -v s="$start" -v e="$end" 'BEGIN { printf "%s: %.3f s wall, %.1f MiB/s\n", n, e - s, 64 / (e - s) }'
}
for _ in $(seq "$runs"); do
    measure "pdf_stream" "$build/bench/pdf/pdf_stream" "$work/encrypted.pdf" $object usr
    measure "qpdf --filtered-stream-data" qpdf --password=usr --show-object=$object --filtered-stream-data "$work/encrypted.pdf"
done
