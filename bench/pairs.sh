# Sourced by benchmark scripts that time a whole process of ours beside a peer's.

# "median (low-high)" of a column of numbers in a file.
median_range() {
    sort -n -k "$2,$2" "$1" |
        awk -v k="$2" '{ v[NR] = $k } END { printf "%s (%s-%s)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

#   compare_pairs ROUNDS OUR_LABEL OUR_COMMAND PEER_LABEL PEER_COMMAND [OUR_FILE PEER_FILE]
# Runs the two commands (each a line for bash -c, words quoted with printf %q) alternately, the
# order swapped every round, with standard output to a file; the two outputs (or the two files
# the commands write, when named; removed before each run) must be identical in every round
# before anything is printed. Then the wall time and peak resident memory of
# each: median and range over the rounds, and the ratio of the median times.
compare_pairs() {
    local rounds=$1 labels=("$2" "$4") commands=("$3" "$5") files=("${6:-}" "${7:-}")
    local dir round leg side start end compared
    dir=$(mktemp -d)
    for round in $(seq 1 "$rounds"); do
        for leg in 0 1; do
            side=$(( (leg + round) % 2 ))
            [ -z "${files[$side]}" ] || rm -f "${files[$side]}"
            start=$(date +%s.%N)
            /usr/bin/time -f '%M' -o "$dir/time" bash -c "${commands[$side]}" > "$dir/out$side"
            end=$(date +%s.%N)
            echo "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }') $(cat "$dir/time")" \
                >> "$dir/figures$side"
        done
        if [ -n "${files[0]}" ]; then
            compared=("${files[0]}" "${files[1]}")
        else
            compared=("$dir/out0" "$dir/out1")
        fi
        if ! cmp -s "${compared[0]}" "${compared[1]}"; then
            echo "round $round: the outputs of ${labels[0]} and ${labels[1]} differ" >&2
            rm -rf "$dir"
            return 1
        fi
    done
    echo "$rounds alternating rounds, outputs identical ($(wc -c < "${compared[0]}") bytes)"
    local t m
    for side in 0 1; do
        read -r -a t <<< "$(median_range "$dir/figures$side" 1 | tr -d '()' | tr - ' ')"
        read -r -a m <<< "$(median_range "$dir/figures$side" 2 | tr -d '()' | tr - ' ')"
        printf '%-32s %.3f s (%.3f-%.3f), peak RSS %d KiB (%d-%d)\n' "${labels[$side]}" \
            "${t[0]}" "${t[1]}" "${t[2]}" "${m[0]}" "${m[1]}" "${m[2]}"
        echo "${t[0]}" > "$dir/median$side"
    done
    awk -v a="$(cat "$dir/median0")" -v b="$(cat "$dir/median1")" -v l="${labels[0]}" \
        -v p="${labels[1]}" 'BEGIN { printf "%s / %s time: %.2fx\n", l, p, (b > 0 ? a / b : 0) }'
    rm -rf "$dir"
}
