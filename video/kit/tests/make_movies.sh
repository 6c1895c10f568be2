#!/bin/sh
# Writes the filter kit's test movies into DIR (ffmpeg is a Linux program: this runs before the
# Wine test programs). Each frame shows its own index in binary as 6 vertical bars (bar k white
# when bit k is set), which survives every codec, so a test can tell which frames it was shown.
#   make_movies.sh DIR          the small test movies (2 s at 25 fps = 50 frames each)
#   make_movies.sh DIR --big    also a 1920x1080 uncompressed one for the benchmark
set -eu
dir=$1
mkdir -p "$dir"
bars="format=gray,geq=lum='255*mod(floor(N/pow(2\,floor(X*6/W)))\,2)'"
make() { # name size codec [extra args]
  name=$1 size=$2 codec=$3; shift 3
  [ -s "$dir/$name" ] && return 0
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "nullsrc=s=$size:r=25:d=2,$bars" \
    -c:v "$codec" -g 1 "$@" "$dir/$name.tmp.avi"
  mv "$dir/$name.tmp.avi" "$dir/$name"
}
make raw_98x64.avi 98x64 rawvideo -pix_fmt bgr24
make msvideo1_96x64.avi 96x64 msvideo1
make cinepak_96x64.avi 96x64 cinepak
if [ "${2:-}" = "--big" ]; then
  make raw_1920x1080.avi 1920x1080 rawvideo -pix_fmt bgr24
fi
