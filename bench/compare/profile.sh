#!/usr/bin/env bash
# Where one of the comparison's cases spends its time: perf's flat profile of
# the block loop's process (or callgrind's instruction counts inside the
# library's process entry, with --callgrind, on the first 10 s of the noise).
# Run bench/compare/run.sh once first: it builds the programs and the input.
#
#   bash bench/compare/profile.sh [--callgrind] [CASE]     (CASE default hp)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-compare}
cpu=${CPU:-$(($(nproc) - 1))}
tool=perf
if [ "${1:-}" = --callgrind ]; then tool=callgrind; shift; fi
case_name=${1:-hp}
data=$build/compare-data
run=("$build/bench/compare/compare_fxrun" "$build/libdqx_fx_jb_NEON_HQ.so" "$case_name")
[ -x "${run[0]}" ] && [ -f "$data/noise.s16" ] || { echo "run bench/compare/run.sh first" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if [ $tool = perf ]; then
  taskset -c "$cpu" perf record -q -o "$out/perf.data" "${run[@]}" "$data/noise.s16" "$data/kernel.f32" \
    "$data/kernel.wav" 2>/dev/null
  perf report -i "$out/perf.data" --no-children --sort dso,symbol 2>/dev/null | grep -v '^#' | grep '%' | head -25
else
  head -c $((44100 * 10 * 4)) "$data/noise.s16" >"$out/noise10.s16"
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" --collect-atstart=no \
    "--toggle-collect=*InterfaceProcess*" "${run[@]}" "$out/noise10.s16" "$data/kernel.f32" "$data/kernel.wav" \
    >/dev/null 2>&1
  callgrind_annotate "$out/cg.out" 2>/dev/null | grep -E '^ *[0-9,]+ \(' | head -25
fi
