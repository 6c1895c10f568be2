#!/usr/bin/env bash
# After the showcase: turns the raw pictures it saved (OUT/NAME-WxH.bgra, bytes blue, green, red,
# alpha, top row first) into OUT/NAME.png for the report page, and removes the raw files. A label
# the showcase wrote beside one (OUT/NAME.label, one line) is printed in a strip under the
# picture. Then the drawings (OUT/NAME.mvg: charts and axes, which may place the PNGs made
# before) become OUT/NAME.png through ImageMagick. Fails when a picture could not be made.
set -u
out=$1
rc=0
for raw in "$out"/*.bgra; do
  [ -e "$raw" ] || continue
  base=$(basename "$raw" .bgra)
  size=${base##*-}
  name=${base%-*}
  if ! ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s "$size" -i "$raw" "$out/$name.png"; then
    echo "showcase-pictures: $raw could not become $name.png"
    rc=1
    continue
  fi
  rm -f "$raw"
  if [ -f "$out/$name.label" ]; then
    convert "$out/$name.png" -background '#202028' -fill white -font DejaVu-Sans -pointsize 14 \
      -gravity south -splice 0x24 -annotate +0+4 "$(head -n 1 "$out/$name.label")" "$out/$name.png" || rc=1
    rm -f "$out/$name.label"
  fi
done
for mvg in "$out"/*.mvg; do
  [ -e "$mvg" ] || continue
  name=$(basename "$mvg" .mvg)
  # From OUT, so that a drawing names the pictures it places by their file names.
  (cd "$out" && convert "mvg:$name.mvg" "$name.png") || { echo "showcase-pictures: $mvg not drawn"; rc=1; }
done
exit $rc
