#!/usr/bin/env bash
# Starts the program users run once, headless, as a new user would: its own
# virtual display (xvfb-run) and session bus (dbus-run-session), and a fresh
# home, XDG folders and temporary folder. It passes when the program shows its
# main window, answers the page's first IPC call, hears the page's answer to
# the session save that an exit asks for, and ends with status 0 on SIGTERM.
# Every wait is bounded; a failure says what did not happen and shows the end
# of the program's output.
#   scripts/smoke-release.sh [build-dir]        default build/release
set -euo pipefail

# The main window's title (the shell's window configuration).
readonly kTitle="Tovalo Preview"
# The page's first call (assets/web/index.js), as the shell logs its answer at debug level.
readonly kFirstCall="Answered the page's call reveal_main_window_command (ok)"
readonly kWindowSeconds=60
readonly kExitSeconds=10

say() { echo "smoke-release: $*" >&2; }

if [[ "${1:-}" != "--inside" ]]; then
    dir=${1:-build/release}
    program="$dir/src/tovalo"
    if [[ ! -x "$program" ]]; then
        say "FAILED: $program is not built"
        exit 1
    fi
    for tool in xvfb-run dbus-run-session xwininfo; do
        command -v "$tool" >/dev/null || { say "FAILED: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
    done
    root=$(mktemp -d "${TMPDIR:-/tmp}/tovalo-smoke.XXXXXX")
    trap 'rm -rf "$root" || say "could not remove $root"' EXIT
    mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache" "$root/state" "$root/runtime" "$root/tmp"
    chmod 700 "$root/runtime"
    export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
        XDG_CACHE_HOME="$root/cache" XDG_STATE_HOME="$root/state" XDG_RUNTIME_DIR="$root/runtime"
    # The program's own temporary folder too; xvfb-run has made its files by then.
    export TOVALO_SMOKE_TMPDIR="$root/tmp"
    # The user's defaults plus the shell's answers to the page.
    export TOVALO_LOG="warn,app=info,tovalo=info,tovalo::platform::shell::gtk=debug"
    # Only the virtual display: no desktop session of the caller's may leak in.
    unset WAYLAND_DISPLAY DISPLAY DBUS_SESSION_BUS_ADDRESS
    export GDK_BACKEND=x11
    rc=0
    # The outer bound catches a display or bus that never comes up.
    timeout --kill-after=10 $((kWindowSeconds + kExitSeconds + 60)) \
        xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- \
        "$0" --inside "$(realpath "$program")" "$root" || rc=$?
    if [[ $rc == 124 || $rc == 137 ]]; then
        say "FAILED: the headless start did not end in time"
    elif [[ $rc != 0 ]]; then
        say "FAILED (status $rc)"
    fi
    exit $rc
fi

program=$2
root=$3
log="$root/tovalo.log"
export TMPDIR="$TOVALO_SMOKE_TMPDIR"
unset TOVALO_SMOKE_TMPDIR
cd "$HOME"
# A process group of its own (its id is the program's): the web engine's
# helper processes stay in it, so that their end can be waited for too.
setsid "$program" >"$log" 2>&1 &
pid=$!

fail() {
    say "FAILED: $*"
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "---- the program's output (last 60 lines) ----" >&2
    tail -n 60 "$log" >&2
    exit 1
}

logged() { grep -qF -- "$1" "$log"; }

window_shown() {
    xwininfo -name "$kTitle" 2>/dev/null | grep -q "Map State: IsViewable"
}

# Until the window is up and the page has its answer, or the program ends.
deadline=$((SECONDS + kWindowSeconds))
while ! { window_shown && logged "$kFirstCall"; }; do
    if ! kill -0 "$pid" 2>/dev/null; then
        status=0
        wait "$pid" || status=$?
        fail "the program ended (status $status) before it showed its window and answered the page"
    fi
    if ((SECONDS >= deadline)); then
        window_shown || fail "no visible window \"$kTitle\" within $kWindowSeconds s"
        fail "the page's first call got no answer within $kWindowSeconds s (no \"$kFirstCall\" in the log)"
    fi
    sleep 0.2
done
say "the window is shown and the page's first call was answered"

signalled=$(date +%s%N)
kill -TERM "$pid"
deadline=$((SECONDS + kExitSeconds))
while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "still running $kExitSeconds s after SIGTERM"
    sleep 0.05
done
status=0
wait "$pid" || status=$?
((status == 0)) || fail "exited with status $status on SIGTERM"
exited=$(date +%s%N)
logged "Frontend session save completed before shutdown" ||
    fail "the page did not answer the session save before the exit"
deadline=$((SECONDS + kExitSeconds))
while kill -0 -- "-$pid" 2>/dev/null; do
    ((SECONDS < deadline)) ||
        fail "helper processes still running $kExitSeconds s after the program's exit: $(ps -o pid=,comm= -s "$pid" | tr -s '\n ' ' ')"
    sleep 0.1
done
say "exited with status 0, $(((exited - signalled) / 1000000)) ms after SIGTERM; its helper processes ended too"
