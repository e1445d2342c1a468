#!/usr/bin/env bash
# Benchmarks of the PKI types beside their peer, whole process against whole process on the same
# file, ours and the peer's run alternately, pair after pair; medians and ranges of the wall time
# and of the peak memory, the load average before and after:
# - decoding and re-encoding CRLs of 50,000 and 300,000 entries made by openssl ca -gencrl (once
#   without entry extensions, once with a reason code on every entry), against
#   openssl crl -inform DER -noout; our re-encoding is first compared with openssl's -outform DER
#   (and the file) before any ratio is printed; our decode+encode time per entry at 300k against
#   50k;
# - checking the signature of the 300,000-entry CRL as the verification engine does it (the file in
#   a SecureBuffer on the built-in token, decodeWithTbsDigest, verifySignature with the CA's key),
#   against openssl crl -inform DER -CAfile ca.pem -noout.
#   bench/asn1/asn1.sh <build-dir made with -DNEXA_BENCH=ON> [work folder] [pairs, default 7]
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-}
pairs=${3:-7}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
bench=$build/bench/asn1/asn1_crl_bench
cd "$work"

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj "/C=IT/O=Bench/CN=Bench CA" \
    -days 3650 -out ca.pem 2>/dev/null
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

# An index of n revoked serials, optionally each with a reason, then its CRL in DER.
make_crl() {
    local n=$1 reason=$2 out=$3
    awk -v n="$n" -v reason="$reason" 'BEGIN {
        for (i = 0; i < n; i++)
            printf "R\t351231235959Z\t240301120000Z%s\t%016X\tunknown\t/CN=entry\n", reason, 4096 + i
    }' > index.txt
    echo 1000 > crlnumber
    openssl ca -batch -gencrl -config ca.cnf -crlexts crl_ext -out crl.pem 2>/dev/null
    openssl crl -in crl.pem -outform DER -out "$out"
}

# One whole run of the command: "<seconds> <peak KB>" on standard output; its own output goes to
# $work/last.out (standard output) and $work/last.err.
timed() {
    local start end
    start=$EPOCHREALTIME
    /usr/bin/time -f "%M" -o "$work/last.rss" "$@" > "$work/last.out" 2> "$work/last.err"
    end=$EPOCHREALTIME
    echo "$(echo "$end - $start" | bc -l) $(cat "$work/last.rss")"
}

# "median (low-high)" of the numbers on standard input, each printed with the format (%.3f).
summary() {
    sort -g | awk -v f="${1:-%.3f}" '{ v[NR] = $1 }
        END { printf f " (" f "-" f ")", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Runs the arrays ours and peer alternately, $pairs times each; prints medians, ranges, the ratio
# of the median times and of the median peak memories. Our per-entry figures (the bench's
# "per entry" field) are kept in $work/per-entry.
compare() {
    local label=$1 i
    : > "$work/ours.t"; : > "$work/peer.t"; : > "$work/ours.m"; : > "$work/peer.m"
    : > "$work/per-entry"
    for ((i = 0; i < pairs; i++)); do
        read -r t m <<< "$(timed "${ours[@]}")"
        echo "$t" >> "$work/ours.t"; echo "$m" >> "$work/ours.m"
        grep -o 'per entry [0-9.]*' "$work/last.out" | awk '{ print $3 }' >> "$work/per-entry" || true
        read -r t m <<< "$(timed "${peer[@]}")"
        echo "$t" >> "$work/peer.t"; echo "$m" >> "$work/peer.m"
    done
    local ot pt om pm
    ot=$(median < "$work/ours.t"); pt=$(median < "$work/peer.t")
    om=$(median < "$work/ours.m"); pm=$(median < "$work/peer.m")
    echo "$label, $pairs pairs alternating:"
    echo "  ours    $(summary < "$work/ours.t") s, peak $(summary %d < "$work/ours.m") KB"
    echo "  ${peer[0]} $(summary < "$work/peer.t") s, peak $(summary %d < "$work/peer.m") KB"
    printf '  ours / peer: time %.2fx, peak memory %.2fx\n' "$(echo "$ot / $pt" | bc -l)" \
        "$(echo "$om / $pm" | bc -l)"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A perEntry
for kind in plain reasons; do
    reason=""
    [ $kind = reasons ] && reason=",keyCompromise"
    for n in 50000 300000; do
        crl=crl-$kind-$n.der
        make_crl $n "$reason" $crl
        echo "== $n entries ($kind), $(stat -c %s $crl) bytes"
        # Same output first: our re-encoding, openssl's and the file agree.
        "$bench" $crl -o ours.der
        openssl crl -inform DER -in $crl -outform DER -out peer.der
        if ! cmp -s ours.der peer.der || ! cmp -s ours.der $crl; then
            echo "re-encodings differ: no figures for $crl" >&2
            exit 1
        fi
        echo "  re-encoding: identical to openssl crl -outform DER and to the file"
        ours=("$bench" $crl)
        peer=(openssl crl -inform DER -in $crl -noout)
        compare "decode + re-encode vs openssl crl -noout"
        perEntry[$kind-$n]=$(median < "$work/per-entry")
        echo "  our decode+encode per entry: $(summary < "$work/per-entry") us"
        if [ $n = 300000 ]; then
            "$bench" $crl ca.pem > /dev/null
            openssl crl -inform DER -in $crl -CAfile ca.pem -noout 2>&1 | grep -q "verify OK"
            ours=("$bench" $crl ca.pem)
            peer=(openssl crl -inform DER -in $crl -CAfile ca.pem -noout)
            compare "signature check (both verify) vs openssl crl -CAfile -noout"
        fi
    done
    printf '== per entry at 300k / at 50k (%s): %.2fx\n' $kind \
        "$(echo "${perEntry[$kind-300000]} / ${perEntry[$kind-50000]}" | bc -l)"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
