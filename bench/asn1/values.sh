#!/usr/bin/env bash
# Benchmark of the value decoders beside libcrypto: an openssl ts reply (with accuracy, ordering,
# TSA name, nonce and a SHA-512 ESS identifier) with its TSTInfo, the authority key identifier,
# CRL distribution points and certificate policies of a certificate made by openssl x509 -req
# (cut out with asn1parse -strparse), and the reply's signing-certificate-v2 value; 100,000
# decodes a round, alternating with
# d2i_TS_RESP, d2i_AUTHORITY_KEYID, d2i_CRL_DIST_POINTS, d2i_CERTIFICATEPOLICIES and
# d2i_ESS_SIGNING_CERT_V2 in the same program.
#   bench/asn1/values.sh <build-dir made with -DNEXA_BENCH=ON> [work folder]
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
cd "$work"

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj "/C=IT/O=Bench/CN=Bench CA" \
    -days 3650 -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout user.key -subj "/C=IT/O=Bench/CN=Utente" \
    -out user.csr 2>/dev/null
cat > ext.cnf <<'CONF'
[ext]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer:always
crlDistributionPoints = dp1, URI:http://crl.example.it/b.crl
certificatePolicies = ia5org,@pol1,1.3.6.1.4.1.99999.2
[dp1]
fullname = URI:http://crl.example.it/a.crl
reasons = keyCompromise, CACompromise
CRLissuer = dirName:issuer_sect
[issuer_sect]
C = IT
CN = Emittente CRL
[pol1]
policyIdentifier = 1.3.6.1.4.1.99999.1
CPS.1 = "http://cps.example.it/cps"
userNotice.1 = @notice
[notice]
explicitText = "Testo esplicito"
organization = "Organizzazione"
noticeNumbers = 1, 300
CONF
openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -set_serial 0x1234 -days 30 \
    -extfile ext.cnf -extensions ext -outform DER -out user.der 2>/dev/null

# The value of the extension that asn1parse names: its OCTET STRING's content.
cut_value() {
    local file=$1 name=$2 out=$3 offset
    offset=$(openssl asn1parse -inform DER -in "$file" |
        awk -v name="$name" 'found && /OCTET STRING/ { sub(":.*", "", $1); print $1; exit }
                             $0 ~ ":" name "$" { found = 1 }')
    openssl asn1parse -inform DER -in "$file" -strparse "$offset" -noout -out "$out"
}
# The first value of the attribute that asn1parse names: the element after its SET's header.
cut_attribute() {
    local file=$1 name=$2 out=$3 offset size
    read -r offset size < <(openssl asn1parse -inform DER -in "$file" | sed 's/l= */l=/g' |
        awk -v name="$name" '
            set { sub(":.*", "", $1); split($2, h, "="); split($3, l, "=");
                  print $1, h[2] + l[2]; exit }
            found && /SET/ { set = 1 }
            $0 ~ ":" name "$" { found = 1 }')
    tail -c +"$((offset + 1))" "$file" | head -c "$size" > "$out"
}
cut_value user.der "X509v3 Authority Key Identifier" aki.der
cut_value user.der "X509v3 CRL Distribution Points" crldp.der
cut_value user.der "X509v3 Certificate Policies" policies.der

openssl req -x509 -newkey rsa:2048 -nodes -keyout tsa.key -subj "/C=IT/O=Bench/CN=TSA" \
    -days 3650 -addext extendedKeyUsage=critical,timeStamping -out tsa.pem 2>/dev/null
echo 0100 > tsaserial
cat > tsa.cnf <<CONF
[tsa]
default_tsa = own
[own]
serial = $work/tsaserial
signer_cert = $work/tsa.pem
signer_key = $work/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.7
digests = sha256
accuracy = secs:1,millisecs:500,microsecs:100
ordering = yes
tsa_name = yes
ess_cert_id_alg = sha512
CONF
echo "Documento da marcare" > document.txt
openssl ts -query -data document.txt -sha256 -cert -out request.tsq 2>/dev/null
openssl ts -reply -config tsa.cnf -queryfile request.tsq -out reply.tsr 2>/dev/null

cut_attribute reply.tsr "id-smime-aa-signingCertificateV2" signing-cert-v2.der

"$build/bench/asn1/asn1_values_bench" reply.tsr aki.der crldp.der policies.der \
    signing-cert-v2.der
