#!/usr/bin/env bash
# The bridge's PC/SC layer beside pcscd + vsmartcard-vpcd, the same card emulator behind both:
# a C client doing 10,000 SCardTransmit (5-byte command, 258-byte answer), linked once to
# libtavrinpcsc.so (emulated token reader; its card inside the chip's process, and again behind
# the chip's TCP port, with hid_chip.py and with the compiled chip) and once to libpcsclite; then
# 1,000 list/connect/status/disconnect cycles with the RSS after the first 10 and after all. Rounds
# alternate; the last answers (transmit: the response; cycles: SCardStatus's protocol and ATR) are
# compared before any ratio is printed (build with -DNEXA_BENCH=ON, Release).
#   bench/hidreader/pcsc_layer.sh [build-dir] [rounds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
rounds=${2:-5}
dir="$build/bench/hidreader"

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
range() { sort -g | awk 'NR==1{lo=$1} {hi=$1} END {print lo "-" hi}'; }
# Field $3 of the rounds of two runs side by side, divided as the goal reads (the rounds ran in
# pairs, one right after the other, so each ratio saw about the same load).
pairs() { paste -d' ' <(printf '%s' "$1" | awk -v f="$3" 'NF{print $f}') \
    <(printf '%s' "$2" | awk -v f="$3" 'NF{print $f}') | awk '{printf "%.3f\n", $1 / $2}'; }

# ours: the card emulator inside the chip's process (client -> Unix socket -> chip + card); hop:
# the emulator in its own process behind the chip's TCP port (client -> Unix socket -> chip -> TCP
# -> card); compiled: the same hop for hop with the compiled chip (testing/hid/hid_chip) where
# pcscd + vpcd are compiled too; peer: client -> Unix socket -> pcscd with vpcd -> TCP -> card.
echo "load before: $(cat /proc/loadavg)"
ours="" hop="" compiled="" peer=""
for _ in $(seq "$rounds"); do
    ours+="$("$dir/bench_pcsc_layer" ours transmit 10000 "$dir/pcsc_replayer_layer")"$'\n'
    peer+="$("$dir/bench_pcsc_layer" pcscd transmit 10000 "$dir/pcsc_replayer_pcsclite")"$'\n'
    hop+="$("$dir/bench_pcsc_layer" ours-hop transmit 10000 "$dir/pcsc_replayer_layer")"$'\n'
    compiled+="$("$dir/bench_pcsc_layer" ours-compiled transmit 10000 "$dir/pcsc_replayer_layer")"$'\n'
done
for run in "$ours" "$hop" "$compiled"; do
    if [ "$(printf '%s' "$run" | awk 'NF{print $5}' | sort -u)" != \
         "$(printf '%s' "$peer" | awk 'NF{print $5}' | sort -u)" ]; then
        echo "answers differ" >&2
        exit 1
    fi
done
a=$(printf '%s' "$ours" | awk 'NF{print $2}' | median)
b=$(printf '%s' "$peer" | awk 'NF{print $2}' | median)
echo "layer transmits: median $a/s (range $(printf '%s' "$ours" | awk 'NF{print $2}' | range))"
echo "pcscd transmits: median $b/s (range $(printf '%s' "$peer" | awk 'NF{print $2}' | range))"
awk -v a="$a" -v b="$b" 'BEGIN {printf "transmit ratio (goal >= 1.0) %.2f\n", a / b}'
r=$(pairs "$ours" "$peer" 2)
echo "transmit ratio of each pair: median $(printf '%s\n' "$r" | median) (range $(printf '%s\n' "$r" | range))"
a=$(printf '%s' "$hop" | awk 'NF{print $2}' | median)
echo "layer transmits, card behind the chip's TCP port: median $a/s (range $(printf '%s' "$hop" | awk 'NF{print $2}' | range))"
r=$(pairs "$hop" "$peer" 2)
echo "  its ratio of each pair: median $(printf '%s\n' "$r" | median) (range $(printf '%s\n' "$r" | range))"
a=$(printf '%s' "$compiled" | awk 'NF{print $2}' | median)
echo "layer transmits, compiled chip, card behind its TCP port: median $a/s (range $(printf '%s' "$compiled" | awk 'NF{print $2}' | range))"
r=$(pairs "$compiled" "$peer" 2)
echo "  its ratio of each pair: median $(printf '%s\n' "$r" | median) (range $(printf '%s\n' "$r" | range))"

ours="" compiled="" peer=""
for _ in $(seq "$rounds"); do
    ours+="$("$dir/bench_pcsc_layer" ours cycles 1000 "$dir/pcsc_replayer_layer")"$'\n'
    peer+="$("$dir/bench_pcsc_layer" pcscd cycles 1000 "$dir/pcsc_replayer_pcsclite")"$'\n'
    compiled+="$("$dir/bench_pcsc_layer" ours-compiled cycles 1000 "$dir/pcsc_replayer_layer")"$'\n'
done
for run in "$ours" "$compiled" "$peer"; do
    if [ "$(printf '%s' "$run" | awk 'NF{print $1}' | sort -u)" != cycles ]; then
        echo "a cycle run failed" >&2
        exit 1
    fi
    if [ "$(printf '%s' "$run" | awk 'NF{print $9, $11}' | sort -u)" != \
         "$(printf '%s' "$peer" | awk 'NF{print $9, $11}' | sort -u)" ]; then
        echo "SCardStatus answers differ" >&2
        exit 1
    fi
done
a=$(printf '%s' "$ours" | awk 'NF{print $3}' | median)
b=$(printf '%s' "$peer" | awk 'NF{print $3}' | median)
echo "layer cycles: median $a us each (range $(printf '%s' "$ours" | awk 'NF{print $3}' | range))"
echo "pcscd cycles: median $b us each (range $(printf '%s' "$peer" | awk 'NF{print $3}' | range))"
awk -v a="$a" -v b="$b" 'BEGIN {printf "cycle time ratio (goal <= 1.0) %.2f\n", a / b}'
r=$(pairs "$ours" "$peer" 3)
echo "cycle time ratio of each pair: median $(printf '%s\n' "$r" | median) (range $(printf '%s\n' "$r" | range))"
a=$(printf '%s' "$compiled" | awk 'NF{print $3}' | median)
echo "layer cycles, compiled chip, card behind its TCP port: median $a us each (range $(printf '%s' "$compiled" | awk 'NF{print $3}' | range))"
awk -v a="$a" -v b="$b" 'BEGIN {printf "  its cycle time ratio (goal <= 1.0) %.2f\n", a / b}'
r=$(pairs "$compiled" "$peer" 3)
echo "  its ratio of each pair: median $(printf '%s\n' "$r" | median) (range $(printf '%s\n' "$r" | range))"
echo "SCardStatus in the last cycle, both: $(printf '%s' "$peer" | awk 'NF{print "protocol " $9 ", ATR " $11}' | sort -u)"
uptime
printf '%s' "$ours" | awk 'NF{d=$7-$5; print "layer RSS after 10: " $5 " KiB, after all: " $7 " KiB, growth " d " KiB (goal <= 1024)"}'
printf '%s' "$compiled" | awk 'NF{d=$7-$5; print "layer RSS (compiled chip) after 10: " $5 " KiB, after all: " $7 " KiB, growth " d " KiB (goal <= 1024)"}'

# The layer's own cost per transmit on an instant device beside pcscd's round trip with an
# instant vpcd card (both answer 90 00).
ours="" peer=""
for _ in $(seq "$rounds"); do
    ours+="$("$dir/bench_pcsc_instant" 20000)"$'\n'
    peer+="$(LD_LIBRARY_PATH="$build/testing/hid/lib" "$dir/bench_token_apdu" pcscd 20000)"$'\n'
done
a=$(printf '%s' "$ours" | awk 'NF{print $3}' | median)
b=$(printf '%s' "$peer" | awk 'NF{print $3}' | median)
echo "layer on an instant device: median $a us a transmit (range $(printf '%s' "$ours" | awk 'NF{print $3}' | range))"
echo "pcscd round trip, instant vpcd card: median $b us (range $(printf '%s' "$peer" | awk 'NF{print $3}' | range))"
