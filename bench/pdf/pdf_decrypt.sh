#!/usr/bin/env bash
# Decrypting and decoding a 64 MiB (decoded) Flate stream of an AES-256 (revision 5) file:
# bench/pdf/pdf_stream vs `qpdf --password=usr --show-object=N --filtered-stream-data`, wall time
# and peak memory of each, both writing the decoded bytes, runs alternated, the outputs compared
# every round.
#   bench/pdf/pdf_decrypt.sh BUILD-DIR [RUNS]     (a Release build with -DNEXA_BENCH=ON)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build directory}" && pwd)
runs=${2:-5}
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
source "$top/bench/pairs.sh"
q() { printf '%q ' "$@"; }
compare_pairs "$runs" "pdf_stream --write" \
    "$(q "$build/bench/pdf/pdf_stream" --write "$work/encrypted.pdf" $object usr)" \
    "qpdf --filtered-stream-data" \
    "$(q qpdf --password=usr --show-object=$object --filtered-stream-data "$work/encrypted.pdf")"
