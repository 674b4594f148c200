#!/usr/bin/env bash
# Clean-build cost of the tree: the total CPU time (user + system) of a clean
# build with ccache disabled on two cores, and the slowest units from ninja's log.
#   scripts/build-times.sh [build-dir]        builds from scratch in build-dir (default build-times)
#   scripts/build-times.sh --log build-dir    only reads the slowest units of an existing build
# Other work on the machine changes wall time, not CPU time: compare CPU time.
set -euo pipefail
cd "$(dirname "$0")/.."

slowest() {
    # .ninja_log v5: start end mtime target hash (milliseconds); the last line per target wins.
    awk -F'\t' 'NR > 1 { t[$4] = $2 - $1 } END { for (k in t) printf "%8.2f s  %s\n", t[k] / 1000, k }' \
        "$1/.ninja_log" | sort -rn | head -n "${2:-10}"
}

if [[ "${1:-}" == "--log" ]]; then
    dir="${2:?build directory}"
    echo "slowest units (wall time of each, from $dir/.ninja_log):"
    slowest "$dir"
    exit 0
fi

dir="${1:-build-times}"
rm -rf "$dir"
CCACHE_DISABLE=1 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug > /dev/null
times_file="$(mktemp)"
trap 'rm -f "$times_file"' EXIT
CCACHE_DISABLE=1 /usr/bin/time -f "%e %U %S" -o "$times_file" taskset -c 0,1 ninja -C "$dir" -j2 > /dev/null
read -r wall user sys < "$times_file"
units=$(grep -c '\.o$' <(awk -F'\t' 'NR > 1 { print $4 }' "$dir/.ninja_log" | sort -u) || true)
printf "clean build: %s units, CPU %.0f s (user %.0f s + system %.0f s), wall %.0f s on 2 cores\n" \
    "$units" "$(echo "$user + $sys" | bc)" "$user" "$sys" "$wall"
echo "slowest units (wall time of each):"
slowest "$dir"
