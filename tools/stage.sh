#!/usr/bin/env bash
# Runs one stage of `make run` or `make test` and says where the minutes go: a line when it
# starts, and its time (and result) when it ends. The command's own output passes through, or,
# with --log FILE, goes to FILE only (a build's compile lines), and its last lines are printed
# when the stage fails.
#   tools/stage.sh [--log FILE] "NAME" CMD [ARGS...]
set -u
log=
if [ "${1:-}" = --log ]; then
  log=$2
  shift 2
fi
name=$1
shift
start=$(date +%s.%N)
echo "==> $name"
if [ -n "$log" ]; then
  mkdir -p "$(dirname "$log")"
  "$@" >"$log" 2>&1
else
  "$@"
fi
rc=$?
secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
if [ $rc -eq 0 ]; then
  echo "<== $name: ${secs} s"
else
  if [ -n "$log" ]; then
    echo "--- last lines of $log:"
    tail -n 40 "$log"
  fi
  echo "<== $name: FAILED (exit $rc) after ${secs} s"
fi
exit $rc
