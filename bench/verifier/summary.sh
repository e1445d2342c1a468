# Sourced by the verifier benchmarks: the median and range of a file of "seconds KiB" lines.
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
