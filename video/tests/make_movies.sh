#!/usr/bin/env bash
# Makes the video tests' movies and ffmpeg's own decode of them into DIR (once; kept when there).
#   raw.avi        160x120, 10 fps, 3 s, uncompressed bgr24 (rows padded to 4 bytes by the muxer),
#                  top-down (negative biHeight), as ffmpeg writes raw AVIs
#   raw.bgra       ffmpeg's decode of raw.avi, every frame as bytes B,G,R,A top row first
#   raw250.avi     250x100, 10 fps, 1 s, uncompressed (pitch 752)
#   msvideo1.avi, cinepak.avi   160x120, 10 fps, 1 s, compressed
#   sound.avi      raw video with a PCM sound track
#   audio.avi      a sound track only; mpeg1.mpg  MPEG-1 video (neither connects to the renderer)
set -eu
dir=$1
[ -f "$dir/.done" ] && exit 0
mkdir -p "$dir"
ff() { ffmpeg -v error -y "$@"; }
src=testsrc2=size=160x120:rate=10
ff -f lavfi -i "$src" -t 3 -c:v rawvideo -pix_fmt bgr24 "$dir/raw.avi"
ff -i "$dir/raw.avi" -f rawvideo -pix_fmt bgra "$dir/raw.bgra"
ff -f lavfi -i testsrc2=size=250x100:rate=10 -t 1 -c:v rawvideo -pix_fmt bgr24 "$dir/raw250.avi"
ff -f lavfi -i "$src" -t 1 -c:v msvideo1 "$dir/msvideo1.avi"
ff -f lavfi -i "$src" -t 1 -c:v cinepak "$dir/cinepak.avi"
ff -f lavfi -i "$src" -f lavfi -i sine=frequency=440:sample_rate=22050 -t 2 \
   -c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le "$dir/sound.avi"
ff -f lavfi -i sine=frequency=440:sample_rate=22050 -t 1 -c:a pcm_s16le "$dir/audio.avi"
ff -f lavfi -i testsrc2=size=160x120:rate=25 -t 1 -c:v mpeg1video "$dir/mpeg1.mpg"
touch "$dir/.done"
