#!/bin/bash
# Runs one fuzz target of the host build for longer than `make test` does, from its seeds in the
# tree and the scratch corpus that test runs grow, at the lowest priority.
#   tools/fuzz.sh NAME [SECONDS] [more libFuzzer options]   e.g. tools/fuzz.sh util_bmp_layout_fuzz 600
# Targets: `ctest --preset host -L fuzz -N`. A finding is written as crash-*/oom-*/timeout-* in
# the current folder; replay it with build/host/bin/NAME.bin FILE.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=${1:?fuzz target name}
seconds=${2:-600}
shift $(( $# < 2 ? $# : 2 ))
bin=$root/build/host/bin/$name.bin
[ -x "$bin" ] || { echo "no $bin: build the host preset first" >&2; exit 1; }
read -r -a args < "$root/build/host/bin/$name.args"
exec nice -n 19 "$bin" -max_total_time="$seconds" -rss_limit_mb=1024 -print_final_stats=1 "$@" "${args[@]}"
