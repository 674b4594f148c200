#!/usr/bin/env bash
# Start-up time of the desktop program against a bare GTK4 + WebKitGTK window
# whose page makes one IPC round trip. Both keep their window hidden until the
# page's first IPC call is answered, so the time from process start until the
# window is viewable is the time to the first IPC answer.
#
#   scripts/bench-startup.sh [runs] [build-dir]      (default: 7 runs, build)
#
# Runs alternate under one Xvfb and one session bus, after one warm-up run of
# each. Prints every run (milliseconds, peak resident memory of the UI process)
# and the medians.
set -euo pipefail
runs=${1:-7}
build_dir=$(realpath "${2:-build}")
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z ${TOVALO_BENCH_INNER:-} ]]; then
  program="$build_dir/src/tovalo"
  [[ -x $program ]] || { echo "Build the program first (cmake --build $build_dir)." >&2; exit 1; }
  mkdir -p "$build_dir/bench"
  cc -O2 -Wall -Wextra -o "$build_dir/bench/bare-window" "$here/bench/bare_window.c" \
    $(pkg-config --cflags --libs gtk4 webkitgtk-6.0)
  export TOVALO_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" "$runs" "$build_dir"
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# The program reads PATH from a login shell: give that shell the user's own
# start-up files so that it costs what it costs the user.
for f in .profile .bash_profile .bash_login .bashrc .zprofile .zshenv .zshrc; do
  [[ -f $HOME/$f ]] && cp "$HOME/$f" "$home/"
done
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
export LIBGL_ALWAYS_SOFTWARE=1

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# One run: prints "<milliseconds> <peak RSS in KiB>", or "timeout".
measure() {
  local title=$1; shift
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
  local elapsed=$(( $(now_ms) - start ))
  local peak
  peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2>/dev/null || echo 0)
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [[ $state == IsViewable ]]; then echo "$elapsed ${peak:-0}"; else echo timeout; fi
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

bare=("$build_dir/bench/bare-window")
program=("$build_dir/src/tovalo")
measure "Bare Window" "${bare[@]}" >/dev/null
measure "Tovalo Preview" "${program[@]}" >/dev/null

bare_times=() program_times=() bare_peaks=() program_peaks=()
for i in $(seq "$runs"); do
  read -r t m <<<"$(measure "Bare Window" "${bare[@]}")"
  printf 'run %2d  bare     %6s ms  %6s MiB\n' "$i" "$t" "$(( ${m:-0} / 1024 ))"
  [[ $t != timeout ]] && bare_times+=("$t") && bare_peaks+=("$m")
  read -r t m <<<"$(measure "Tovalo Preview" "${program[@]}")"
  printf 'run %2d  program  %6s ms  %6s MiB\n' "$i" "$t" "$(( ${m:-0} / 1024 ))"
  [[ $t != timeout ]] && program_times+=("$t") && program_peaks+=("$m")
done

b=$(printf '%s\n' "${bare_times[@]}" | median)
p=$(printf '%s\n' "${program_times[@]}" | median)
bm=$(printf '%s\n' "${bare_peaks[@]}" | median)
pm=$(printf '%s\n' "${program_peaks[@]}" | median)
awk -v b="$b" -v p="$p" -v bm="$bm" -v pm="$pm" 'BEGIN {
  printf "median  bare %s ms, %d MiB;  program %s ms, %d MiB\n", b, bm / 1024, p, pm / 1024
  if (b > 0) printf "ratio   %.2f\n", p / b
}'
