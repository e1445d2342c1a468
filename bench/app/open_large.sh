#!/usr/bin/env bash
# SefiraX opening a large attached CAdES file through its verdict hook, against the engine's
# driver extracting the same file, and SefiraX on a 1 KB file.
#   bench/app/open_large.sh BUILD-DIR [WORK-DIR] [MB]
# Prints, for alternating runs, wall seconds and peak RSS (KiB) of each side and SefiraX's longest
# stall of its GUI thread; checks that both judge the signer OK and that the content SefiraX saves
# is the driver's extracted bytes.
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
mkdir -p "$work"
mb=${3:-200}
driver=$build/testing/verifier/ostrel_driver
sefirax=$build/app/SefiraX
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -subj "/CN=Bench Root" \
    -days 30 -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Bench Signer" \
    2>/dev/null
printf 'keyUsage=critical,nonRepudiation\n' > signer.ext
openssl x509 -req -in signer.csr -CA root.pem -CAkey root.key -set_serial 7 -days 30 \
    -extfile signer.ext -out signer.pem 2>/dev/null
head -c "$((mb * 1024 * 1024))" /dev/urandom > doc.bin
head -c 1024 /dev/urandom > small.bin
for f in doc small; do
    openssl cms -sign -cades -binary -nodetach -md sha256 -in $f.bin -signer signer.pem \
        -inkey signer.key -outform DER -out $f.bin.p7m
done
mkdir -p data out config
"$driver" root.pem data small.bin.p7m > /dev/null
export QT_QPA_PLATFORM=offscreen NEXA_DATA_DIR=$work/data XDG_CONFIG_HOME=$work/config \
    TMPDIR=$work
app() {
    rm -f out/app.bin
    /usr/bin/time -o time.txt -f "$1 %e s %M KiB" "$sefirax" --print-verdict \
        --save-origin out/app.bin "$2" > app.txt 2> /dev/null
    grep -q '^firmaValida=Verifica Firma: Firma CAdES OK' app.txt ||
        { echo "SefiraX: signer not OK"; exit 1; }
    echo "$(cat time.txt) $(grep '^stall=' app.txt)"
}
for pair in 1 2 3; do
    for side in sefirax driver small; do
        case $side in
        sefirax) app sefirax doc.bin.p7m
                 cmp -s out/app.bin doc.bin || { echo "SefiraX: saved bytes differ"; exit 1; } ;;
        driver) rm -f out/doc.bin
                /usr/bin/time -f "driver %e s %M KiB" "$driver" root.pem data doc.bin.p7m out \
                    > /dev/null
                cmp -s out/doc.bin doc.bin || { echo "driver: extracted bytes differ"; exit 1; } ;;
        small) app small small.bin.p7m ;;
        esac
    done
done
