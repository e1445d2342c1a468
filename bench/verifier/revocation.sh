#!/usr/bin/env bash
# Benchmarks of the trust store's revocation check beside its peers, on CRLs of 50,000 and 300,000
# entries each with a reason code (made as bench/asn1/asn1.sh makes them) and served by python3's
# http.server on 127.0.0.1:
# - a fresh process fetching the CRL over HTTP, checking and storing it and looking one leaf up,
#   against openssl verify -crl_check -CAfile ca.pem -CRLfile crl.der leaf.pem: wall time and peak
#   memory of both, alternated, five rounds, verdicts compared every round;
# - 10,000 lookups (half of them listed, mode 1) against X509_CRL_get0_by_serial on the same
#   CRL; the time per lookup of both (median and range of five alternating rounds, the counts
#   listed compared), and ours at 300k against 50k.
# Both sides' verdicts are printed before any figure so that they can be compared.
#   bench/verifier/revocation.sh <build-dir made with -DNEXA_BENCH=ON> [work folder]
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
bench=$build/bench/verifier/verifier_revocation_bench
here=$(cd "$(dirname "$0")" && pwd)
cd "$work"
mkdir -p www
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory www "$port" >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true; [ -z "${2:-}" ] && rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj "/C=IT/O=Bench/CN=Bench CA" \
    -days 3650 -out ca.pem -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
cat > ca.cnf <<CONF
[ca]
default_ca = own
[own]
dir = $work
database = \$dir/index.txt
certificate = \$dir/ca.pem
private_key = \$dir/ca.key
crlnumber = \$dir/crlnumber
default_md = sha256
default_crl_days = 30
[crl_ext]
authorityKeyIdentifier = keyid:always
CONF
cat > leaf.ext <<EXT
crlDistributionPoints = URI:http://127.0.0.1:$port/crl.der
authorityKeyIdentifier = keyid
EXT
# The leaf is the 1000th entry of the CRL: serial 4096 + 999.
openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -subj /CN=leaf -out leaf.csr 2>/dev/null
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x13E7 -days 30 \
    -extfile leaf.ext -out leaf.pem 2>/dev/null

make_crl() {
    local n=$1 out=$2
    awk -v n="$n" 'BEGIN {
        for (i = 0; i < n; i++)
            printf "R\t351231235959Z\t240301120000Z,keyCompromise\t%016X\tunknown\t/CN=entry\n", 4096 + i
    }' > index.txt
    echo 1000 > crlnumber
    openssl ca -batch -gencrl -config ca.cnf -crlexts crl_ext -out crl.pem 2>/dev/null
    openssl crl -in crl.pem -outform DER -out "$out"
}

source "$here/../pairs.sh"
q() { printf '%q ' "$@"; }
for n in 50000 300000; do
    make_crl $n www/crl.der
    echo "== $n entries with reasons, $(stat -c %s www/crl.der) bytes"
    echo "ours: $("$bench" check ca.pem leaf.pem)"
    echo "openssl verify: $(openssl verify -crl_check -CAfile ca.pem -CRLfile www/crl.der leaf.pem 2>&1 | tail -n 1)"
    # Both verdicts as one word; openssl verify exits with 2 for a revoked leaf.
    compare_pairs 5 "ours (fetch, check, store, lookup)" \
        "$(q "$bench" check ca.pem leaf.pem) | cut -d';' -f1" \
        "openssl verify -crl_check" \
        "if $(q openssl verify -crl_check -CAfile ca.pem -CRLfile www/crl.der leaf.pem) 2>&1 |
             grep -q 'certificate revoked'; then echo revoked; else echo good; fi"
    echo "== 10,000 lookups, half of them listed (ns per lookup)"
    rm -f lookups.ours lookups.peer
    for round in 1 2 3 4 5; do
        for side in $( ((round % 2)) && echo ours peer || echo peer ours); do
            if [ $side = ours ]; then
                out=$("$bench" check ca.pem leaf.pem 1000 10000)
            else
                out=$("$bench" peer www/crl.der 1000 10000)
            fi
            echo "${out%%;*} $(echo "$out" | sed 's/.*; \([0-9.]*\) ns.*/\1/')" >> lookups.$side
        done
    done
    if [ "$(cut -d' ' -f1-4 lookups.ours | sort -u)" != "$(cut -d' ' -f1-4 lookups.peer | sort -u)" ]; then
        echo "the lookups found different counts listed" >&2
        exit 1
    fi
    echo "5 alternating rounds, $(head -n 1 lookups.ours | cut -d' ' -f1-4) on both sides"
    echo "ours: $(median_range lookups.ours 5) ns; X509_CRL_get0_by_serial: $(median_range lookups.peer 5) ns"
done
