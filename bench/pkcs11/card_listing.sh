#!/usr/bin/env bash
# The first listing of a CNS card (token information, every object after login, each
# certificate's value) by libnexapki beside a replayer of the same commands over libpcsclite in
# one transaction, through one private pcscd with the vpcd reader and the card model; runs
# alternate, the card model's own time per command is taken off both (build with
# -DNEXA_BENCH=ON, Release). A third side replays every request the module made to the service in
# its first listing (status checks, transactions, the commands), with nothing else: the least any
# module making those requests can take. With "profile" as third argument, each PKCS#11 call of the first
# listing is timed instead (wall, processor, card model, commands; medians over the runs).
#   bench/pkcs11/card_listing.sh [build-dir] [pairs of runs] [profile]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
NEXA_TRACE_DIR=/nonexistent/nexa-trace "$build/bench/pkcs11/bench_card_listing" \
    "$build/pkcs11/libnexapki.so" "${2:-7}" ${3:+"$3"}
