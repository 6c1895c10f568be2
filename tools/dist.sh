#!/bin/bash
# Makes dist/ from the win32 and win64 builds: per target the seven shipped files (the five
# deliverables and the player's two plug-ins), stripped of
# their debug information, which goes into a separate file of its own beside them (dist/debug/),
# tied to the stripped file by a debug link; the export checks run again on the stripped files;
# a zip per target and a SHA-256 list of everything shipped.
#   dist/win32/, dist/win64/                 the shipped files
#   dist/debug/win32/NAME.debug, ...         their debug information (not shipped)
#   dist/orvane-win32.zip, orvane-win64.zip  the shipped files of each target
#   dist/SHA256SUMS                          check with: cd dist && sha256sum -c SHA256SUMS
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
files=(orvane.exe gvortelleUtil.dll gvortelleVideo.dll Keyrail.dll orvane_setup.exe
  gen_vortelle_proxy.dll vis_vortelle.dll)
# The export check's list per file (a program exports nothing), and the binding of its natives.
declare -A natives=([orvane.exe]=host/no_exports.txt [gvortelleUtil.dll]=util/natives.txt
  [gvortelleVideo.dll]=video/natives.txt [Keyrail.dll]=midi/natives.txt
  [orvane_setup.exe]=setup/no_exports.txt
  [gen_vortelle_proxy.dll]=plugins/gen_vortelle_proxy_exports.txt
  [vis_vortelle.dll]=plugins/vis_vortelle_exports.txt)
declare -A binding=([gvortelleVideo.dll]=--rni
  [gen_vortelle_proxy.dll]=--plain [vis_vortelle.dll]=--plain)

rm -rf dist && mkdir -p dist
for target in win32 win64; do
  if [ $target = win32 ]; then triple=i686-w64-mingw32 machine=i386; else triple=x86_64-w64-mingw32 machine=x86-64; fi
  out=dist/$target debug=dist/debug/$target
  mkdir -p "$out" "$debug"
  printf '%-8s %-20s %12s %12s %12s\n' "$target" file built shipped debug-file
  for f in "${files[@]}"; do
    cp "build/$target/bin/$f" "$out/$f"
    before=$(stat -c %s "$out/$f")
    "$triple-objcopy" --only-keep-debug "$out/$f" "$debug/$f.debug"
    "$triple-objcopy" --strip-all "$out/$f"
    # The link names the debug file and carries its checksum; debuggers look for it beside the
    # file or in a .debug folder there.
    (cd "$debug" && "$triple-objcopy" --add-gnu-debuglink="$f.debug" "$root/$out/$f")
    printf '%-8s %-20s %12d %12d %12d\n' "" "$f" "$before" "$(stat -c %s "$out/$f")" \
      "$(stat -c %s "$debug/$f.debug")"
    python3 testing/exports/check_exports.py "$triple-objdump" "$out/$f" "${natives[$f]}" \
      --machine $machine ${binding[$f]:-} >/dev/null \
      || { echo "export check failed for $out/$f" >&2; exit 1; }
  done
  (cd "$out" && zip -q -X "../orvane-$target.zip" "${files[@]}")
done
(cd dist && sha256sum win32/* win64/* orvane-win32.zip orvane-win64.zip > SHA256SUMS)
echo "dist/win32: $(ls dist/win32 | tr '\n' ' ')"
echo "dist/win64: $(ls dist/win64 | tr '\n' ' ')"
echo "dist/SHA256SUMS: $(wc -l < dist/SHA256SUMS) files (cd dist && sha256sum -c SHA256SUMS)"
