#!/usr/bin/env bash
# Decoding of a 64 MiB (decoded) Flate stream with the PNG predictor: bench/pdf/pdf_stream vs
# `qpdf --show-object=N --filtered-stream-data`, wall time and peak memory of each.
# Both write the decoded bytes (to a file), which must be identical; the two alternate run by run
# over ROUNDS rounds.
#   bench/pdf/pdf_stream.sh BUILD-DIR [ROUNDS]    (a Release build with -DNEXA_BENCH=ON)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build directory}" && pwd)
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$top/testing/pdf/make_fixtures.py" bigstream 64 "$work/stream.pdf"
object=3
echo "decoded bytes: $("$build/bench/pdf/pdf_stream" "$work/stream.pdf" $object)"
source "$top/bench/pairs.sh"
q() { printf '%q ' "$@"; }
compare_pairs "$rounds" "pdf_stream --write" \
    "$(q "$build/bench/pdf/pdf_stream" --write "$work/stream.pdf" $object)" \
    "qpdf --filtered-stream-data" \
    "$(q qpdf --show-object=$object --filtered-stream-data "$work/stream.pdf")"
