#!/usr/bin/env bash
# Runs one stage of `make run` or `make test` and says where the minutes go: a line when it
# starts, and its time (and result) when it ends. The command's own output passes through.
#   tools/stage.sh "NAME" CMD [ARGS...]
set -u
name=$1
shift
start=$(date +%s.%N)
echo "==> $name"
"$@"
rc=$?
secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
if [ $rc -eq 0 ]; then
  echo "<== $name: ${secs} s"
else
  echo "<== $name: FAILED (exit $rc) after ${secs} s"
fi
exit $rc
