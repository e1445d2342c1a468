#!/usr/bin/env bash
# A CRL of about 20 MB fetched from a private slapd on 127.0.0.1 through LDAPConnection (bind,
# search, unbind) beside `ldapsearch -x -tt` of the same entry, ours and ldapsearch's runs
# alternating, five pairs. Before the timed rounds both outputs are compared, by SHA-256, with the
# CRL. Both run under GNU time; each round prints wall seconds and peak memory, the end the median
# and range of ldapsearch's time over ours (above 1: ours is faster).
#   bench/ldap/ldap.sh <build-dir made with -DNEXA_BENCH=ON> [work folder] [revoked entries]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
work=${2:-}
entries=${3:-930000}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'kill ${server:-} 2>/dev/null || true; rm -rf "$work"' EXIT
else
    trap 'kill ${server:-} 2>/dev/null || true' EXIT
fi
bench=$build/bench/ldap/ldap_bench
mkdir -p "$work" && cd "$work"
work=$(pwd)

echo "== preparing a CRL of $entries revoked certificates"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=Bench -days 30 \
    -keyout ca.key -out ca.pem 2>/dev/null
/usr/bin/python3 -c "
import sys
with open('index.txt', 'w') as out:
    for i in range(1, $entries + 1):
        out.write('R\t301231000000Z\t240101000000Z\t%08X\tunknown\t/CN=x\n' % i)
"
echo 01 > crlnumber
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=%s/index.txt\ncrlnumber=%s/crlnumber\ndefault_md=sha256\ndefault_crl_days=30\n' \
    "$work" "$work" > ca.cnf
openssl ca -batch -gencrl -config ca.cnf -keyfile ca.key -cert ca.pem -out crl.pem 2>/dev/null
openssl crl -in crl.pem -outform DER -out crl.der
size=$(stat -c %s crl.der)
expected=$(sha256sum < crl.der | cut -d' ' -f1)
echo "CRL of $size bytes"

mkdir -p db
cat > slapd.conf <<CONF
include /etc/ldap/schema/core.schema
pidfile $work/slapd.pid
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
maxsize 1073741824
suffix "o=bench"
rootdn "cn=admin,o=bench"
directory $work/db
CONF
printf 'dn: o=bench\nobjectClass: organization\no: bench\n\ndn: cn=CA,o=bench\nobjectClass: cRLDistributionPoint\ncn: CA\ncertificateRevocationList;binary:< file://%s/crl.der\n' \
    "$work" > entry.ldif
slapadd -q -f slapd.conf -l entry.ldif
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
slapd -d 0 -f slapd.conf -h "ldap://127.0.0.1:$port/" 2>/dev/null &
server=$!
until ldapsearch -x -H "ldap://127.0.0.1:$port" -b o=bench -s base >/dev/null 2>&1; do sleep 0.05; done

attribute='certificateRevocationList;binary'
now() { date +%s.%N; }
# $1 = ours|ldapsearch, $2 = folder for the value; prints "seconds peak-KiB".
run() {
    local start end peak=0
    rm -rf "$2" && mkdir -p "$2"
    start=$(now)
    if [ "$1" = ours ]; then
        peak=$( { /usr/bin/time -f %M "$bench" "$port" cn=CA,o=bench "$attribute" "$2/value" 2>&1 >/dev/null; } | tail -1)
    else
        peak=$( { /usr/bin/time -f %M ldapsearch -x -LLL -o ldif-wrap=no -tt -T "$2" \
            -H "ldap://127.0.0.1:$port" -b cn=CA,o=bench -s base '(objectclass=*)' "$attribute" \
            modifyTimestamp 2>&1 > "$2/ldif"; } | tail -1)
    fi
    end=$(now)
    awk -v s="$start" -v e="$end" -v p="$peak" 'BEGIN { printf "%.3f %s", e - s, p }'
}

echo "== outputs compared with the CRL"
run ours "$work/out-ours" > /dev/null
run ldapsearch "$work/out-theirs" > /dev/null
theirs_file=$(sed -n "s|^$attribute:< file://||p" out-theirs/ldif)
for file in out-ours/value "$theirs_file"; do
    [ "$(sha256sum < "$file" | cut -d' ' -f1)" = "$expected" ] || { echo "$file: bytes differ"; exit 1; }
    echo "$file: the CRL"
done

echo "== seconds"
ratios=""
for round in 1 2 3 4 5; do
    read -r ours peak <<< "$(run ours "$work/out-ours")"
    read -r theirs theirPeak <<< "$(run ldapsearch "$work/out-theirs")"
    ratios="$ratios$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", b / a }')"$'\n'
    awk -v r=$round -v a="$ours" -v b="$theirs" -v p="$peak" -v q="$theirPeak" -v n="$size" \
        'BEGIN { printf "round %d: ours %.3f s (peak %.1f MB = %.2fx the CRL), ldapsearch -x -tt %.3f s (peak %.1f MB)\n", r, a, p * 1024 / 1e6, p * 1024 / n, b, q * 1024 / 1e6 }'
done
printf '%s' "$ratios" | sort -n | awk '{ r[NR] = $1 } END { printf "ldapsearch/ours: median %.3f, range %.3f-%.3f\n", r[int((NR + 1) / 2)], r[1], r[NR] }'
