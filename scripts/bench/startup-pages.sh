#!/usr/bin/env bash
# What start-up touches, for the desktop program and the bare GTK4 + WebKitGTK
# window that scripts/bench-startup.sh compares it with: page faults (minor and
# major) and resident memory when the window is first viewable (the first IPC
# answer), the resident pages of each mapping a few seconds later (the
# mappings where the two differ most), and the static initialisers the program
# runs before main.
#
#   scripts/bench/startup-pages.sh [build-dir] [settle-seconds] [rows]
#                       (default: build, 5 seconds, 30 rows)
#
# One warm-up run of each first, so that both find their files in the page
# cache and the program an empty data folder of its own; then one measured run
# of each. Set GSK_RENDERER=cairo to leave the software OpenGL rasteriser's
# pages out, as for the memory figures of bench-startup.sh.
set -euo pipefail
build_dir=$(realpath "${1:-build}")
settle_seconds=${2:-5}
rows=${3:-30}
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z ${TOVALO_BENCH_INNER:-} ]]; then
  program="$build_dir/src/tovalo"
  [[ -x $program ]] || { echo "Build the program first (cmake --build $build_dir --target tovalo)." >&2; exit 1; }
  mkdir -p "$build_dir/bench"
  cc -O2 -Wall -Wextra -o "$build_dir/bench/bare-window" "$here/bare_window.c" \
    $(pkg-config --cflags --libs gtk4 webkitgtk-6.0)
  export TOVALO_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" "$build_dir" "$settle_seconds" "$rows"
fi

home=$(mktemp -d)
report=$(mktemp -d)
trap 'rm -rf "$home" "$report"' EXIT
source "$here/fresh-home.sh"
bench_fresh_home "$home"

# Resident KiB of every mapping, summed by the file it maps ("[anon]" for
# memory that maps no file), from smaps.
resident_by_mapping() {
  awk '/^[0-9a-f]+-[0-9a-f]+ /{name = ($6 == "" ? "[anon]" : $6)} /^Rss:/{rss[name] += $2}
       END {for (n in rss) printf "%d %s\n", rss[n], n}' "/proc/$1/smaps"
}

# One run: faults and memory when the window is viewable, the mappings after
# `settle_seconds` more, into $report/<kind>.*.
measure() {
  local kind=$1 title=$2 program=$3 pid state=""
  "$program" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 3000); do
    state=$(xwininfo -name "$title" 2>/dev/null | sed -n 's/.*Map State: //p') || true
    [[ $state == IsViewable ]] && break
    sleep 0.01
  done
  if [[ $state == IsViewable ]]; then
    # Fields 10 and 12 of /proc/PID/stat: minor and major faults.
    awk '{print $10, $12}' "/proc/$pid/stat" >"$report/$kind.faults"
    sed -n 's/^\(VmHWM\|VmRSS\|Threads\):[[:space:]]*\([0-9]*\).*/\1 \2/p' "/proc/$pid/status" >"$report/$kind.status"
    sleep "$settle_seconds"
    resident_by_mapping "$pid" >"$report/$kind.maps"
    awk -v p="$(realpath "$program")" '/^[0-9a-f]+-[0-9a-f]+ /{own = ($6 == p); perms = $2}
         own && /^Rss:/{rss[perms] += $2} END {for (m in rss) printf "  %s %8d KiB resident\n", m, rss[m]}' \
      "/proc/$pid/smaps" | sort >"$report/$kind.own"
  fi
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [[ $state == IsViewable ]] || { echo "$kind: no window within 30 s" >&2; exit 1; }
}

echo "warm-up run of each (not counted)..."
measure bare "Bare Window" "$build_dir/bench/bare-window"
measure program "Tovalo Preview" "$build_dir/src/tovalo"
measure bare "Bare Window" "$build_dir/bench/bare-window"
measure program "Tovalo Preview" "$build_dir/src/tovalo"

echo
printf '%-32s %12s %12s %12s\n' "at the first answer" bare program difference
read -r bare_minor bare_major <"$report/bare.faults"
read -r prog_minor prog_major <"$report/program.faults"
printf '%-32s %12d %12d %+12d\n' "minor page faults" "$bare_minor" "$prog_minor" $((prog_minor - bare_minor))
printf '%-32s %12d %12d %+12d\n' "major page faults" "$bare_major" "$prog_major" $((prog_major - bare_major))
for field in VmHWM VmRSS Threads; do
  b=$(awk -v f=$field '$1 == f {print $2}' "$report/bare.status")
  p=$(awk -v f=$field '$1 == f {print $2}' "$report/program.status")
  printf '%-32s %12s %12s %+12d\n' "$field$([[ $field == Threads ]] || echo ' (KiB)')" "$b" "$p" $((p - b))
done

echo
echo "resident KiB per mapping $settle_seconds s later, where the two differ most:"
printf '%10s %10s %10s  %s\n' difference bare program mapping
join -j 2 -a 1 -a 2 -e 0 -o 0,1.1,2.1 <(sort -k2 "$report/program.maps") <(sort -k2 "$report/bare.maps") |
  awk '{d = $2 - $3; printf "%10d %10d %10d  %s\n", d, $3, $2, $1}' |
  sort -k1,1nr | awk -v n="$rows" 'NR <= n'
awk '{s += $1} END {printf "%10s %10s %10d  all mappings of the program\n", "", "", s}' "$report/program.maps"
awk '{s += $1} END {printf "%10s %10d %10s  all mappings of the bare window\n", "", s, ""}' "$report/bare.maps"

echo
# The program's own mappings: which of its segments stay resident.
echo "the program's own mappings after $settle_seconds s, by permissions:"
cat "$report/program.own"
echo "its loadable segments (readelf), in the file:"
readelf -lW "$build_dir/src/tovalo" | awk '$1 == "LOAD" {flags = $7; for (i = 8; i < NF; i++) flags = flags $i; print $5, flags}' |
  while read -r bytes flags; do
    awk -v b=$((bytes)) -v f="$flags" 'BEGIN {printf "  LOAD %-4s %8.1f MiB\n", f, b / 1048576}'
  done

echo
# Each .init_array entry is one function the loader runs before main; with
# unity builds one entry covers the static objects of a whole batch.
size=$(readelf -SW "$build_dir/src/tovalo" | awk '{for (i = 1; i < NF; i++) if ($i == ".init_array") print $(i + 4)}')
echo "static initialisers run before main (.init_array entries): $(( 16#$size / 8 ))"
