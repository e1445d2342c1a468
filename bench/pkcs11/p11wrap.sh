#!/usr/bin/env bash
# p11wrap over softhsm2 (a private token store) beside python3-pykcs11 making the same calls:
# 1,000 find_objects + get_attribute_value rounds and 200 RSA-2048 sign_buffer calls, alternating
# runs, outputs (last modulus, last signature) compared first.
#   bench/pkcs11/p11wrap.sh [build-dir] [rounds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
rounds=${2:-5}
run="$build/bench/pkcs11/bench_luarun"
here="$top/bench/pkcs11"
softhsm=/usr/lib/softhsm/libsofthsm2.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/tokens" > "$work/softhsm2.conf"
export SOFTHSM2_CONF="$work/softhsm2.conf"
softhsm2-util --init-token --free --label bench --so-pin 654321 --pin 123456 > /dev/null
pkcs11-tool --module "$softhsm" --login --pin 123456 --keypairgen --key-type rsa:2048 \
  --label benchkey --id 01 > /dev/null

seconds() { local s; s=$(date +%s.%N); "$@" > /dev/null; echo "$(date +%s.%N) - $s" | bc -l; }
summary() { sort -g "$1" | awk '{v[NR]=$1} END {printf "median %.3f s (range %.3f-%.3f)", v[int((NR+1)/2)], v[1], v[NR]}'; }
median() { sort -g "$1" | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
for mode in find:1000 sign:200; do
  name=${mode%%:*}; count=${mode#*:}
  ours=$("$run" "$here/p11wrap_bench.lua" "$softhsm" "$name" 1)
  theirs=$(/usr/bin/python3 "$here/p11wrap_pykcs11.py" "$softhsm" "$name" 1)
  [ "$ours" = "$theirs" ] && echo "$name: outputs equal" || { echo "$name: outputs differ"; exit 1; }
  : > "$work/ours.t"; : > "$work/theirs.t"
  for _ in $(seq "$rounds"); do
    seconds "$run" "$here/p11wrap_bench.lua" "$softhsm" "$name" "$count" >> "$work/ours.t"
    seconds /usr/bin/python3 "$here/p11wrap_pykcs11.py" "$softhsm" "$name" "$count" >> "$work/theirs.t"
  done
  echo "$name x$count p11wrap:  $(summary "$work/ours.t")"
  echo "$name x$count pykcs11:  $(summary "$work/theirs.t")"
  echo "$name ratio (pykcs11 time / p11wrap time): $(echo "$(median "$work/theirs.t") / $(median "$work/ours.t")" | bc -l | cut -c1-5)x"
done
