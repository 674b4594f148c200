#!/usr/bin/env bash
# Writes cmake/startup-order.txt: the functions of the program that start-up
# runs, until the window is first viewable (the first IPC answer), one mangled
# name a line. The optimised build links them next to each other
# (lld's --symbol-ordering-file), so that start-up touches a few megabytes of
# the program's code instead of pages spread over all of it.
#
#   scripts/bench/startup-order.sh [build-dir]      (default: build/release)
#
# Runs the program once under callgrind (a minute or two) with a fresh home.
# valgrind cannot read the program's DWARF 5, so it runs a copy without debug
# information, beside the original where the program finds its own files.
# Run it again after large changes to what start-up does: a name the list
# holds and the program no longer has is skipped at the link, and a function
# it lacks is only placed elsewhere.
set -euo pipefail
build_dir=$(realpath "${1:-build/release}")
here=$(cd "$(dirname "$0")" && pwd)
out="$(cd "$here/../.." && pwd)/cmake/startup-order.txt"

if [[ -z ${TOVALO_BENCH_INNER:-} ]]; then
  [[ -x $build_dir/src/tovalo ]] || { echo "Build the program first (make build-run)." >&2; exit 1; }
  command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)." >&2; exit 1; }
  export TOVALO_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" "$build_dir"
fi

home=$(mktemp -d)
work=$(mktemp -d)
copy="$build_dir/src/.tovalo-startup-order"
trap 'rm -rf "$home" "$work" "$copy"' EXIT
source "$here/fresh-home.sh"
bench_fresh_home "$home"
export GSK_RENDERER=cairo
objcopy --strip-debug "$build_dir/src/tovalo" "$copy"

valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" --demangle=no \
  --compress-strings=no --compress-pos=no "$copy" >"$work/stdout" 2>"$work/stderr" &
pid=$!
viewable=""
for _ in $(seq 3000); do
  if xwininfo -name "Tovalo Preview" 2>/dev/null | grep -q IsViewable; then viewable=1; break; fi
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
[[ -n $viewable ]] || { echo "The program showed no window within 300 s under callgrind:" >&2; tail -20 "$work/stderr" >&2; exit 1; }

# Every function of the program's own object that ran, in the order callgrind
# first names it; callgrind's own names for what has no symbol ("(below
# main)", "0x...") are no symbols to place.
awk -v object="$copy" '
  /^ob=/ { ours = (substr($0, 4) == object) }
  /^fn=/ && ours {
    name = substr($0, 4)
    if (name ~ /^[(]/ || name ~ /^0x/ || index(name, " ") || (name in seen)) next
    seen[name] = 1
    print name
  }
' "$work/callgrind.out" >"$work/order"
[[ -s $work/order ]] || { echo "callgrind named no function of the program." >&2; exit 1; }
{
  echo "# Functions the program runs from its start to the first IPC answer, written by"
  echo "# scripts/bench/startup-order.sh; the optimised link places them together."
  cat "$work/order"
} >"$out"
echo "$(wc -l <"$work/order") functions written to $out"
