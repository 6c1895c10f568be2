#!/usr/bin/env bash
# Runs a command with one Xvfb display (1024x768x24; ORVANE_XVFB_DEPTH=8 or 16 for another depth,
# ORVANE_XVFB_SIZE=WxH for another size)
# shared by everything it starts, and stops the display afterwards, once the Wine servers of the
# prefixes used under it (wine-run.sh notes them in ORVANE_PREFIX_LIST and keeps them up for the
# whole run) have been stopped, so nothing is left running. An already set DISPLAY is used as it is.
set -u
if [ -n "${DISPLAY:-}" ]; then exec "$@"; fi
ORVANE_PREFIX_LIST=$(mktemp)
export ORVANE_PREFIX_LIST
# Xvfb picks the display number itself (-displayfd writes the first free one it could lock), so
# runs started at the same moment never share, or fight over, one display.
numfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 "${ORVANE_XVFB_SIZE:-1024x768}x${ORVANE_XVFB_DEPTH:-24}" -nolisten tcp 3>"$numfile" >/dev/null 2>&1 &
pid=$!
n=
for _ in $(seq 1 200); do
  n=$(head -n 1 "$numfile")
  [ -n "$n" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
rm -f "$numfile"
if [ -n "$n" ] && kill -0 "$pid" 2>/dev/null; then
  DISPLAY=":$n" "$@"
  rc=$?
  # Each line: a prefix and the runner that used it (which knows its Wine's server).
  sort -u "$ORVANE_PREFIX_LIST" | while IFS=$'\t' read -r prefix runner; do
    if [ -n "$runner" ]; then
      ORVANE_WINEPREFIX="$prefix" timeout 30 "$runner" --wineserver -k 2>/dev/null
      ORVANE_WINEPREFIX="$prefix" timeout 30 "$runner" --wineserver -w 2>/dev/null
    else
      WINEPREFIX="$prefix" timeout 30 wineserver -k 2>/dev/null
      WINEPREFIX="$prefix" timeout 30 wineserver -w 2>/dev/null
    fi
  done
  rm -f "$ORVANE_PREFIX_LIST"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  exit $rc
fi
kill "$pid" 2>/dev/null
rm -f "$ORVANE_PREFIX_LIST"
echo "with-xvfb: could not start Xvfb" >&2
exit 125
