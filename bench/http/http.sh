#!/usr/bin/env bash
# CRL downloads of 100 MB from python3's http.server on 127.0.0.1 through HttpClient beside curl,
# ours and curl's runs alternating, seven pairs each (or as many as asked):
# - a DER body: http_bench against curl -s -o FILE;
# - the same body as Base64 (lines of 76): http_bench against curl -s URL | base64 -d > FILE.
# Before the timed rounds both outputs are compared, by SHA-256, with the DER. Timed rounds write
# to /dev/null; ours and curl run under GNU time; each round prints wall seconds and peak memory,
# the end the median and range of curl's time over ours (above 1: ours is faster).
#   bench/http/http.sh <build-dir made with -DNEXA_BENCH=ON> [work folder] [MB] [pairs]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
work=${2:-}
megabytes=${3:-100}
pairs=${4:-7}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'kill ${server:-} 2>/dev/null || true; rm -rf "$work"' EXIT
else
    trap 'kill ${server:-} 2>/dev/null || true' EXIT
fi
bench=$build/bench/http/http_bench
mkdir -p "$work" && cd "$work"

echo "== preparing a DER body of $megabytes MB and its Base64"
content=$((megabytes * 1000 * 1000 - 6))
/usr/bin/python3 -c "import sys; sys.stdout.buffer.write(bytes([0x30, 0x84]) + ($content).to_bytes(4, 'big'))" > body.der
head -c "$content" /dev/urandom >> body.der
base64 body.der > body.b64
expected=$(sha256sum < body.der | cut -d' ' -f1)

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$work" "$port" > /dev/null 2>&1 &
server=$!
until curl -s -o /dev/null "http://127.0.0.1:$port/"; do sleep 0.05; done
url=http://127.0.0.1:$port

now() { date +%s.%N; }
# $1 = ours|curl, $2 = der|b64, $3 = output; prints "seconds peak-KiB".
run() {
    local start end peak
    start=$(now)
    if [ "$1" = ours ]; then
        peak=$( { /usr/bin/time -f %M "$bench" "$url/body.$2" "$3" 2>&1 >/dev/null; } | tail -1)
    elif [ "$2" = der ]; then
        peak=$( { /usr/bin/time -f %M curl -s -o "$3" "$url/body.der" 2>&1; } | tail -1)
    else
        /usr/bin/time -f %M -o peak.txt curl -s "$url/body.b64" | base64 -d > "$3"
        peak=$(tail -1 peak.txt)
    fi
    end=$(now)
    awk -v s="$start" -v e="$end" -v p="$peak" 'BEGIN { printf "%.3f %s", e - s, p }'
}

echo "== outputs compared with the DER"
for kind in der b64; do
    for who in ours curl; do
        run $who $kind out.bin > /dev/null
        [ "$(sha256sum < out.bin | cut -d' ' -f1)" = "$expected" ] ||
            { echo "$kind by $who: bytes differ"; exit 1; }
        echo "$kind by $who: the DER body"
    done
done
rm -f out.bin

summary() {
    sort -n | awk '{ r[NR] = $1 } END { printf "curl/ours: median %.3f, range %.3f-%.3f\n", r[int((NR + 1) / 2)], r[1], r[NR] }'
}

for kind in der b64; do
    echo "== $kind body: seconds"
    ratios=""
    for round in $(seq "$pairs"); do
        read -r ours peak <<< "$(run ours $kind /dev/null)"
        read -r theirs theirPeak <<< "$(run curl $kind /dev/null)"
        ratios="$ratios$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", b / a }')"$'\n'
        awk -v r=$round -v a="$ours" -v b="$theirs" -v p="$peak" -v q="$theirPeak" -v m="$megabytes" \
            'BEGIN { printf "round %d: ours %.3f s (peak %.1f MB = %.2fx the body), curl %.3f s (peak %.1f MB)\n", r, a, p * 1.024 / 1000, p * 1.024 / 1000 / m, b, q * 1.024 / 1000 }'
    done
    printf '%s' "$ratios" | summary
done
