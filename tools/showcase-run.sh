#!/usr/bin/env bash
# Runs the showcase programs of one build against that build's shipped files, under the display
# and Wine server of the caller (tools/with-xvfb.sh), each writing its section of the report page.
#   tools/showcase-run.sh TARGET OUT MEDIA HOW
# TARGET win32 (dist/win32, the i686 files we ship, through build/win32/wine-run.sh: the Wine 10
# chroot, WoW64 or emulated) or win64 (dist/win64 under the machine's Wine); HOW is the sentence
# each section prints about which files ran and how. Each program's whole output goes to
# OUT/logs/NAME.log; the terminal gets it without the platform's noise (the sound library's
# complaints about the missing sound card, the video library's "frame N" progress line).
set -u
target=$1 out=$2 media=$3 how=$4
root="$(cd "$(dirname "$0")/.." && pwd)"
runner="$root/build/$target/wine-run.sh"
bin="$root/build/$target/bin"
dist="$root/dist/$target"
mkdir -p "$out/logs" "$out/report"

# Noise: ALSA's lines (no sound card on these machines) and the export's per-frame console text.
quiet() {
  sed -u -E -e '/^ALSA lib /d' \
    -e 's/^(\r?frame [0-9]+)+\r?$/[the video library'"'"'s "frame N" progress line: see the log]/'
}

"$root/tools/shot-agent.sh" "$out" &
agent=$!
rc=0
# The spectrum showcase ends its process through _destroy, so it runs last.
for s in showcase_host showcase_video showcase_capture showcase_export showcase_util showcase_midi \
         showcase_setup showcase_spectrum; do
  echo "=== $s"
  # The MIDI one runs with the loopback winmm.dll beside it (a child's environment cannot choose
  # which DLL Wine loads).
  overrides=
  [ "$s" = showcase_midi ] && overrides=winmm=n,b
  WINEDLLOVERRIDES="$overrides" "$runner" "$bin/$s.exe" --dist "$dist" --out "$out" --media "$media" --ran "$how" \
    </dev/null 2>&1 | tee "$out/logs/$s.log" | quiet
  code=${PIPESTATUS[0]}
  if [ $code -ne 0 ]; then
    echo "*** $s failed (exit $code); its whole output: $out/logs/$s.log"
    rc=1
  fi
done
kill "$agent" 2>/dev/null
wait "$agent" 2>/dev/null
rm -rf "$out/shots"
exit $rc
