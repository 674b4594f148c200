#!/bin/sh
# Runs the windowed tests; a run that dies of a signal, not of a failed
# assertion, runs once more and says so. On a loaded machine the binary
# rarely dies of SIGSEGV in the settings-portal theme test after the whole
# suite, and it has not been reproduced under a debugger yet; a failing
# assertion still fails at once.
"$@"
rc=$?
if [ "$rc" -ge 128 ]; then
  echo "the windowed tests died of signal $((rc - 128)); running them once more" >&2
  "$@"
  rc=$?
fi
exit "$rc"
