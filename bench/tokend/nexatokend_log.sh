#!/usr/bin/env bash
# NEXATOKEND's debug log beside the module's trace log, 10,000 lines each, same run; then both
# logs of the last round are deciphered and their lines counted.
#   bench/tokend/nexatokend_log.sh [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-$top/build-bench}"
out=$("$build/bench/tokend/bench_nexatokend_log")
echo "$out"
dir=$(echo "$out" | sed -n 's/^logs kept in \(.*\) for checking$/\1/p')
key=$(sed -n 's/^NEXA_LOG_KEY:STRING=//p' "$build/CMakeCache.txt")
iv=$(sed -n 's/^NEXA_LOG_IV:STRING=//p' "$build/CMakeCache.txt")
for side in ours4 module4; do
  file=$(ls "$dir/$side"/*.log.bin)
  lines=$(tail -c +17 "$file" | openssl enc -d -des-ede3-cfb -nopad -K "$key" -iv "$iv" |
          grep -c -e 'ComputeCrypt' -e 'C_Sign')
  echo "$side: $lines lines deciphered"
done
rm -rf "$dir"
