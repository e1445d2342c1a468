#!/usr/bin/env bash
# "Firma PDF" of a 50 MB PDF (app_driver pades: open, placement OK, sign on softhsm2, reopen and
# verify; the program's start and the opening of the input included) against pdfsig
# -add-signature with an NSS database holding the same key, plus pdfsig of its output.
#   bench/app/pades.sh BUILD-DIR [WORK-DIR] [MB] [RUNS]
# BUILD-DIR needs the app_driver target (configure with NEXA_TESTS=ON). Prints, for alternating
# runs, the wall seconds and peak KB of each side; checks that pdfsig finds both outputs valid and
# whole, and that ours starts with the input's bytes.
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
mb=${3:-50}
runs=${4:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$work"
cd "$work"
source "$here/signing/common.sh"
setup_token
mkdir -p data config tmp
# Page 1 carries a line of text; the bytes are in 1 MB images of random pixels on the pages after.
/usr/bin/python3 - "$mb" <<'PY'
import os, sys
side = 591  # 591 x 591 x 3 bytes: 1 MB
n = int(sys.argv[1])
objs = [b'<< /Type /Catalog /Pages 2 0 R >>', None]
kids = []
def add(body):
    objs.append(body)
    return len(objs)
text = b'BT /F1 24 Tf 72 720 Td (Documento di prova) Tj ET'
font = add(b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>')
content = add(b'<< /Length %d >>\nstream\n' % len(text) + text + b'\nendstream')
kids.append(add(b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents %d 0 R '
                b'/Resources << /Font << /F1 %d 0 R >> >> >>' % (content, font)))
draw = b'q 500 0 0 500 47 171 cm /Im0 Do Q'
for _ in range(n):
    pixels = os.urandom(side * side * 3)
    image = add(b'<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB '
                b'/BitsPerComponent 8 /Length %d >>\nstream\n' % (side, side, len(pixels)) +
                pixels + b'\nendstream')
    shown = add(b'<< /Length %d >>\nstream\n' % len(draw) + draw + b'\nendstream')
    kids.append(add(b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents %d 0 R '
                    b'/Resources << /XObject << /Im0 %d 0 R >> >> >>' % (shown, image)))
objs[1] = b'<< /Type /Pages /Kids [%s] /Count %d >>' % (
    b' '.join(b'%d 0 R' % k for k in kids), len(kids))
with open('doc.pdf', 'wb') as out:
    out.write(b'%PDF-1.4\n')
    offsets = []
    for number, body in enumerate(objs, 1):
        offsets.append(out.tell())
        out.write(b'%d 0 obj\n' % number + body + b'\nendobj\n')
    table = out.tell()
    out.write(b'xref\n0 %d\n0000000000 65535 f \n' % (len(objs) + 1))
    out.write(b''.join(b'%010d 00000 n \n' % o for o in offsets))
    out.write(b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (
        len(objs) + 1, table))
PY
# The same key and certificate in an NSS database for pdfsig.
mkdir -p nss
certutil -N -d "sql:$PWD/nss" --empty-password
openssl pkcs12 -export -inkey signer.key -in signer.pem -name Firmatario -passout pass: \
    -out signer.p12
pk12util -i signer.p12 -d "sql:$PWD/nss" -W '' > /dev/null
export NEXA_DATA_DIR=$work/data XDG_CONFIG_HOME=$work/config TMPDIR=$work/tmp
export NEXA_PKCS11_MODULE=$module QT_QPA_PLATFORM=offscreen

ours() {
    rm -f ours.pdf
    echo pin=1234 | /usr/bin/time -f "%e %M" -o ours.time "$build/app/tests/app_driver" pades \
        doc.pdf "$work/ours.pdf" > ours.out 2> ours.err
    cat ours.time
}

peer() {
    local sign verify
    rm -f peer.pdf
    sign=$(measure pdfsig -add-signature -nssdir "sql:$PWD/nss" -nick Firmatario doc.pdf peer.pdf)
    verify=$(measure pdfsig -nssdir "sql:$PWD/nss" -nocert -no-ocsp peer.pdf)
    echo "$sign $verify" | awk '{ printf "%.2f %d\n", $1 + $3, ($2 > $4 ? $2 : $4) }'
}

check() {
    # The reopened window's verdict (the bench's self-signed signer is no trusted authority, so it
    # reads "Non Valida" for the chain; the signature itself is judged by the peer below).
    grep -q '^firmaValida=Verifica Firma: Firma CAdES' ours.out
    for signed in ours.pdf peer.pdf; do
        report=$(pdfsig -nssdir "sql:$PWD/nss" -nocert -no-ocsp "$signed")
        grep -q 'Signature is Valid.' <<< "$report"
        grep -q 'Total document signed' <<< "$report"
    done
    cmp -s -n "$(stat -c %s doc.pdf)" doc.pdf ours.pdf
}

echo "input $(stat -c %s doc.pdf) bytes; load $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq "$runs"); do
    read -r o om <<< "$(ours)"
    read -r p pm <<< "$(peer)"
    check
    echo "run $run: ours ${o}s ${om}KB peer ${p}s ${pm}KB ratio $(echo "scale=2; $o / $p" | bc)"
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
