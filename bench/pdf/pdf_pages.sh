#!/usr/bin/env bash
# Page count of a qpdf-made 20,000-page file with object streams: bench/pdf/pdf_pages vs
# `qpdf --show-npages`, wall time and peak resident memory of each. Both read the /Count of the page
# tree; "pdf_pages --walk" also loads every page object.
# The two alternate run by run over ROUNDS rounds, page counts compared every round.
#   bench/pdf/pdf_pages.sh BUILD-DIR [ROUNDS]     (a Release build with -DNEXA_BENCH=ON)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build directory}" && pwd)
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$top/testing/pdf/make_fixtures.py" pages 20000 "$work/plain.pdf"
qpdf --object-streams=generate "$work/plain.pdf" "$work/pages.pdf"
measure() {
    local name=$1; shift
    "$@" > /dev/null  # warm the page cache
    /usr/bin/time -f "$name: %e s wall, %M KiB peak RSS" "$@" > "$work/out" 2> "$work/time" || true
    echo "$(tail -1 "$work/time")  (pages: $(cat "$work/out"))"
}
source "$top/bench/pairs.sh"
q() { printf '%q ' "$@"; }
"$build/bench/pdf/pdf_pages" "$work/pages.pdf" > /dev/null  # warm the page cache
compare_pairs "$rounds" "pdf_pages" "$(q "$build/bench/pdf/pdf_pages" "$work/pages.pdf")" \
    "qpdf --show-npages" "$(q qpdf --show-npages "$work/pages.pdf")"
echo "ours alone, every page object loaded:"
measure "pdf_pages --walk" "$build/bench/pdf/pdf_pages" --walk "$work/pages.pdf"
