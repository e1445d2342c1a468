#!/usr/bin/env bash
# The placement window on a 1,000-page PDF until page 1 is painted, the whole SefiraX process
# (start, the reader looked for after the paint, exit: SefiraX --print-verdict --placement) against
# pdftoppm -f 1 -l 1 -r 72 of the same file.
#   bench/app/placement.sh BUILD-DIR [WORK-DIR] [PAGES] [RUNS]
# Prints alternating runs' mean wall milliseconds (ten in a row each), then each side's median and
# range and the median ratio; checks that both sides had page 1 (ours painted at the size it
# reports, the peer's PNG written).
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
pages=${3:-1000}
runs=${4:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$work/data" "$work/config" "$work/tmp"
cd "$work"
source "$here/signing/common.sh"
/usr/bin/python3 - "$pages" <<'PY'
import sys
from PIL import Image, ImageDraw
pages = []
for n in range(int(sys.argv[1])):
    page = Image.new('RGB', (595, 842), 'white')
    ImageDraw.Draw(page).text((50, 50), 'pagina %d' % (n + 1), fill='black')
    pages.append(page)
pages[0].save('big.pdf', save_all=True, append_images=pages[1:], resolution=72)
PY
export NEXA_DATA_DIR=$work/data XDG_CONFIG_HOME=$work/config TMPDIR=$work/tmp
export QT_QPA_PLATFORM=offscreen

# Mean wall milliseconds of ten runs in a row (a single run is below /usr/bin/time's resolution).
mean_ms() {
    local start
    start=$(date +%s%N)
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        "$@" < /dev/null > /dev/null 2>&1
    done
    echo $((($(date +%s%N) - start) / 10000000))
}

# "median min-max" of the numbers given.
summary() {
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%s %s-%s", m, v[1], v[NR] }'
}

echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
ours=() peers=() ratios=()
for run in $(seq "$runs"); do
    o=$(mean_ms "$build/app/SefiraX" --print-verdict --placement big.pdf)
    "$build/app/SefiraX" --print-verdict --placement big.pdf < /dev/null 2> /dev/null |
        grep -qE '^placement=[1-9][0-9]*x[1-9][0-9]*$'
    rm -f page-*.png
    p=$(mean_ms pdftoppm -f 1 -l 1 -r 72 -png big.pdf page)
    [ -s "$(ls page-*.png | head -n 1)" ]
    ratio=$(echo "scale=2; $o / $p" | bc)
    ours+=("$o") peers+=("$p") ratios+=("$ratio")
    echo "run $run: ours ${o}ms peer ${p}ms ratio $ratio"
done
read -r om orange <<< "$(summary "${ours[@]}")"
read -r pm prange <<< "$(summary "${peers[@]}")"
read -r rm rrange <<< "$(summary "${ratios[@]}")"
echo "median ours ${om}ms (${orange}) peer ${pm}ms (${prange}) ratio ${rm} (${rrange})"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
