#!/usr/bin/env bash
# Sets up the machine, builds every deliverable that exists, in Release form, into build/, and
# verifies a sample signed file made here, printing the verdict; then SefiraX opens it (in a window,
# or offscreen printing its signer box and exiting when there is no display).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install.sh"
"$top/scripts/build.sh" "$top/build"
echo "Built into $top/build:"
find "$top/build" -maxdepth 3 -type f \( -name 'lib*.so' -o -name 'lib*.a' -o -perm -u+x \) \
    -not -path '*/CMakeFiles/*' -not -name '*_test' -not -name '*.sh' | sort

# The system's main job on a sample made here: a document signed as CAdES by the signer of a test
# CA, verified by the engine through its C interface against that CA; the verdict and the report.
sample=$top/build/sample
rm -rf "$sample"
mkdir -p "$sample/report"
cd "$sample"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj "/C=IT/O=Prova/CN=Prova CA" \
    -days 3650 -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "basicConstraints=critical,CA:true" -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout firmatario.key -subj "/C=IT/O=Prova/CN=Mario Rossi" \
    -out firmatario.csr 2>/dev/null
printf 'keyUsage=critical,nonRepudiation\n' > firmatario.ext
openssl x509 -req -in firmatario.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 365 \
    -extfile firmatario.ext -out firmatario.pem 2>/dev/null
echo "Documento di prova firmato il $(date -u '+%d/%m/%Y %H:%M') UTC" > documento.txt
openssl cms -sign -cades -binary -nodetach -md sha256 -in documento.txt -signer firmatario.pem \
    -inkey firmatario.key -outform DER -out documento.txt.p7m
"$top/build/testing/verifier/ostrel_driver" ca.pem report documento.txt.p7m > /dev/null
verdict=$(sed -n 's:.*<status>\(.*\)</status>.*:\1:p' report/output.xml | head -n 1)
echo "Verifica di $sample/documento.txt.p7m: ${verdict:-KO}"
echo "Rapporto di verifica: $sample/report/output.xml"

# The desktop program opens the same file over the data folder that holds the test CA as
# trusted: in a window when there is a display, else offscreen, printing its signer box and
# exiting.
mkdir -p "$sample/config"
export NEXA_DATA_DIR="$sample/report" XDG_CONFIG_HOME="$sample/config"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec "$top/build/app/SefiraX" "$sample/documento.txt.p7m"
fi
QT_QPA_PLATFORM=offscreen "$top/build/app/SefiraX" --print-verdict "$sample/documento.txt.p7m"
