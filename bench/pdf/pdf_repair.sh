#!/usr/bin/env bash
# Opening a damaged 20,000-page file of about 50 MB (incompressible streams, no cross-reference
# table, one /Length 10 bytes short), so that it is rebuilt by scanning, and counting its pages:
# bench/pdf/pdf_pages vs `qpdf --show-npages`, which rebuilds it too; wall time and peak resident
# memory of each, runs alternated, page counts compared every round.
#   bench/pdf/pdf_repair.sh BUILD-DIR [RUNS]      (a Release build with -DNEXA_BENCH=ON)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build directory}" && pwd)
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
maker="$top/testing/pdf/make_fixtures.py"
/usr/bin/python3 "$maker" pages 20000 "$work/pages.pdf" 2220
/usr/bin/python3 "$maker" damaged noxref "$work/pages.pdf" "$work/noxref.pdf"
/usr/bin/python3 "$maker" damaged shortlen "$work/noxref.pdf" "$work/damaged.pdf"
echo "input: $(stat -c %s "$work/damaged.pdf") bytes"
"$build/bench/pdf/pdf_pages" "$work/damaged.pdf" > /dev/null  # warm the page cache
source "$top/bench/pairs.sh"
q() { printf '%q ' "$@"; }
# qpdf reports the repair as warnings (exit status 3).
compare_pairs "$runs" "pdf_pages" "$(q "$build/bench/pdf/pdf_pages" "$work/damaged.pdf") | tail -1" \
    "qpdf --show-npages" "$(q qpdf --show-npages "$work/damaged.pdf") 2> /dev/null || [ \$? = 3 ]"
