#!/usr/bin/env bash
# Opening a damaged 20,000-page file of about 50 MB (incompressible streams, no cross-reference
# table, one /Length 10 bytes short), so that it is rebuilt by scanning, and counting its pages:
# bench/pdf/pdf_pages vs `qpdf --show-npages`, which rebuilds it too; wall time and peak resident
# memory of each, runs alternated.
#   bench/pdf/pdf_repair.sh BUILD-DIR [RUNS]      (a Release build with -DNEXA_BENCH=ON)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build directory}" && pwd)
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
maker="$top/testing/pdf/make_fixtures.py"
/usr/bin/python3 "$maker" pages 20000 "$work/pages.pdf" 2220
/usr/bin/python3 "$maker" damaged noxref "$work/pages.pdf" "$work/noxref.pdf"
/usr/bin/python3 "$maker" damaged shortlen "$work/noxref.pdf" "$work/damaged.pdf"
echo "input: $(stat -c %s "$work/damaged.pdf") bytes"
measure() {
    local name=$1; shift
    /usr/bin/time -f "$name: %e s wall, %M KiB peak RSS" "$@" > "$work/out" 2> "$work/time" || true
    echo "$(tail -1 "$work/time")  (pages: $(tail -1 "$work/out"))"
}
"$build/bench/pdf/pdf_pages" "$work/damaged.pdf" > /dev/null  # warm the page cache
for _ in $(seq "$runs"); do
    measure "pdf_pages" "$build/bench/pdf/pdf_pages" "$work/damaged.pdf"
    measure "qpdf --show-npages" qpdf --show-npages "$work/damaged.pdf"
done
