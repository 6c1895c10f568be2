#!/usr/bin/env bash
# Exit status 0 when this machine can run 32-bit x86 code in a 64-bit process (what Wine's WoW64
# mode needs); otherwise 1, with one line saying why. Built with the host's C compiler each time
# (a fraction of a second).
set -u
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! cc -O1 -static -no-pie -o "$tmp/ia32_probe" "$here/ia32_probe.c" 2>"$tmp/cc.log"; then
  echo "ia32-probe: could not build the probe:" >&2
  cat "$tmp/cc.log" >&2
  exit 1
fi
"$tmp/ia32_probe"
