#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of fuzz/ (clang).
#   scripts/fuzz.sh smoke [seconds]          every target a few seconds (default 3) from its
#                                            committed seeds, after checking that planted faults
#                                            leave crash artefacts; fails on any fault
#   scripts/fuzz.sh run <minutes> [jobs]     every target <minutes> with its dictionary, <jobs>
#                                            (default 3) at a time, corpora kept in
#                                            build-fuzz/campaign/<target>/
#   scripts/fuzz.sh coverage [jobs]          replays committed and campaign corpora in a coverage
#                                            build (build-fuzz-cov) and prints functions reached
#                                            per folder; the report lands in build-fuzz-cov/coverage/
# NEXA_FUZZ_TARGETS="name ..." limits any mode to the targets named.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
[[ -n $mode ]] || { sed -n '2,12p' "$0"; exit 2; }
shift
build=$top/build-fuzz
covbuild=$top/build-fuzz-cov
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

configure() {  # <dir> [cmake options...]
    local dir=$1
    shift
    local launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DNEXA_FUZZ=ON -DNEXA_TESTS=OFF "${launcher[@]}" "$@" >/dev/null
    # The fuzz targets and what they link, nothing else of the tree.
    local names
    mapfile -t names < <(cut -d' ' -f1 "$dir/fuzz-targets.txt")
    cmake --build "$dir" --parallel "${NEXA_BUILD_JOBS:-$(nproc)}" --target "${names[@]}"
}

# "<target> <folder> <program>" lines of the built targets, planted faults left out.
targets() {
    local dir=$1
    while read -r name folder program; do
        [[ $folder == selfcheck ]] && continue
        if [[ -n ${NEXA_FUZZ_TARGETS:-} && " $NEXA_FUZZ_TARGETS " != *" $name "* ]]; then
            continue
        fi
        echo "$name $folder $program"
    done <"$dir/fuzz-targets.txt"
}

dictionary() {  # <target> <folder>: -dict=... or nothing
    local file
    for file in "$top/fuzz/$2/$1.dict" "$top/fuzz/$2/$2.dict"; do
        if [[ -f $file ]]; then
            echo "-dict=$file"
            return
        fi
    done
}

seeds() {  # <folder>
    [[ -d $top/fuzz/$1/corpus ]] && echo "$top/fuzz/$1/corpus"
    return 0
}

# Each planted fault must end the run with an artefact of its own.
check_planted() {
    local program work seed
    program=$(awk '$2 == "selfcheck" && $1 == "planted_fuzzer" { print $3 }' "$build/fuzz-targets.txt")
    work=$(mktemp -d)
    for seed in "$top"/fuzz/selfcheck/corpus/*; do
        local name=${seed##*/}
        mkdir -p "$work/$name/in" "$work/$name/out"
        cp "$seed" "$work/$name/in/"
        if { "$program" -runs=10 -artifact_prefix="$work/$name/out/" "$work/$name/in"; } \
            >"$work/$name/log" 2>&1; then
            echo "planted fault '$name' did not stop the run" >&2
            exit 1
        fi
        if [[ -z $(ls "$work/$name/out") ]]; then
            echo "planted fault '$name' left no artefact" >&2
            cat "$work/$name/log" >&2
            exit 1
        fi
        echo "planted fault '$name': $(ls "$work/$name/out")"
    done
    rm -rf "$work"
}

smoke() {
    local seconds=${1:-3} failed=0 name folder program work
    configure "$build"
    check_planted
    work=$(mktemp -d)
    while read -r name folder program; do
        mkdir -p "$work/$name/new" "$work/$name/out"
        # shellcheck disable=SC2046
        if "$program" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
            -artifact_prefix="$work/$name/out/" $(dictionary "$name" "$folder") \
            "$work/$name/new" $(seeds "$folder") >"$work/$name/log" 2>&1; then
            echo "ok   $name ($(grep -o 'Done [0-9]* runs' "$work/$name/log" | tail -1))"
        else
            echo "FAIL $name" >&2
            tail -40 "$work/$name/log" >&2
            failed=1
        fi
    done < <(targets "$build")
    rm -rf "$work"
    return $failed
}

run_one() {  # <minutes> <target> <folder> <program>
    local minutes=$1 name=$2 folder=$3 program=$4
    local corpus=$build/campaign/$name out=$build/campaign-artifacts/$name status runs edges
    mkdir -p "$corpus" "$out" "$build/campaign-logs"
    # shellcheck disable=SC2046
    if "$program" -max_total_time=$((minutes * 60)) -timeout=25 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/" $(dictionary "$name" "$folder") \
        "$corpus" $(seeds "$folder") >"$build/campaign-logs/$name.log" 2>&1; then
        status=clean
    else
        status="FAULT (see $out)"
    fi
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/campaign-logs/$name.log" |
        grep -o '[0-9]*$' || echo '?')
    edges=$(grep -o 'cov: [0-9]*' "$build/campaign-logs/$name.log" | tail -1 | cut -d' ' -f2)
    echo "$name: $status, ${runs:-?} executions, ${edges:-?} edges, $(find "$corpus" -type f | wc -l) inputs"
}

campaign() {
    local minutes=${1:?minutes} jobs=${2:-3}
    configure "$build"
    export -f run_one dictionary seeds
    export build top
    targets "$build" | xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$@"' "$minutes" |
        tee "$build/campaign-summary.txt"
    ! grep -q FAULT "$build/campaign-summary.txt"
}

coverage() {
    local jobs=${1:-3} profiles
    configure "$covbuild" -DNEXA_FUZZ_COVERAGE=ON
    profiles=$covbuild/coverage/profiles
    rm -rf "$profiles"
    mkdir -p "$profiles"
    replay() {  # <target> <folder> <program>
        local corpora=()
        [[ -d $top/fuzz/$2/corpus ]] && corpora+=("$top/fuzz/$2/corpus")
        [[ -d $build/campaign/$1 ]] && corpora+=("$build/campaign/$1")
        LLVM_PROFILE_FILE="$profiles/$1-%p.profraw" "$3" -runs=0 -timeout=25 \
            -rss_limit_mb=2048 "${corpora[@]}" >"$profiles/$1.log" 2>&1 ||
            echo "replay of $1 stopped: see $profiles/$1.log" >&2
    }
    export -f replay
    export top build profiles
    targets "$covbuild" | xargs -P "$jobs" -L 1 bash -c 'replay "$@"' _
    llvm-profdata merge -sparse "$profiles"/*.profraw -o "$covbuild/coverage/all.profdata"
    # The targets, and every object of the libraries they draw on, so that code no target links
    # counts as unreached.
    local objects=() object
    while read -r _ _ program; do objects+=(-object "$program"); done < <(targets "$covbuild")
    while IFS= read -r object; do objects+=(-object "$object"); done < <(
        find "$covbuild" -path "$covbuild/fuzz" -prune -o -name '*.o' -print)
    llvm-cov export -summary-only -instr-profile="$covbuild/coverage/all.profdata" \
        "${objects[@]:1}" >"$covbuild/coverage/summary.json" 2>"$covbuild/coverage/export.log"
    /usr/bin/python3 "$top/fuzz/coverage_by_folder.py" "$top" "$covbuild/coverage/summary.json"
}

case $mode in
smoke) smoke "$@" ;;
run) campaign "$@" ;;
coverage) coverage "$@" ;;
*) echo "unknown mode $mode" >&2; exit 2 ;;
esac
