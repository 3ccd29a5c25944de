#!/usr/bin/env bash
# The whole tool on every allowed CPU writing its feature file to a regular
# file, against dd writing the same bytes (bs=1M conv=fsync), run alternately
# (the order swapped every round) on the same disk; W6 and W7 of the engine
# benchmark, whose inputs qent_bench writes.  Prints each run, the medians
# of the tool's and of dd's times and their ratio, the median of the rounds'
# own ratios, the best times, and the range of the rounds' ratios (on a disk
# shared with other work single rounds swing widely).
#
#   bench/disk_bench.sh BUILD_DIR [ROUNDS] [WORK_DIR]
#
# BUILD_DIR holds QENT and bench/qent_bench (configured with
# -DQENT_BUILD_BENCH=ON); WORK_DIR (default BUILD_DIR/disk-bench) must lie on
# the disk to be measured and have room for about 2 GB.
set -euo pipefail

build=${1:?usage: disk_bench.sh BUILD_DIR [ROUNDS] [WORK_DIR]}
rounds=${2:-5}
dir=${3:-$build/disk-bench}
mkdir -p "$dir"
"$build/bench/qent_bench" --inputs "$dir" W6 W7

# Sizes, step, window and T of each workload, in the tool's argument order.
declare -A sizes=([W6]="2048 2048 8 32 32 40" [W7]="1024 1024 2 32 32 5")

# The median of the numbers on standard input, one per line.
median() {
    sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

seconds() {
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc -l
}

for w in W6 W7; do
    read -r x y step wx wy t <<<"${sizes[$w]}"
    tool=("$build/QENT" "$dir/$w-band.raw" "$dir/$w-out.txt" "$dir/$w-mask.raw" "$x" "$y" "$step" "$wx" "$wy" "$t")
    # The bytes dd writes: the tool's own file, from a first run.
    rm -f "$dir/$w-out.txt"
    "${tool[@]}" >/dev/null
    mv "$dir/$w-out.txt" "$dir/$w-ref.txt"
    copy=(dd if="$dir/$w-ref.txt" of="$dir/$w-dd.txt" bs=1M conv=fsync status=none)
    best="" worst="" tool_best="" dd_best="" tools="" dds="" ratios=""
    for r in $(seq "$rounds"); do
        rm -f "$dir/$w-out.txt" "$dir/$w-dd.txt"
        sync
        if ((r % 2)); then
            a=$(seconds "${tool[@]}")
            b=$(seconds "${copy[@]}")
        else
            b=$(seconds "${copy[@]}")
            a=$(seconds "${tool[@]}")
        fi
        cmp -s "$dir/$w-out.txt" "$dir/$w-ref.txt" || { echo "$w: the tool's file changed" >&2; exit 1; }
        ratio=$(echo "$a / $b" | bc -l)
        printf '%s round %d: tool %.3f s, dd %.3f s, tool/dd %.2f\n' "$w" "$r" "$a" "$b" "$ratio"
        tools+="$a"$'\n' dds+="$b"$'\n' ratios+="$ratio"$'\n'
        if [ -z "$worst" ] || (($(echo "$ratio > $worst" | bc -l))); then worst=$ratio; fi
        if [ -z "$tool_best" ] || (($(echo "$a < $tool_best" | bc -l))); then tool_best=$a; fi
        if [ -z "$dd_best" ] || (($(echo "$b < $dd_best" | bc -l))); then dd_best=$b; fi
        if [ -z "$best" ] || (($(echo "$ratio < $best" | bc -l))); then best=$ratio; fi
    done
    tool_median=$(printf '%s' "$tools" | median)
    dd_median=$(printf '%s' "$dds" | median)
    printf '%s: %s bytes, median tool %.3f s, median dd %.3f s, ratio %.2f (median of the rounds %.2f);\n' \
        "$w" "$(stat -c %s "$dir/$w-ref.txt")" "$tool_median" "$dd_median" \
        "$(echo "$tool_median / $dd_median" | bc -l)" "$(printf '%s' "$ratios" | median)"
    printf '%s: best tool %.3f s, best dd %.3f s, ratio %.2f; rounds from %.2f to %.2f\n' \
        "$w" "$tool_best" "$dd_best" "$(echo "$tool_best / $dd_best" | bc -l)" "$best" "$worst"
    rm -f "$dir/$w-out.txt" "$dir/$w-dd.txt" "$dir/$w-ref.txt"
done
