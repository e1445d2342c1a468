#!/usr/bin/env bash
# XmlDocument::parseFile of a 50 MB document (1 M elements over three namespaces declared on the
# root) beside xmllint --noout, ours and xmllint's runs alternating, five pairs: wall seconds and
# peak memory of each run, then the median and range of ours over xmllint's (below 1: ours uses
# less). Before the rounds, the elements and namespaces our parse holds are compared with
# xmllint's count of the same document.
#   bench/xml/xml.sh <build-dir made with -DNEXA_BENCH=ON> [work folder] [elements]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
work=${2:-}
elements=${3:-1000000}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
bench=$build/bench/xml/xml_bench
cd "$work"

echo "== preparing $elements elements"
/usr/bin/python3 - "$elements" > doc.xml <<'PY'
import sys
n = int(sys.argv[1])
out = sys.stdout
out.write('<?xml version="1.0" encoding="UTF-8"?>\n')
out.write('<report xmlns="urn:example:a" xmlns:b="urn:example:b" xmlns:c="urn:example:c">\n')
prefixes = ["", "b:", "c:"]
for i in range(n):
    p = prefixes[i % 3]
    out.write('<%se id="%d" c:kind="k%d">valore %08d</%se>\n' % (p, i, i % 7, i, p))
out.write('</report>\n')
PY
echo "document: $(stat -c %s doc.xml) bytes"

ours=$("$bench" count doc.xml)
theirs="3 $(xmllint --xpath "count(/*/*[local-name()='e'])" doc.xml | awk '{ printf "%d", $1 }')"
[ "$ours" = "$theirs" ] || { echo "namespaces and elements differ: ours $ours, xmllint $theirs"; exit 1; }
echo "namespaces and elements as xmllint counts them: $ours"

measure() {
    /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -n 1
}

time_ratios=""
peak_ratios=""
for round in 1 2 3 4 5; do
    read -r ourTime ourPeak <<< "$(measure "$bench" parse doc.xml)"
    read -r theirTime theirPeak <<< "$(measure xmllint --noout doc.xml)"
    time_ratios="$time_ratios$(awk -v a="$ourTime" -v b="$theirTime" 'BEGIN { printf "%.3f", a / b }')"$'\n'
    peak_ratios="$peak_ratios$(awk -v a="$ourPeak" -v b="$theirPeak" 'BEGIN { printf "%.3f", a / b }')"$'\n'
    echo "round $round: ours $ourTime s $ourPeak KB, xmllint --noout $theirTime s $theirPeak KB"
done
summary() {
    sort -n | awk -v what="$1" '{ r[NR] = $1 } END { printf "%s ours/xmllint: median %.3f, range %.3f-%.3f\n", what, r[int((NR + 1) / 2)], r[1], r[NR] }'
}
printf '%s' "$time_ratios" | summary time
printf '%s' "$peak_ratios" | summary peak
