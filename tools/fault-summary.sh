#!/usr/bin/env bash
# Adds up the fault sweeps of one build (each harness writes bin/.../fault-sweep-LIBRARY.txt:
# scenarios, failed calls, crashes, hangs, leaks, false successes, runs, seconds) and prints the
# build's one summary line; fails when a sweep is missing or any defect count is above zero.
#   tools/fault-summary.sh BUILD          BUILD: win64 or win32 (reads build/BUILD)
set -u
build=$1
dir=build/$build
mapfile -t files < <(find "$dir/bin" -name 'fault-sweep-*.txt' 2>/dev/null | sort)
if [ ${#files[@]} -eq 0 ]; then
  echo "fault sweep ($build): no sweep ran"
  exit 1
fi
# The libraries by name, from the files' names (fault-sweep-video.txt: video).
names=$(for f in "${files[@]}"; do b=${f##*/fault-sweep-}; echo "${b%.txt}"; done | sort | paste -sd, - | sed 's/,/, /g')
cat "${files[@]}" | awk -v build="$build" -v n=${#files[@]} -v names="$names" '
  { s += $1; f += $2; c += $3; h += $4; l += $5; x += $6; runs += $7; secs += $8 }
  END {
    printf "fault sweep (%s): %d scenarios, %d failed calls, %d crashes, %d hangs, %d leaks, %d false successes\n",
           build, s, f, c, h, l, x
    printf "  (%d libraries: %s; %d runs, %.0f s)\n", n, names, runs, secs
    exit (c + h + l + x > 0) ? 1 : 0
  }'
