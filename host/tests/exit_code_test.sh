#!/usr/bin/env bash
# orvane.exe ends with exit code -1 when its window is closed; a Linux parent of Wine sees 255.
#   exit_code_test.sh WINE_RUN BIN_DIR
set -u
if [ -z "${DISPLAY:-}" ]; then
  exec "$(dirname "$0")/../../tools/with-xvfb.sh" "$0" "$@"
fi
run=$1
bin=$2
"$run" "$bin/orvane.exe" &
pid=$!
if ! "$run" "$bin/host_probe.exe" close; then
  kill "$pid" 2>/dev/null
  wait "$pid"
  echo "FAIL: the window did not come"
  exit 1
fi
wait "$pid"
rc=$?
echo "orvane.exe exit code seen by Linux: $rc"
[ "$rc" -eq 255 ] || { echo "FAIL: expected 255"; exit 1; }
