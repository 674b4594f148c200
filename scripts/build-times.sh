#!/usr/bin/env bash
# Cost of a clean .ci/run on two cores with ccache off: configure, build and
# every test of the sanitized test build, then the release build of `make
# build-run` and the headless start of its program, pinned to two cores as on
# the smallest machine CI may run on. Prints CPU and wall time of each step,
# the slowest test entries beside their time-outs, and the slowest units from
# ninja's log.
#   scripts/build-times.sh [build-dir]          from scratch in build-dir (default build-times)
#                                               and build-dir-release
#   scripts/build-times.sh --no-tests [dir]     the test build only
#   scripts/build-times.sh --log build-dir      only the slowest units of an existing build
#   scripts/build-times.sh --tests-log build-dir [ctest-output]
#                                               only the slowest test entries of a ctest run there
#                                               (its output; default build-dir/ctest.log)
# Other work on the machine changes wall time more than CPU time: compare CPU
# time between runs, and run on an otherwise idle machine for the wall figure.
set -euo pipefail
cd "$(dirname "$0")/.."

slowest() {
    # .ninja_log v5: start end mtime target hash (milliseconds); the last line per target wins.
    awk -F'\t' 'NR > 1 { t[$4] = $2 - $1 } END { for (k in t) printf "%8.2f s  %s\n", t[k] / 1000, k }' \
        "$1/.ninja_log" | sort -rn | head -n "${2:-10}" || true # sort ends on head's SIGPIPE: not a failure
}

# The slowest entries of a ctest run, each beside its time-out, so that the
# margin an entry has left shows: "  123.4 s of 300 s  name". The times are
# ctest's own lines of the run ("  12/345 Test  #12: name ....   Passed   1.23 sec"),
# the time-outs the TIMEOUT properties of `ctest --show-only=json-v1`; an
# entry without one shows the run's default, and one the build no longer
# lists "?".
slowest_tests() { # build-dir ctest-output [count] [default time-out]
    local timeouts
    timeouts=$(mktemp)
    # json-v1 lists each test's keys sorted: "command", "name", "properties";
    # a property is a record of its own "name" and "value".
    (cd "$1" && ctest --show-only=json-v1) | awk '
        /^ *"command" *:/ { in_properties = 0 }
        /^ *"properties" *:/ { in_properties = 1 }
        /^ *"name" *:/ {
            value = $0
            sub(/^ *"name" *: *"/, "", value)
            sub(/", *$/, "", value)
            sub(/" *$/, "", value)
            if (!in_properties) {
                test = value
                printf "%s\t\n", test
            } else {
                timeout_next = (value == "TIMEOUT")
            }
            next
        }
        /^ *"value" *:/ && timeout_next {
            value = $0
            sub(/^ *"value" *: */, "", value)
            sub(/,? *$/, "", value)
            printf "%s\t%g\n", test, value
            timeout_next = 0
        }' > "$timeouts" || true
    awk -v default_timeout="${4:-1500}" '
        FNR == NR {
            split($0, f, "\t")
            if (f[2] != "" || !(f[1] in timeout)) timeout[f[1]] = f[2]
            next
        }
        $NF == "sec" && match($0, /Test +#[0-9]+: /) {
            rest = substr($0, RSTART + RLENGTH)
            name = rest
            sub(/ .*/, "", name)
            t = $(NF - 1)
            # A name the build no longer lists (from an older run) has no time-out to show.
            limit = !(name in timeout) ? "?" : timeout[name] != "" ? timeout[name] : default_timeout
            printf "%8.1f s of %s s  %s\n", t, limit, name
        }' "$timeouts" "$2" | sort -rn | head -n "${3:-15}" || true # sort ends on head's SIGPIPE: not a failure
    rm -f "$timeouts"
}

if [[ "${1:-}" == "--tests-log" ]]; then
    dir="${2:?build directory}"
    echo "slowest test entries (wall time of each, of its time-out):"
    slowest_tests "$dir" "${3:-$dir/ctest.log}"
    exit 0
fi
if [[ "${1:-}" == "--log" ]]; then
    dir="${2:?build directory}"
    echo "slowest units (wall time of each, from $dir/.ninja_log):"
    slowest "$dir"
    exit 0
fi
tests=1
if [[ "${1:-}" == "--no-tests" ]]; then
    tests=0
    shift
fi

dir="${1:-build-times}"
release_dir="$dir-release"
rm -rf "$dir" "$release_dir"
export CCACHE_DISABLE=1
pin="taskset -c 0,1"
times_file="$(mktemp)"
trap 'rm -f "$times_file"' EXIT

measure() { # label command...
    local label=$1
    shift
    local rc=0
    /usr/bin/time -f "%e %U %S" -o "$times_file" "$@" || rc=$?
    # A command that failed has time's own note on the line before its figures.
    read -r wall user sys < <(tail -n 1 "$times_file")
    printf "%-10s CPU %6.0f s  wall %6.0f s\n" "$label" "$(echo "$user + $sys" | bc)" "$wall" >> "$dir.summary"
    total_wall=$(echo "${total_wall:-0} + $wall" | bc)
    return $rc
}

rm -f "$dir.summary"
measure configure $pin cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVALO_TEST_SEAMS=ON \
    -DTOVALO_SANITIZE=ON > /dev/null
measure build $pin ninja -C "$dir" -j2 > /dev/null
if [[ $tests == 1 ]]; then
    # As many jobs as `make test` runs on two cores (TEST_JOBS in the Makefile).
    measure tests $pin bash -c "cd '$dir' && ctest -j3 --timeout 600 --output-on-failure > ctest.log 2>&1" \
        || { tail -n 40 "$dir/ctest.log"; echo "tests failed: see $dir/ctest.log" >&2; }
    # The release build's own two commands, read from the Makefile's build-run so
    # that they cannot drift from what .ci/run and `make run` do (make -n only
    # prints them, the install step included, which is left out here).
    mapfile -t release_steps < <(make --no-print-directory -n build-run RUN_DIR="$release_dir" JOBS=2 \
        | grep '^cmake ')
    if [[ ${#release_steps[@]} != 2 ]]; then
        echo "expected a configure and a build command in build-run, found: ${release_steps[*]}" >&2
        exit 1
    fi
    measure rel-config $pin bash -c "${release_steps[0]} > /dev/null"
    measure rel-build $pin bash -c "${release_steps[1]} > /dev/null"
    measure smoke $pin scripts/smoke-release.sh "$release_dir" > "$release_dir.smoke.log" 2>&1 \
        || { tail -n 40 "$release_dir.smoke.log"; echo "the release program's start failed" >&2; }
fi
units=$(awk -F'\t' 'NR > 1 { print $4 }' "$dir/.ninja_log" | sort -u | grep -c '\.o$' || true)
label="clean make test"
if [[ $tests == 1 ]]; then
    label="clean .ci/run"
    units="$units + $(awk -F'\t' 'NR > 1 { print $4 }' "$release_dir/.ninja_log" | sort -u | grep -c '\.o$' || true)"
fi
echo "$label on 2 cores (ccache off), $units compiled units:"
cat "$dir.summary"
printf "%-10s wall %6.0f s (%.1f min)\n" total "$total_wall" "$(echo "$total_wall / 60" | bc -l)"
rm -f "$dir.summary"
if [[ $tests == 1 ]]; then
    echo "slowest test entries (wall time of each, of its time-out):"
    slowest_tests "$dir" "$dir/ctest.log" 15 600
fi
echo "slowest units (wall time of each):"
slowest "$dir"
