#!/usr/bin/env bash
# The placement window on a 1,000-page PDF until page 1 is painted, the whole SefiraX process
# (start, the reader looked for after the paint, exit: SefiraX --print-verdict --placement) against
# pdftoppm -f 1 -l 1 -r 72 of the same file.
#   bench/app/placement.sh BUILD-DIR [WORK-DIR] [PAGES] [RUNS]
# Prints alternating runs' mean wall milliseconds (ten in a row each), then each side's median and
# range and the median ratio; checks that both sides had page 1 (ours painted at the size it
# reports, the peer's PNG written). A second figure stops our clock when SefiraX reports page 1
# painted (its "placement=" line, printed when the reader is looked for after the paint) instead
# of at its exit; the peer's clock still stops at its exit, once its PNG is written. A third side,
# bench_qtpdf_page, is the least a Qt Widgets program with QtPdf does for the job (load the file,
# show one widget, render page 1 into it when first painted, exit): what the toolkit costs by itself.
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

# Mean wall milliseconds of ten runs of a command, each from its start until it prints a line
# beginning with $1 (or until it exits, with an empty $1); the runs are started and timed from
# one Python process so that its own start is not counted.
mean_ms_until() {
    /usr/bin/python3 - "$@" <<'PY'
import subprocess, sys, time
marker, command = sys.argv[1].encode(), sys.argv[2:]
total = 0
for _ in range(10):
    start = time.monotonic_ns()
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    seen = not marker
    for line in child.stdout:
        if marker and line.startswith(marker):
            seen = True
            break
    if marker:
        stop = time.monotonic_ns()
    child.stdout.read()
    child.wait()
    if not marker:
        stop = time.monotonic_ns()
    if not seen or child.returncode != 0:
        sys.exit('%s: no %s line or exit %d' % (command[0], sys.argv[1], child.returncode))
    total += stop - start
print(total // 10_000_000)
PY
}

# $1 / $2 with two decimals.
ratio() {
    printf '%.2f' "$(echo "scale=4; $1 / $2" | bc)"
}

# "median min-max" of the numbers given.
summary() {
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%s %s-%s", m, v[1], v[NR] }'
}

echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
ours=() peers=() ratios=() painted=() peerExits=() paintedRatios=()
kit=() kitPainted=() kitRatios=() kitPaintedRatios=()
qtpdf=$build/bench/app/bench_qtpdf_page
for run in $(seq "$runs"); do
    o=$(mean_ms "$build/app/SefiraX" --print-verdict --placement big.pdf)
    "$build/app/SefiraX" --print-verdict --placement big.pdf < /dev/null 2> /dev/null |
        grep -qE '^placement=[1-9][0-9]*x[1-9][0-9]*$'
    rm -f page-*.png
    p=$(mean_ms pdftoppm -f 1 -l 1 -r 72 -png big.pdf page)
    [ -s "$(ls page-*.png | head -n 1)" ]
    ratio=$(ratio "$o" "$p")
    ours+=("$o") peers+=("$p") ratios+=("$ratio")
    echo "run $run: ours ${o}ms peer ${p}ms ratio $ratio"
    o=$(mean_ms_until placement= "$build/app/SefiraX" --print-verdict --placement big.pdf)
    p=$(mean_ms_until "" pdftoppm -f 1 -l 1 -r 72 -png big.pdf page)
    ratio=$(ratio "$o" "$p")
    painted+=("$o") peerExits+=("$p") paintedRatios+=("$ratio")
    echo "run $run, ours until page 1 painted: ours ${o}ms peer ${p}ms ratio $ratio"
    "$qtpdf" big.pdf < /dev/null 2> /dev/null | grep -qE '^painted=[1-9][0-9]*x[1-9][0-9]*$'
    k=$(mean_ms "$qtpdf" big.pdf)
    kp=$(mean_ms_until painted= "$qtpdf" big.pdf)
    kit+=("$k") kitPainted+=("$kp")
    kitRatios+=("$(ratio "$k" "${peers[-1]}")")
    kitPaintedRatios+=("$(ratio "$kp" "$p")")
    echo "run $run, toolkit alone: ${k}ms, until painted ${kp}ms"
done
read -r om orange <<< "$(summary "${ours[@]}")"
read -r pm prange <<< "$(summary "${peers[@]}")"
read -r rm rrange <<< "$(summary "${ratios[@]}")"
echo "median ours ${om}ms (${orange}) peer ${pm}ms (${prange}) ratio ${rm} (${rrange})"
read -r om orange <<< "$(summary "${painted[@]}")"
read -r pm prange <<< "$(summary "${peerExits[@]}")"
read -r rm rrange <<< "$(summary "${paintedRatios[@]}")"
echo "until page 1 painted: median ours ${om}ms (${orange}) peer ${pm}ms (${prange})" \
    "ratio ${rm} (${rrange})"
read -r km krange <<< "$(summary "${kit[@]}")"
read -r kr krrange <<< "$(summary "${kitRatios[@]}")"
echo "toolkit alone: median ${km}ms (${krange}), against the peer ${kr} (${krrange})"
read -r km krange <<< "$(summary "${kitPainted[@]}")"
read -r kr krrange <<< "$(summary "${kitPaintedRatios[@]}")"
echo "toolkit alone until painted: median ${km}ms (${krange}), against the peer ${kr} (${krrange})"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
