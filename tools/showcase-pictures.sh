#!/usr/bin/env bash
# After the showcase: turns the raw pictures it saved (OUT/NAME-WxH.bgra, bytes blue, green, red,
# alpha, top row first) into OUT/NAME.png for the report page, and removes the raw files.
set -u
out=$1
for raw in "$out"/*.bgra; do
  [ -e "$raw" ] || continue
  base=$(basename "$raw" .bgra)
  size=${base##*-}
  name=${base%-*}
  ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s "$size" -i "$raw" "$out/$name.png" && rm -f "$raw"
done
