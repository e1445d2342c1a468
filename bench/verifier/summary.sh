# Sourced by the verifier benchmarks: the signer they sign with, and the median and range of a
# file of "seconds KiB" lines.

# In the current folder: root.pem (a self-signed CA, root.key) and signer.pem (a
# non-repudiation certificate it issued, signer.key).
make_signer() {
    cat > ext.cnf <<'CNF'
[signer_ext]
basicConstraints=CA:FALSE
keyUsage=critical,nonRepudiation
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
CNF
    openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem \
        -subj "/CN=Bench Root" -days 30 -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "subjectKeyIdentifier=hash" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Bench Signer" \
        2>/dev/null
    openssl x509 -req -in signer.csr -CA root.pem -CAkey root.key -set_serial 7 -days 30 \
        -extfile ext.cnf -extensions signer_ext -out signer.pem 2>/dev/null
}

#   summary NAME FILE FILE-KIB
summary() {
    local name=$1 file=$2 file_kib=$3
    local t m tm t1 t2 mm m1 m2
    t=$(cut -d' ' -f1 "$file" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)], a[1], a[NR]}')
    m=$(cut -d' ' -f2 "$file" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)], a[1], a[NR]}')
    read -r tm t1 t2 <<< "$t"
    read -r mm m1 m2 <<< "$m"
    printf '%-7s median %s s (%s-%s), peak RSS median %s KiB (%s-%s) = %s x the file\n' \
        "$name" "$tm" "$t1" "$t2" "$mm" "$m1" "$m2" \
        "$(awk -v m="$mm" -v f="$file_kib" 'BEGIN {printf "%.2f", m / f}')"
}
