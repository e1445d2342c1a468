#!/usr/bin/env bash
# Loopback transfers of 1 GiB through Socket beside socat -u, ours and socat's runs alternating,
# five pairs, each run against a fresh socat at the other end:
# - receiving: socket_bench receive (receiveIntoBuffer in pieces of 1 MiB) against
#   socat -u TCP:... STDOUT, the sender being socat -u FILE:... TCP-LISTEN;
# - sending: socket_bench send (send in pieces of 1 MiB) against socat -u FILE:... TCP:..., the
#   receiver being socat -u TCP-LISTEN:... STDOUT.
# Before the timed rounds every direction's output is compared, by SHA-256, with the data sent.
# Timed rounds write to /dev/null; each prints wall seconds, and the end the median and range of
# socat's time over ours (above 1: ours is faster).
#   bench/socket/socket.sh <build-dir made with -DNEXA_BENCH=ON> [work folder] [MiB]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
work=${2:-}
megabytes=${3:-1024}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
bench=$build/bench/socket/socket_bench
piece=1048576
cd "$work"

echo "== preparing $megabytes MiB"
head -c "$((megabytes * 1024 * 1024))" /dev/urandom > data.bin
expected=$(sha256sum < data.bin | cut -d' ' -f1)

free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_listening() {
    local hex
    hex=$(printf '%04X' "$1")
    until grep -q "0100007F:$hex 00000000:0000 0A" /proc/net/tcp; do sleep 0.01; done
}
now() { date +%s.%N; }

# Receiving: $1 = ours|socat, $2 = where the received bytes go.
receive_run() {
    local port sender start end
    port=$(free_port)
    socat -u FILE:data.bin "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" &
    sender=$!
    wait_listening "$port"
    start=$(now)
    if [ "$1" = ours ]; then
        "$bench" receive "$port" $piece 2>/dev/null > "$2"
    else
        socat -u "TCP:127.0.0.1:$port" STDOUT > "$2"
    fi
    end=$(now)
    wait $sender
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

# Sending: $1 = ours|socat, $2 = where the receiving socat puts the bytes.
send_run() {
    local port receiver start end
    port=$(free_port)
    socat -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" STDOUT > "$2" &
    receiver=$!
    wait_listening "$port"
    start=$(now)
    if [ "$1" = ours ]; then
        "$bench" send "$port" data.bin $piece 2>/dev/null
    else
        socat -u FILE:data.bin "TCP:127.0.0.1:$port"
    fi
    wait $receiver
    end=$(now)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

echo "== outputs compared with the data"
for direction in receive send; do
    for who in ours socat; do
        ${direction}_run $who out.bin > /dev/null
        [ "$(sha256sum < out.bin | cut -d' ' -f1)" = "$expected" ] ||
            { echo "$direction by $who: bytes differ"; exit 1; }
        echo "$direction by $who: $megabytes MiB as sent"
    done
done
rm -f out.bin

summary() {
    sort -n | awk '{ r[NR] = $1 } END { printf "socat/ours: median %.3f, range %.3f-%.3f\n", r[int((NR + 1) / 2)], r[1], r[NR] }'
}

for direction in receive send; do
    echo "== ${direction}: seconds"
    ratios=""
    for round in 1 2 3 4 5; do
        ours=$(${direction}_run ours /dev/null)
        theirs=$(${direction}_run socat /dev/null)
        ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", b / a }')
        ratios="$ratios$ratio"$'\n'
        awk -v r=$round -v a="$ours" -v b="$theirs" -v m="$megabytes" \
            'BEGIN { printf "round %d: ours %.3f s (%.0f MiB/s), socat -u %.3f s (%.0f MiB/s)\n", r, a, m / a, b, m / b }'
    done
    printf '%s' "$ratios" | summary
done
