#!/usr/bin/env bash
# Decoding of a 64 MiB (decoded) Flate stream with the PNG predictor: bench/pdf/pdf_stream vs
# `qpdf --show-object=N --filtered-stream-data > /dev/null`, wall time and throughput of each.
#   bench/pdf/pdf_stream.sh BUILD-DIR     (a Release build with -DNEXA_BENCH=ON)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build directory}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$top/testing/pdf/make_fixtures.py" bigstream 64 "$work/stream.pdf"
object=3
measure() {
    local name=$1; shift
    "$@" > /dev/null
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    awk -v n="$name" -v s="$start" -v e="$end" 'BEGIN { printf "%s: %.3f s wall, %.1f MiB/s\n", n, e - s, 64 / (e - s) }'
}
echo "decoded bytes: $("$build/bench/pdf/pdf_stream" "$work/stream.pdf" $object)"
measure "pdf_stream" "$build/bench/pdf/pdf_stream" "$work/stream.pdf" $object
measure "qpdf --filtered-stream-data" qpdf --show-object=$object --filtered-stream-data "$work/stream.pdf"
