#!/usr/bin/env bash
# The 32-bit Windows programs run with a Wine 10 from a Debian 13 chroot (Wine 10 needs a newer C
# library than the machine's), one per machine for all checkouts, kept between runs. Two ways,
# one chroot each ("paths"):
#   wow64  a 64-bit Wine runs the 32-bit programs inside 64-bit Linux processes (Wine's WoW64
#          mode). Needs a kernel that lets a 64-bit process run 32-bit code
#          (tools/ia32-probe.sh); the faster way.
#   emu    for kernels that run no 32-bit code at all: a classic 32-bit Wine (wine32:i386) runs the
#          32-bit programs, each 32-bit Linux program going through QEMU's user-mode emulator
#          (qemu-i386), registered with binfmt_misc in a user namespace of each run's own (Linux
#          6.7 and later), so the machine's own binfmt table is untouched. The 64-bit Wine and the
#          wineserver run natively.
# The path is ORVANE_I386_PATH (wow64 or emu) when set, otherwise what tools/ia32-probe.sh finds.
#
#   wow64-chroot.sh ensure             make the chroot when missing or when its recipe changed
#                                      (quiet; a log under the store when it fails)
#   wow64-chroot.sh path               print the path (wow64 or emu) this machine takes
#   wow64-chroot.sh root               print the chroot's folder (made or not)
#   wow64-chroot.sh exec [-b DIR]... -- CMD [ARGS...]
#                                      run CMD inside, from a private mount namespace: /proc,
#                                      /sys and /dev and each DIR (at its own path) are mounted
#                                      there only, so nothing stays mounted when CMD ends.
#
# The store (ORVANE_WOW64_STORE, default /var/cache/orvane-wow64) holds one folder per path and
# recipe, named by the recipe's hash; a new recipe's folder is made beside the old one under a lock
# and renamed into place when complete, and older folders are removed once no run holds them.
# Beside each chroot, the runners keep a Wine prefix made by it (FOLDER.prefix) to copy new
# prefixes from.
{
set -euo pipefail

store="${ORVANE_WOW64_STORE:-/var/cache/orvane-wow64}"
self="$(readlink -f "${BASH_SOURCE[0]}")"

# --- recipe begin (any change here makes a new chroot) ---
suite=trixie
packages=(
  wine wine64 libwine
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  libx11-6 libxext6 libxrender1 libxrandr2 libxi6 libxcursor1 libxinerama1 libxcomposite1
  libxfixes3 libxxf86vm1 libfreetype6 libfontconfig1 fontconfig x11-utils
  # Linux programs the tests start from inside Wine (readers of the files they write, the grab's
  # yardstick): they must be inside too.
  ffmpeg imagemagick
)
# The emulated path: the emulator, the classic 32-bit Wine of the same version and the 32-bit
# libraries its Unix side loads (X11, fonts, GStreamer for the movies).
emu_packages=(
  qemu-user
  wine32:i386 libwine:i386
  libx11-6:i386 libxext6:i386 libxrender1:i386 libxrandr2:i386 libxi6:i386 libxcursor1:i386
  libxinerama1:i386 libxcomposite1:i386 libxfixes3:i386 libxxf86vm1:i386 libfreetype6:i386
  libfontconfig1:i386
  gstreamer1.0-plugins-base:i386 gstreamer1.0-plugins-good:i386 gstreamer1.0-libav:i386
)
recipe_version=3  # raise it when build_into changes
# --- recipe end ---

# The Debian archive this machine's apt already uses (its first main-archive source), so the
# project names no package host and the recipe does not depend on the machine's mirror.
# ORVANE_DEBIAN_MIRROR overrides it.
machine_mirror() {
  if [ -n "${ORVANE_DEBIAN_MIRROR:-}" ]; then echo "$ORVANE_DEBIAN_MIRROR"; return; fi
  local f uri
  # deb822 sources: the URIs of a stanza whose suites are the plain release (not -security).
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk 'BEGIN{RS="";FS="\n"}
      { u=""; s=""; t=""
        for (i=1;i<=NF;i++) { if ($i ~ /^URIs:/) u=$i; if ($i ~ /^Suites:/) s=$i; if ($i ~ /^Types:/) t=$i }
        if (t ~ /(^|[ \t])deb([ \t]|$)/ && s !~ /-security/ && u != "") { sub(/^URIs:[ \t]*/,"",u); split(u,a,/[ \t]+/); print a[1]; exit } }' "$f")
    [ -n "$uri" ] && { echo "$uri"; return; }
  done
  # One-line sources: the first "deb" line that is not a security archive.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    uri=$(awk '$1=="deb" && $0 !~ /-security/ { for (i=2;i<=NF;i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; exit } }' "$f")
    [ -n "$uri" ] && { echo "$uri"; return; }
  done
  echo "wow64-chroot: no Debian archive in this machine's apt sources" >&2
  return 1
}

# The path this machine takes: asked for, or found by the probe.
i386_path() {
  case "${ORVANE_I386_PATH:-}" in
    wow64 | emu) echo "$ORVANE_I386_PATH"; return ;;
    "") ;;
    *) echo "wow64-chroot: ORVANE_I386_PATH is wow64 or emu, not '$ORVANE_I386_PATH'" >&2; return 1 ;;
  esac
  if "$(dirname "$self")/ia32-probe.sh" >/dev/null 2>&1; then echo wow64; else echo emu; fi
}
path=$(i386_path)
export ORVANE_I386_PATH="$path"  # the script's own later runs (namespaces) ask no probe again

recipe_hash() {
  { sed -n '/^# --- recipe begin/,/^# --- recipe end/p' "$self"
    if [ "$path" = emu ]; then cat "$(dirname "$self")/i386_trapno.c"; fi; } | sha256sum | cut -c1-12
}
# The WoW64 chroot keeps its old name, so an existing one is not made again.
case "$path" in
  wow64) kind="trixie-wine-" ;;
  emu) kind="trixie-wine-emu-" ;;
esac
root="$store/$kind$(recipe_hash)"

# Runs a command as root: the chroot and the mount namespace need it.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Everything the chroot needs, from Debian's archive only. Runs inside a private mount namespace
# (see create), so the mounts it makes vanish with it.
build_into() {
  local dir="$1" mirror
  mirror=$(machine_mirror)
  debootstrap --variant=minbase "$suite" "$dir" "$mirror"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  for m in proc sys dev; do
    mount --rbind "/$m" "$dir/$m"
    mount --make-rslave "$dir/$m"
  done
  local in=(chroot "$dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
            DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8)
  "${in[@]}" dpkg --add-architecture i386
  "${in[@]}" apt-get update -q
  local version
  if [ "$path" = emu ]; then
    "${in[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
    # The 32-bit Wine of exactly the 64-bit one's version.
    version=$("${in[@]}" dpkg-query -W -f='${Version}' libwine:amd64)
    local p pinned=()
    for p in "${emu_packages[@]}"; do
      case "$p" in wine32:i386 | libwine:i386) pinned+=("$p=$version") ;; *) pinned+=("$p") ;; esac
    done
    "${in[@]}" apt-get install -y -q --no-install-recommends "${pinned[@]}"
    [ -x "$dir/usr/lib/wine/wine" ] || { echo "no 32-bit Wine loader in wine32:i386" >&2; return 1; }
    [ -x "$dir/usr/bin/qemu-i386" ] || { echo "no qemu-i386 in qemu-user" >&2; return 1; }
    # The trap-number fix, for 32-bit processes (a 64-bit twin that does nothing keeps the
    # 64-bit loader quiet): the preload list names it through $LIB.
    gcc -m32 -O2 -shared -fPIC -o "$dir/usr/lib/i386-linux-gnu/orvane_trapno.so" \
      "$(dirname "$self")/i386_trapno.c" -ldl
    gcc -O2 -shared -fPIC -o "$dir/usr/lib/x86_64-linux-gnu/orvane_trapno.so" \
      "$(dirname "$self")/i386_trapno.c"
    echo '/usr/$LIB/orvane_trapno.so' >"$dir/etc/ld.so.preload"
    "${in[@]}" apt-mark hold wine32:i386 libwine:i386 >/dev/null
  else
    "${in[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
    # Debian's amd64 Wine carries the 64-bit side of WoW64 (wow64*.dll) but almost none of the
    # 32-bit PE DLLs: those come from the i386 libwine of exactly the same version.
    version=$("${in[@]}" dpkg-query -W -f='${Version}' libwine)
    "${in[@]}" bash -c "cd /tmp && apt-get download -q libwine:i386=$version && \
      dpkg-deb -x libwine_*_i386.deb /tmp/libwine-i386 && rm libwine_*_i386.deb"
    local pe=/usr/lib/i386-linux-gnu/wine/i386-windows
    [ -d "$dir/tmp/libwine-i386$pe" ] || { echo "no $pe in libwine:i386" >&2; return 1; }
    cp -a "$dir/tmp/libwine-i386$pe/." "$dir/usr/lib/x86_64-linux-gnu/wine/i386-windows/"
    rm -rf "$dir/tmp/libwine-i386"
  fi
  "${in[@]}" apt-mark hold wine wine64 libwine >/dev/null
  # Debug sections are more than half of the PE DLLs' size, and each prefix gets a copy of them.
  local arch
  for arch in i686:i386 x86_64:x86_64; do
    find "$dir"/usr/lib/*-linux-gnu/wine/"${arch#*:}-windows" -type f \
      -exec "${arch%%:*}-w64-mingw32-strip" --strip-debug {} + 2>/dev/null || true
  done
  "${in[@]}" apt-get clean
  rm -rf "$dir/var/lib/apt/lists/"*
  "${in[@]}" /usr/lib/wine/wine64 --version >"$dir/.wine-version"
  for m in proc sys dev; do umount -R "$dir/$m"; done
}

create() {
  local tmp="$root.new"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  local log="$store/create.log"
  if ! as_root unshare --mount --propagation private "$self" _build_into "$tmp" >"$log" 2>&1; then
    echo "wow64-chroot: could not make the chroot in $root; see $log" >&2
    tail -n 20 "$log" >&2
    rm -rf "$tmp"
    return 1
  fi
  recipe_hash >"$tmp/.orvane-recipe"
  mv "$tmp" "$root"
  rm -f "$log"
}

# Chroots of older recipes, removed once no run holds their lock, and the leftovers of makings
# that were cut short (prune runs under the making's lock, so no other making is under way).
prune() {
  local d
  for d in "$store/$kind"*.new; do
    [ -d "$d" ] && rm -rf "$d"
  done
  for d in "$store/$kind"*; do
    [ -d "$d" ] && [ "$d" != "$root" ] || continue
    case "$d" in *.new | *.prefix) continue ;; esac
    # A name of this path's: the kind, then the 12 digits of a recipe hash.
    [[ "${d#"$store/$kind"}" =~ ^[0-9a-f]{12}$ ]] || continue
    (
      flock -n 8 || exit 0
      rm -rf "$d" "$d.prefix"
      rm -f "$d.lock" "$d.prefix.lock"
    ) 8>"$d.lock"
  done
}

ensure() {
  [ -f "$root/.orvane-recipe" ] && return 0
  mkdir -p "$store"
  (
    flock 9
    if [ ! -f "$root/.orvane-recipe" ]; then
      command -v debootstrap >/dev/null || { echo "wow64-chroot: debootstrap is missing" >&2; exit 1; }
      create
      prune
    fi
  ) 9>"$store/create.lock"
}

# exec: the namespace's side. Mounts, then becomes the command (its exit code passes through).
inner_exec() {
  local binds=()
  while [ $# -gt 0 ]; do
    case "$1" in
      -b) binds+=("$(readlink -f "$2")"); shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  for m in proc sys dev; do
    mount --rbind "/$m" "$root/$m"
    mount --make-rslave "$root/$m"
  done
  if [ "$path" = emu ]; then
    # This run's own binfmt_misc (the user namespace's): every i386 ELF program goes to the
    # emulator, opened now (flag F), so it needs no path inside what it runs. The kernel looks
    # up the nearest namespace that has entries, so the machine's own table is not touched.
    local bf="$root/run/orvane-binfmt"
    mkdir -p "$bf"
    mount -t binfmt_misc binfmt_misc "$bf" ||
      { echo "wow64-chroot: no binfmt_misc of our own (needs Linux 6.7 or later)" >&2; exit 125; }
    printf '%s' ':orvane-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$root"'/usr/bin/qemu-i386:F' \
      >"$bf/register"
  fi
  local b
  for b in "${binds[@]}"; do
    mkdir -p "$root$b"
    mount --bind "$b" "$root$b"
  done
  # The command starts in the caller's folder when that is inside too, else at the root.
  local dir="$PWD"
  [ -d "$root$dir" ] || dir=/
  cd /
  PATH=/usr/sbin:/usr/bin:/sbin:/bin exec chroot "$root" /usr/bin/env --chdir="$dir" "$@"
}

case "${1:-}" in
  ensure) ensure ;;
  path) echo "$path" ;;
  root) echo "$root" ;;
  exec)
    shift
    [ -f "$root/.orvane-recipe" ] || { echo "wow64-chroot: no chroot at $root (run: $0 ensure)" >&2; exit 125; }
    # A shared hold on the chroot's lock keeps prune from removing it under a run.
    exec 8>"$root.lock"
    flock -s 8
    # The emulated path needs a user namespace of its own for its binfmt_misc entry (kept mounted
    # until the run's mount namespace ends); the caller is root in it.
    userns=()
    [ "$path" = emu ] && userns=(--user --map-root-user)
    exec unshare "${userns[@]}" --mount --propagation private "$self" _inner_exec "$@" ;;
  _build_into) build_into "$2" ;;
  _inner_exec) shift; inner_exec "$@" ;;
  *) sed -n '2,/^# The whole script/p' "$self" | head -n -1 >&2; exit 2 ;;
esac
exit
}
