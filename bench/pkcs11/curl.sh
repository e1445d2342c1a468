#!/usr/bin/env bash
# A 64 MiB body from a python3 server on 127.0.0.1 through the curl library (perform with a Lua
# write callback, and url_post) beside `curl -s -o /dev/null` on the same URL, alternating rounds;
# outputs compared first; url_post's peak memory (maximum resident size) beside the body's size.
#   bench/pkcs11/curl.sh [build-dir] [rounds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
rounds=${2:-7}
run="$build/bench/pkcs11/bench_luarun"
script="$top/bench/pkcs11/curl_bench.lua"
work=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
head -c $((64 << 20)) /dev/urandom > "$work/body.bin"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 "$top/testing/netpeers/http_stand_in.py" "$port" "$work" /dev/null &
server=$!
url="http://127.0.0.1:$port/files/body.bin"
for _ in $(seq 50); do curl -s -o /dev/null "$url" 2>/dev/null && break; sleep 0.1; done

"$run" "$script" "$url" perform "$work/perform.out" > /dev/null
"$run" "$script" "$url" post "$work/post.out" > /dev/null
curl -s -o "$work/curl.out" "$url"
cmp "$work/body.bin" "$work/perform.out" && cmp "$work/body.bin" "$work/post.out" &&
  cmp "$work/body.bin" "$work/curl.out" && echo "outputs: all three equal the 64 MiB body"

seconds() { local s; s=$(date +%s.%N); "$@" > /dev/null; echo "$(date +%s.%N) - $s" | bc -l; }
: > "$work/perform.t"; : > "$work/post.t"; : > "$work/curl.t"
for _ in $(seq "$rounds"); do
  seconds "$run" "$script" "$url" perform >> "$work/perform.t"
  seconds curl -s -o /dev/null "$url" >> "$work/curl.t"
  seconds "$run" "$script" "$url" post >> "$work/post.t"
done
summary() { sort -g "$1" | awk '{v[NR]=$1} END {printf "median %.3f s (range %.3f-%.3f)", v[int((NR+1)/2)], v[1], v[NR]}'; }
median() { sort -g "$1" | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "perform (Lua callback): $(summary "$work/perform.t")"
echo "url_post:               $(summary "$work/post.t")"
echo "curl -s -o /dev/null:   $(summary "$work/curl.t")"
echo "speed ratio perform/curl: $(echo "$(median "$work/curl.t") / $(median "$work/perform.t")" | bc -l | cut -c1-5)x"
echo "speed ratio url_post/curl: $(echo "$(median "$work/curl.t") / $(median "$work/post.t")" | bc -l | cut -c1-5)x"
rss=$(/usr/bin/time -f %M "$run" "$script" "$url" post 2>&1 >/dev/null | tail -1)
base=$(/usr/bin/time -f %M "$run" "$script" "$url/none" perform 2>&1 >/dev/null | tail -1 || true)
echo "url_post peak resident: ${rss} KiB for a 65536 KiB body (bare runner: ${base} KiB)"
