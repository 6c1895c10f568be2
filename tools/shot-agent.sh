#!/usr/bin/env bash
# Takes screenshots of the X display for the showcase programs, which run under Wine and cannot
# start a Linux program themselves. A program that wants a picture creates OUT/shots/NAME.want;
# the agent shoots the whole screen into OUT/NAME.png (ImageMagick's import) and then removes
# the request, which tells the program the picture is there. Runs until it is killed.
#   shot-agent.sh OUT
set -u
out=$1
mkdir -p "$out/shots"
while :; do
  for want in "$out"/shots/*.want; do
    [ -e "$want" ] || continue
    name=$(basename "$want" .want)
    case "$name" in *[!A-Za-z0-9_-]*) rm -f "$want"; continue ;; esac
    import -window root "$out/$name.png" 2>"$out/shots/$name.log" || rm -f "$out/$name.png"
    rm -f "$want"
  done
  sleep 0.05
done
