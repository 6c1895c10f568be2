#!/usr/bin/env bash
# Before the showcase: makes the media it plays into DIR (once; kept when there).
#   showcase-movie.avi   320x240, 25 fps, 4 s, uncompressed bgr24 (ffmpeg's moving test pattern)
set -eu
dir=$1
mkdir -p "$dir"
if [ ! -f "$dir/showcase-movie.avi" ]; then
  ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v rawvideo -pix_fmt bgr24 \
    "$dir/showcase-movie.avi"
fi
