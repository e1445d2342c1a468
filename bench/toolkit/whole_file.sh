#!/usr/bin/env bash
# Whole-file jobs as a user runs them: a whole process of ours against the peer's whole process on
# the same file, run by run in alternation (ours, then the peer's, per pair), after checking that
# both give the same result:
# - Base64 of 100 MB: toolkit_base64_bench encode (whole text in one Buffer) and encode-out-stream
#   (the text written in blocks), both from the file loaded whole into a Buffer, against
#   base64 FILE > /dev/null; our text has no line breaks, so it is compared with base64 -w 0's;
# - SHA-256 of 256 MiB: the file loaded into a SecureBuffer and digested on the built-in token
#   (toolkit_device_bench file-digest) against openssl dgst -sha256 -r FILE.
# Each job prints the median and range over the pairs of the wall-clock and the CPU (user + system)
# seconds, and the ratios of the medians (ours / peer); the load average is printed before and
# after.
#   bench/toolkit/whole_file.sh <build dir made with -DNEXA_BENCH=ON> [pairs, at least 5] [work folder]
set -euo pipefail
build=$(cd "$1" && pwd)
pairs=${2:-7}
work=${3:-}
if [ "$pairs" -lt 5 ]; then
    echo "at least 5 pairs" >&2
    exit 2
fi
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
bin=$build/bench/toolkit
cd "$work"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== preparing 100 MB and 256 MiB of random content"
head -c 100000000 /dev/urandom > plain
head -c $((256 * 1024 * 1024)) /dev/urandom > content
cat plain content > /dev/null

# Appends "wall cpu" of one run of the command (its standard output discarded) to the file $1.
timed() {
    local into=$1
    shift
    /usr/bin/time -f "%e %U %S" -o time.out "$@" > /dev/null
    awk '{ printf "%s %.2f\n", $1, $2 + $3 }' time.out >> "$into"
}

# Median and range of the column of a timing file.
summary() {
    python3 - "$@" <<'PY'
import statistics, sys
ours = [list(map(float, l.split())) for l in open(sys.argv[1])]
peer = [list(map(float, l.split())) for l in open(sys.argv[2])]
for column, name in ((0, "wall"), (1, "cpu ")):
    o = [r[column] for r in ours]
    p = [r[column] for r in peer]
    mo, mp = statistics.median(o), statistics.median(p)
    ratio = mo / mp if mp > 0 else float("nan")
    print(f"  {name}: ours {mo:.2f} s [{min(o):.2f}-{max(o):.2f}], "
          f"peer {mp:.2f} s [{min(p):.2f}-{max(p):.2f}], ratio {ratio:.2f}")
PY
}

# pair <label> <ours command...> -- <peer command...>
pair() {
    local label=$1
    shift
    local ours=() peer=()
    while [ "$1" != "--" ]; do
        ours+=("$1")
        shift
    done
    shift
    peer=("$@")
    rm -f ours.times peer.times
    for _ in $(seq "$pairs"); do
        timed ours.times "${ours[@]}"
        timed peer.times "${peer[@]}"
    done
    echo "== $label, $pairs pairs"
    summary ours.times peer.times
}

echo "== checking results"
"$bin/toolkit_base64_bench" encode plain ours.b64
base64 -w 0 plain | cmp - ours.b64
"$bin/toolkit_base64_bench" encode-out-stream plain ours-stream.b64
cmp ours.b64 ours-stream.b64
base64 -d ours.b64 | cmp - plain
ours=$("$bin/toolkit_device_bench" file-digest content)
peer=$(openssl dgst -sha256 -r content)
echo "ours: $ours"
echo "peer: $peer"
[ "$ours" = "$peer" ]
echo "results agree"

pair "Base64 of 100 MB, whole text in one Buffer, against base64 FILE > /dev/null" \
    "$bin/toolkit_base64_bench" encode plain /dev/null -- base64 plain
pair "Base64 of 100 MB, text written in blocks, against base64 FILE > /dev/null" \
    "$bin/toolkit_base64_bench" encode-out-stream plain /dev/null -- base64 plain
pair "SHA-256 of 256 MiB in a SecureBuffer on the built-in token, against openssl dgst -sha256" \
    "$bin/toolkit_device_bench" file-digest content -- openssl dgst -sha256 -r content
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
