#!/usr/bin/env bash
# Where the heap that a program holds after its start and an idle time was
# allocated: runs it once under heaptrack, the way bench-startup.sh runs it
# (one Xvfb, one session bus, a fresh data folder), waits until its window is
# viewable and `idle-seconds` more, records the resident memory, then kills it
# without letting it free anything. What heaptrack then reports as leaked is
# what the process held at that moment.
#
#   scripts/bench/heap-at-idle.sh <program> [window-title] [idle-seconds] [output-prefix]
#                       (default: "Tovalo Preview", 10 seconds, ./heap-at-idle)
#
# Prints the resident memory, the heap held by allocation site (heaptrack_print's
# leak list, biggest first) and leaves <output-prefix>.zst and
# <output-prefix>.smaps_rollup for a closer look (heaptrack_gui, heaptrack_print).
set -euo pipefail
[[ $# -ge 1 ]] || { sed -n '2,15p' "$0" >&2; exit 2; }
program=$(realpath "$1")
title=${2:-Tovalo Preview}
idle_seconds=${3:-10}
output=$(realpath -m "${4:-heap-at-idle}")
command -v heaptrack >/dev/null || { echo "heaptrack is not installed." >&2; exit 1; }
[[ -x $program ]] || { echo "No program at $program." >&2; exit 1; }

if [[ -z ${TOVALO_HEAP_INNER:-} ]]; then
  export TOVALO_HEAP_INNER=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" "$program" "$title" "$idle_seconds" "$output"
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
source "$(dirname "$0")/fresh-home.sh"
bench_fresh_home "$home"

rm -f "$output".zst "$output".gz
heaptrack -o "$output" "$program" >"$output.log" 2>&1 &
tracker=$!
state=""
for _ in $(seq 3000); do
  state=$(xwininfo -name "$title" 2>/dev/null | sed -n 's/.*Map State: //p') || true
  [[ $state == IsViewable ]] && break
  sleep 0.01
done
[[ $state == IsViewable ]] || { echo "The window \"$title\" did not show within 30 s." >&2; kill "$tracker"; exit 1; }
sleep "$idle_seconds"
# heaptrack runs the program as its child (through a shell on some versions).
pid=""
for candidate in $(pgrep -P "$tracker") $(pgrep -P "$(pgrep -P "$tracker" | head -1)" 2>/dev/null); do
  [[ $(readlink "/proc/$candidate/exe" 2>/dev/null) == "$program" ]] && { pid=$candidate; break; }
done
[[ -n $pid ]] || { echo "The traced process was not found." >&2; kill "$tracker"; exit 1; }
grep -E '^(VmHWM|VmRSS|RssAnon|RssFile|Threads):' "/proc/$pid/status"
cp "/proc/$pid/smaps_rollup" "$output.smaps_rollup"
kill -9 "$pid"
wait "$tracker" || true

data=""
for f in "$output".zst "$output".gz; do [[ -f $f ]] && { data=$f; break; }; done
[[ -n $data ]] || { echo "heaptrack wrote no data (see $output.log)." >&2; exit 1; }
heaptrack_print -f "$data" --print-leaks 0 --print-peaks 0 --print-allocators 0 --print-temporary 0 \
  --flamegraph-cost-type leaked -F "$output.leaked-stacks" | sed -n '/^total runtime/,$p'
echo
echo "heap held after $idle_seconds s idle, by allocation site (MiB, allocations):"
echo "  a site is the innermost frame of our own code (tovalo::); else the innermost named frame outside the allocators"
# Each line of the stack file is "outermost;...;innermost; bytes".
awk -v top="${TOVALO_HEAP_SITES:-40}" '
  {
    bytes = $NF; sub(/; *[0-9]+$/, ""); n = split($0, frame, ";")
    site = ""
    for (i = n; i >= 1; --i) if (frame[i] ~ /tovalo::/) { site = frame[i]; break }
    if (site == "") {
      for (i = n; i >= 1; --i) {
        f = frame[i]
        if (f ~ /^0x[0-9a-f]+/ || f ~ /^(malloc|calloc|realloc|operator new|g_malloc|g_malloc0|g_realloc|g_try_malloc|g_slice_alloc|g_slice_alloc0|g_memdup2|g_strdup|g_strndup|g_type_create_instance|g_object_new|g_object_new_with_properties|g_object_new_valist)( |\(|$)/) continue
        site = "[outside] " f; break
      }
      if (site == "") site = "[outside] (no named frame)"
    }
    sub(/ \([^()]*\.[a-z]+\)$/, "", site)  # the source file heaptrack appends
    held[site] += bytes; count[site]++; total += bytes
  }
  END {
    printf "  %8.2f MiB in all\n", total / 1048576
    for (s in held) printf "%.0f\t%d\t%s\n", held[s], count[s], s | "sort -rn | head -n " top " | awk -F \"\\t\" \x27{ printf \"  %8.2f %7d  %s\\n\", $1 / 1048576, $2, $3 }\x27"
  }' "$output.leaked-stacks"
