# What the signing benchmarks share, sourced from the work folder: a softhsm2 token holding a
# 2048-bit key and its certificate under CKA_ID 51 (signer.key, signer.pem as files too), and the
# wall seconds and peak KB of a run.
module=/usr/lib/softhsm/libsofthsm2.so

setup_token() {
    mkdir -p tokens
    printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' \
        "$PWD" > softhsm2.conf
    export SOFTHSM2_CONF=$PWD/softhsm2.conf
    softhsm2-util --init-token --free --label bench --so-pin 12345678 --pin 1234 > /dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key \
        -subj "/C=IT/O=Bench/CN=Firmatario" -addext keyUsage=critical,nonRepudiation,keyEncipherment \
        -days 3650 -out signer.pem 2>/dev/null
    openssl pkey -in signer.key -outform DER -out signer.key.der
    openssl x509 -in signer.pem -outform DER -out signer.der
    pkcs11-tool --module $module --login --pin 1234 --write-object signer.key.der --type privkey \
        --id 51 > /dev/null
    pkcs11-tool --module $module --login --pin 1234 --write-object signer.der --type cert \
        --id 51 > /dev/null
}

# Words quoted for a command line of bench/pairs.sh.
q() { printf '%q ' "$@"; }

# Wall seconds and peak KB of a run.
measure() {
    /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -n 1
}
