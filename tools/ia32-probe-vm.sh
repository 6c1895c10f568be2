#!/usr/bin/env bash
# Runs the 32-bit probe (tools/ia32_probe.c, as tools/ia32-probe.sh does) inside a small virtual
# machine whose kernel is a stock Debian amd64 kernel, emulated by qemu (TCG: no hardware
# virtualisation needed). It shows the probe's answer on a kernel that does run 32-bit code, on
# a machine whose own kernel may not. A demonstration tool: `make test` does not use it.
#
#   ia32-probe-vm.sh [--probe FILE | --rev REV] [--kernel PACKAGE] [--append "ARGS"] [--console]
#
#   --probe FILE      the probe's source (default: tools/ia32_probe.c beside this script)
#   --rev REV         the probe's source as it was at git revision REV of this checkout
#   --kernel PACKAGE  the kernel package (default: the one Debian's linux-image-amd64 depends on)
#   --append "ARGS"   more kernel options, e.g. "ia32_emulation=0" (refused when the kernel has
#                     no such option)
#   --console         print the whole console (firmware, kernel) as well, on standard error
#
# The machine's only program is tools/probe_vm_init.c: it runs the probe, prints its exit
# status on the serial console and powers the machine off. This script prints the probe's lines
# and that status, and exits with the probe's status (128+N when a signal N ended it), or 3 when
# the machine gave no answer (no boot, time bound passed: ORVANE_PROBE_VM_TIMEOUT seconds,
# default 600). The kernel package is fetched once with apt-get and its kernel image and config
# kept in ORVANE_PROBE_VM_STORE (default /var/cache/orvane-probe-vm), one folder per package.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
store="${ORVANE_PROBE_VM_STORE:-/var/cache/orvane-probe-vm}"
time_bound="${ORVANE_PROBE_VM_TIMEOUT:-600}"

die() {
  echo "ia32-probe-vm: $*" >&2
  exit 3
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

probe_src="$here/ia32_probe.c"
rev=""
kernel_pkg=""
append=""
console=0
while [ $# -gt 0 ]; do
  case "$1" in
    --probe) [ $# -ge 2 ] || die "--probe needs a file"; probe_src="$2"; shift 2 ;;
    --rev) [ $# -ge 2 ] || die "--rev needs a revision"; rev="$2"; shift 2 ;;
    --kernel) [ $# -ge 2 ] || die "--kernel needs a package name"; kernel_pkg="$2"; shift 2 ;;
    --append) [ $# -ge 2 ] || die "--append needs kernel options"; append="$2"; shift 2 ;;
    --console) console=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ -n "$rev" ]; then
  git -C "$here/.." show "$rev:tools/ia32_probe.c" >"$tmp/ia32_probe.c" 2>"$tmp/git.log" ||
    die "no tools/ia32_probe.c at revision $rev: $(cat "$tmp/git.log")"
  probe_src="$tmp/ia32_probe.c"
fi
[ -f "$probe_src" ] || die "no probe source $probe_src"

# qemu, only for this tool (tools/deps.sh leaves it out: the tests do not need it).
if ! dpkg-query -W -f='${Status}' qemu-system-x86 2>/dev/null | grep -q 'install ok installed'; then
  echo "ia32-probe-vm: installing qemu-system-x86" >&2
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q >/dev/null
  as_root apt-get install -y -q --no-install-recommends qemu-system-x86 >/dev/null
fi

# The kernel: the current Debian kernel package of this release unless one is named.
if [ -z "$kernel_pkg" ]; then
  kernel_pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1=="Depends:" && $2 ~ /^linux-image-/ {print $2; exit}')
  [ -n "$kernel_pkg" ] || die "apt knows no linux-image-amd64 (run apt-get update?)"
fi
case "$kernel_pkg" in
  linux-image-*) ;;
  *) die "not a kernel package name: $kernel_pkg" ;;
esac

# Only the kernel image and its config are kept; the modules are not needed (the initramfs holds
# two static programs and the console is built into the kernel).
kdir="$store/$kernel_pkg"
# shellcheck disable=SC2317  # run by name under the store's lock, through bash -c
fetch_kernel() {
  local work="$store/.fetch.$$"
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$work" && apt-get download -q "$kernel_pkg" >apt.log 2>&1) ||
    { apt-get update -q >/dev/null && (cd "$work" && apt-get download -q "$kernel_pkg" >apt.log 2>&1); } ||
    { cat "$work/apt.log" >&2; rm -rf "$work"; return 1; }
  dpkg-deb --fsys-tarfile "$work"/*.deb | tar -x -C "$work" ./boot
  mkdir -p "$work/keep"
  mv "$work"/boot/vmlinuz-* "$work/keep/vmlinuz"
  mv "$work"/boot/config-* "$work/keep/config"
  rm -rf "$kdir"
  mv "$work/keep" "$kdir"
  rm -rf "$work"
}
if [ ! -f "$kdir/vmlinuz" ]; then
  echo "ia32-probe-vm: fetching $kernel_pkg" >&2
  as_root mkdir -p "$store"
  # One fetch at a time per machine; a run that waited finds the kernel there.
  as_root flock "$store/.lock" bash -c "$(declare -p store kernel_pkg kdir); $(declare -f fetch_kernel);
    [ -f \"\$kdir/vmlinuz\" ] || fetch_kernel" || die "could not fetch $kernel_pkg"
fi
grep -qx 'CONFIG_IA32_EMULATION=y' "$kdir/config" ||
  die "$kernel_pkg is built without IA32 emulation: it runs no 32-bit code at all"
case " $append " in
  *" ia32_emulation="*)
    # The option came with the boot-time switch and its default (CONFIG_IA32_EMULATION_DEFAULT_DISABLED).
    grep -q 'CONFIG_IA32_EMULATION_DEFAULT_DISABLED' "$kdir/config" ||
      die "$kernel_pkg has no ia32_emulation= option" ;;
esac

# The machine's programs, static like the probe of tools/ia32-probe.sh.
for p in "ia32_probe:$probe_src" "init:$here/probe_vm_init.c"; do
  if ! cc -O1 -static -no-pie -o "$tmp/${p%%:*}" "${p#*:}" 2>"$tmp/cc.log"; then
    cat "$tmp/cc.log" >&2
    die "could not build ${p#*:}"
  fi
done

# The initramfs: a newc cpio holding /init, /ia32_probe and the console device.
python3 - "$tmp" <<'EOF'
import os, stat, sys
tmp = sys.argv[1]
out = open(os.path.join(tmp, "initramfs.cpio"), "wb")
ino = [0]
def entry(name, mode, data=b"", rdev=(0, 0)):
    ino[0] += 1
    fields = [ino[0], mode, 0, 0, 2 if stat.S_ISDIR(mode) else 1, 0, len(data), 0, 0,
              rdev[0], rdev[1], len(name) + 1, 0]
    head = b"070701" + b"".join(b"%08X" % f for f in fields) + name.encode() + b"\0"
    out.write(head + b"\0" * (-len(head) % 4))
    out.write(data + b"\0" * (-len(data) % 4))
entry("dev", stat.S_IFDIR | 0o755)
entry("dev/console", stat.S_IFCHR | 0o600, rdev=(5, 1))
for name in ("init", "ia32_probe"):
    entry(name, stat.S_IFREG | 0o755, open(os.path.join(tmp, name), "rb").read())
entry("TRAILER!!!", 0)
out.close()
EOF

echo "ia32-probe-vm: booting $kernel_pkg (TCG) with $(basename "$probe_src")${rev:+ at $rev}" >&2
start=$(date +%s.%N)
set +e
timeout "$time_bound" qemu-system-x86_64 -accel tcg -m 256 -nographic -no-reboot -nic none \
  -kernel "$kdir/vmlinuz" -initrd "$tmp/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 quiet${append:+ $append}" </dev/null >"$tmp/console.log" 2>&1
qemu_rc=$?
set -e
secs=$(echo "$start $(date +%s.%N)" | awk '{printf "%.1f", $2 - $1}')
# The console's text without carriage returns and the firmware's and kernel's terminal escapes.
tr -d '\r' <"$tmp/console.log" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1b[A-Za-z]//g' >"$tmp/console.txt"

[ "$console" -eq 0 ] || cat "$tmp/console.txt" >&2
grep -E '^(ia32_probe|probe-vm):' "$tmp/console.txt" || true
echo "ia32-probe-vm: the machine ran for $secs s" >&2
status=$(sed -n 's/^probe-vm: probe exit status \([0-9]*\)$/\1/p' "$tmp/console.txt" | head -1)
if [ -z "$status" ]; then
  sig=$(sed -n 's/^probe-vm: probe killed by signal \([0-9]*\)$/\1/p' "$tmp/console.txt" | head -1)
  [ -n "$sig" ] && status=$((128 + sig))
fi
if [ -z "$status" ]; then
  echo "ia32-probe-vm: the machine gave no answer (qemu exit status $qemu_rc; 124 is the time bound); its console's end:" >&2
  tail -n 20 "$tmp/console.txt" >&2
  exit 3
fi
exit "$status"
