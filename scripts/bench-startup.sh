#!/usr/bin/env bash
# Start-up and idle footprint of the desktop program against a bare GTK4 +
# WebKitGTK window whose page makes one IPC round trip. Both keep their window
# hidden until the page's first IPC call is answered, so the time from process
# start until the window is viewable is the time to the first IPC answer.
#
#   scripts/bench-startup.sh [runs] [build-dir] [idle-seconds] [baseline-program]
#                       (default: 9 runs, build, 10 seconds, no baseline)
#
# Runs alternate under one Xvfb and one session bus, after one warm-up run of
# each (which also creates the program's data folder: every run after it finds
# an empty one). For every run of the UI process it prints the time to the
# first answer, the peak resident memory then, and the resident memory and the
# thread count after `idle-seconds` more without input; then the medians of
# the four, each program's ratio to the bare window and its difference, and
# the names of the threads of the last run of each after the idle time.
# A baseline program (another build of tovalo, say the one before a change)
# joins the alternation as "baseline", so that one run compares both builds.
# A second reference, the served window (bench/served_window.c), does what the
# program must do before its first answer and nothing of the program: a
# single-instance registration on the session bus, a network session of its
# own, the page, stylesheet and script served from a scheme of its own with the
# program's content policy, and the web bridge in both its worlds. The
# programs are compared with it too: what they take beyond it is their own.
#
# Under Xvfb GTK draws with OpenGL on the software rasteriser, whose shader
# compiler keeps 50 to 80 MiB of heap that varies from run to run (the idle
# figure of the same program then differs by about 35 MiB between runs).
# `GSK_RENDERER=cairo scripts/bench-startup.sh ...` draws without it, in all
# the programs alike, and shows what the programs themselves hold.
set -euo pipefail
runs=${1:-9}
build_dir=$(realpath "${2:-build}")
idle_seconds=${3:-10}
baseline=${4:+$(realpath "$4")}
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z ${TOVALO_BENCH_INNER:-} ]]; then
  program="$build_dir/src/tovalo"
  [[ -x $program ]] || { echo "Build the program first (cmake --build $build_dir --target tovalo)." >&2; exit 1; }
  mkdir -p "$build_dir/bench"
  cc -O2 -Wall -Wextra -o "$build_dir/bench/bare-window" "$here/bench/bare_window.c" \
    $(pkg-config --cflags --libs gtk4 webkitgtk-6.0)
  cc -O2 -Wall -Wextra -o "$build_dir/bench/served-window" "$here/bench/served_window.c" \
    -DASSETS_DIR="\"$here/../assets/web\"" -DBRIDGE_DIR="\"$here/../src/platform/shell/gtk/bridge\"" \
    $(pkg-config --cflags --libs gtk4 webkitgtk-6.0)
  export TOVALO_BENCH_INNER=1
  [[ -z $baseline || -x $baseline ]] || { echo "No program at $baseline." >&2; exit 1; }
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" "$runs" "$build_dir" "$idle_seconds" "$baseline"
fi

home=$(mktemp -d)
report=$(mktemp -d)
trap 'rm -rf "$home" "$report"' EXIT
source "$here/bench/fresh-home.sh"
bench_fresh_home "$home"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
status_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$1/status" 2>/dev/null || true; }

# One run: prints "<ms to the first answer> <peak RSS then, KiB> <RSS after the
# idle time, KiB> <threads then>", or "timeout". The names of the idle
# process's threads go to the file named by the second argument, if any.
measure() {
  local title=$1 names=$2; shift 2
  local start pid state=""
  start=$(now_ms)
  "$@" >/dev/null 2>&1 &
  pid=$!
  local deadline=$(( start + 30000 ))
  while (( $(now_ms) < deadline )); do
    state=$(xwininfo -name "$title" 2>/dev/null | sed -n 's/.*Map State: //p') || true
    [[ $state == IsViewable ]] && break
    sleep 0.01
  done
  local answered elapsed peak rss="" threads=""
  answered=$(now_ms)
  elapsed=$(( answered - start ))
  peak=$(status_kib "$pid" VmHWM)
  if [[ $state == IsViewable ]]; then
    while (( $(now_ms) < answered + idle_seconds * 1000 )); do sleep 0.1; done
    rss=$(status_kib "$pid" VmRSS)
    threads=$(status_kib "$pid" Threads)
    [[ -n $names ]] && cat /proc/"$pid"/task/*/comm 2>/dev/null | sort | uniq -c | sort -rn >"$names"
  fi
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [[ $state == IsViewable ]]; then echo "$elapsed ${peak:-0} ${rss:-0} ${threads:-0}"; else echo timeout; fi
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

kinds=(bare served)
declare -A command title
command[bare]="$build_dir/bench/bare-window"
title[bare]="Bare Window"
command[served]="$build_dir/bench/served-window"
title[served]="Served Window"
if [[ -n $baseline ]]; then
  kinds+=(baseline)
  command[baseline]=$baseline
  title[baseline]="Tovalo Preview"
fi
kinds+=(program)
command[program]="$build_dir/src/tovalo"
title[program]="Tovalo Preview"

echo "warm-up run of each (not counted)..."
for which in "${kinds[@]}"; do measure "${title[$which]}" "" "${command[$which]}" >/dev/null; done

printf '%-5s %-9s %9s %14s %14s %8s\n' run which "answer ms" "peak MiB then" "idle RSS MiB" threads
for i in $(seq "$runs"); do
  for which in "${kinds[@]}"; do
    result=$(measure "${title[$which]}" "$report/$which.names" "${command[$which]}")
    if [[ $result == timeout ]]; then
      printf '%-5s %-9s %9s\n' "$i" "$which" timeout
      continue
    fi
    read -r t peak rss threads <<<"$result"
    awk -v i="$i" -v w="$which" -v t="$t" -v p="$peak" -v r="$rss" -v n="$threads" \
      'BEGIN { printf "%-5s %-9s %9s %14.1f %14.1f %8s\n", i, w, t, p / 1024, r / 1024, n }'
    echo "$t" >>"$report/$which.time"
    echo "$peak" >>"$report/$which.peak"
    echo "$rss" >>"$report/$which.rss"
    echo "$threads" >>"$report/$which.threads"
  done
done

med() { if [[ -f $report/$1 ]]; then median <"$report/$1"; else echo 0; fi; }
compare() { # reference kind, kind
  echo
  awk -v ref="$1" -v who="$2" -v bt="$(med "$1.time")" -v pt="$(med "$2.time")" \
      -v bp="$(med "$1.peak")" -v pp="$(med "$2.peak")" \
      -v br="$(med "$1.rss")" -v pr="$(med "$2.rss")" \
      -v bn="$(med "$1.threads")" -v pn="$(med "$2.threads")" \
      -v idle="$idle_seconds" 'BEGIN {
    printf "%-36s %10s %10s %8s %11s\n", "median of the runs", ref, who, "ratio", "difference"
    row("time to the first answer (ms)", bt, pt, 1)
    row("peak RSS at the first answer (MiB)", bp, pp, 1024)
    row(sprintf("RSS after %s s idle (MiB)", idle), br, pr, 1024)
    row(sprintf("threads after %s s idle", idle), bn, pn, 1)
  }
  function row(name, b, p, unit) {
    if (b > 0) printf "%-36s %10.1f %10.1f %7.2fx %+11.1f\n", name, b / unit, p / unit, p / b, (p - b) / unit
    else printf "%-36s %10s %10.1f %8s %11s\n", name, "n/a", p / unit, "n/a", "n/a"
  }'
}
for which in "${kinds[@]}"; do
  [[ $which == bare ]] || compare bare "$which"
done
# The served window does what the program must before its first answer and
# nothing else: what the program takes beyond it is its own work.
for which in "${kinds[@]}"; do
  [[ $which == bare || $which == served ]] || compare served "$which"
done
for which in "${kinds[@]}"; do
  [[ -f $report/$which.names ]] || continue
  echo
  echo "threads of the last $which run after the idle time (count, name):"
  sed 's/^/  /' "$report/$which.names"
done
