#!/usr/bin/env bash
# PAdES signing of a 50 MB PDF (incompressible streams) against the least any signer must do.
#   ours: `pades_tool prepare` + `openssl cms -sign -binary -noattr` of the to-sign file
#         + `pades_tool finish`
#   peer: `sha256sum` of the input + `openssl pkeyutl -sign` of one digest (RSA-2048)
# Rounds alternate ours and the peer's; every output is checked. Prints the wall time of each
# round, the medians and their ratio, and the peak resident memory of pades_tool beside the size.
#   bench/pdf/pades_sign.sh BUILD-DIR [MIB] [ROUNDS]   (a Release build with -DNEXA_BENCH=ON)
set -euo pipefail
export LC_ALL=C
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build directory}" && pwd)
mib=${2:-50}
rounds=${3:-7}
tool=$build/pdf/tests/pades_tool
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$top/testing/pdf/make_fixtures.py" big "$mib" "$work/input.pdf"
openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.pem"
openssl req -x509 -new -key "$work/key.pem" -subj "/CN=Banco di prova" -days 2 \
    -out "$work/cert.pem" 2> /dev/null
size=$(stat -c %s "$work/input.pdf")

ours() {
    rm -f "$work/revised.pdf" "$work/tosign" "$work/sig.p7s" "$work/signed.pdf"
    /usr/bin/time -f %M -o "$work/rss-prepare" \
        "$tool" prepare "$work/input.pdf" "$work/revised.pdf" "$work/tosign" --noclean \
        --name "Banco di prova" > /dev/null 2>&1
    openssl cms -sign -binary -noattr -md sha256 -outform DER -signer "$work/cert.pem" \
        -inkey "$work/key.pem" -in "$work/tosign" -out "$work/sig.p7s"
    /usr/bin/time -f %M -o "$work/rss-finish" \
        "$tool" finish "$work/revised.pdf" "$work/sig.p7s" "$work/signed.pdf" > /dev/null 2>&1
}

peer() {
    sha256sum "$work/input.pdf" | cut -d' ' -f1 | perl -ne 'chomp; print pack("H*", $_)' > "$work/digest"
    openssl pkeyutl -sign -inkey "$work/key.pem" -pkeyopt digest:sha256 -in "$work/digest" \
        -out "$work/peer.sig"
}

check() {
    cmp -n "$size" "$work/input.pdf" "$work/signed.pdf"
    qpdf --check "$work/signed.pdf" > /dev/null
    /usr/bin/python3 "$top/testing/pdf/pades_inspect.py" byterange "$work/signed.pdf" "$work/cut"
    cmp "$work/cut" "$work/tosign"
    openssl cms -verify -binary -inform DER -in "$work/sig.p7s" -content "$work/cut" -noverify \
        -out /dev/null 2> /dev/null
    openssl pkeyutl -verify -pubin -inkey <(openssl pkey -in "$work/key.pem" -pubout) \
        -pkeyopt digest:sha256 -in "$work/digest" -sigfile "$work/peer.sig" > /dev/null
}

calc() { awk "BEGIN { print $1 }"; }

# Once to warm the page cache, and to fail early.
ours
peer
check
ours_times=()
peer_times=()
for ((i = 1; i <= rounds; i++)); do
    start=$EPOCHREALTIME; ours; end=$EPOCHREALTIME
    ours_times+=("$(calc "$end - $start")")
    start=$EPOCHREALTIME; peer; end=$EPOCHREALTIME
    peer_times+=("$(calc "$end - $start")")
    check
    printf 'round %d: ours %.3f s, peer %.3f s\n' "$i" "${ours_times[-1]}" "${peer_times[-1]}"
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
m_ours=$(median "${ours_times[@]}")
m_peer=$(median "${peer_times[@]}")
printf 'input: %d bytes\n' "$size"
printf 'median: ours %.3f s, peer %.3f s, ratio %.2f (goal <= 1.20)\n' "$m_ours" "$m_peer" \
    "$(calc "$m_ours / $m_peer")"
for step in prepare finish; do
    kib=$(cat "$work/rss-$step")
    printf 'pades_tool %s: %d KiB peak RSS, %.2f x the file (goal <= 1.50)\n' "$step" "$kib" \
        "$(calc "$kib * 1024 / $size")"
done
