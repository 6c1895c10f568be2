#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
# Quiet and quick when everything is there.
set -eu
pkgs=(
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  wine wine64 xvfb xauth
  cmake ninja-build g++ make ccache
  googletest libgtest-dev libbenchmark-dev python3
  libyuv-dev
  openjdk-17-jdk-headless
  ffmpeg gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-libav
  clang libclang-rt-14-dev imagemagick fonts-dejavu-core
  debootstrap gcc-multilib
  zip coreutils
  # Wine's own fonts (Marlett draws the window buttons; Wine only recommends them), and the
  # browser that checks the report page as a person would see it.
  fonts-wine chromium
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo_cmd apt-get update -q >/dev/null
$sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
