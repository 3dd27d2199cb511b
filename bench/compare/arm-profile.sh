#!/usr/bin/env bash
# Where the instructions of one of the comparison's cases go on an ARM target:
# guest instructions per stereo frame for each function of the library (and
# each other shared library as a whole), counted under qemu user-mode
# emulation by bench/compare/insn_profile.c. As in arm.sh the figures are
# marginal: the counts of 4 s and of 2 s of noise, their difference over the
# difference in frames, so start-up, planning and file input drop out.
# Run bench/compare/arm.sh once first: it builds the programs and the input.
#
#   bash bench/compare/arm-profile.sh [armhf|arm64] [CASE] [LINES]   (default arm64 hp 30)
#
# Environment: BUILD_PREFIX (cross build folders, default build-cross-),
# DQX_SIMD (the vector level, as for the library).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
target=${1:-arm64}
case_name=${2:-hp}
lines=${3:-30}
prefix=${BUILD_PREFIX:-$root/build-cross-}
work=${prefix}counts
data=$work/data
build=$prefix$target
case $target in
  # A 32-bit guest lives at a fixed offset in the emulator's address space;
  # naming it lets the map's host addresses be turned back into guest ones.
  armhf) emulator=(qemu-arm -B 0x100000000); base=0x100000000; tools=arm-linux-gnueabihf ;;
  arm64) emulator=(qemu-aarch64); base=0; tools=aarch64-linux-gnu ;;
  *) echo "unknown target $target (armhf or arm64)" >&2; exit 2 ;;
esac
[ -x "$build/bench/compare/compare_fxrun" ] && [ -f "$data/noise4.s16" ] || {
  echo "run bench/compare/arm.sh first" >&2
  exit 1
}
plugin=$work/libinsn_profile.so
if [ ! -f "$plugin" ] || [ "$root/bench/compare/insn_profile.c" -nt "$plugin" ]; then
  cc -O2 -shared -fPIC -o "$plugin" "$root/bench/compare/insn_profile.c"
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
library=$build/libdqx_fx_jb_NEON_HQ.so
for seconds in 2 4; do
  "${emulator[@]}" -L / -plugin "$plugin,outfile=$out/blocks$seconds.txt" "$build/bench/compare/compare_fxrun" \
    "$library" "$case_name" "$data/noise$seconds.s16" "$data/kernel.f32" "$data/kernel.wav" >/dev/null 2>&1 &
done
wait
"$tools-nm" -C --defined-only "$library" >"$out/symbols.txt"
frames=$((44100 * 4 / 1024 * 1024 - 44100 * 2 / 1024 * 1024))
python3 - "$out" "$base" "$frames" "$lines" "$(basename "$library")" <<'PY'
import bisect, collections, sys
out, base, frames, lines, library = sys.argv[1], int(sys.argv[2], 16), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
symbols = []
for line in open(f"{out}/symbols.txt"):
    parts = line.rstrip("\n").split(" ", 2)
    if len(parts) == 3 and parts[1] in "tTwW":
        symbols.append((int(parts[0], 16) & ~1, parts[2]))  # Thumb functions have bit 0 set
symbols.sort()
starts = [s[0] for s in symbols]

def tally(path):
    blocks, maps = [], []
    for line in open(path):
        if line.startswith("MAP "):
            p = line.split()
            if len(p) >= 7 and ".so" in p[6]:
                lo, hi = (int(x, 16) - base for x in p[1].split("-"))
                maps.append((lo, hi, int(p[3], 16), p[6]))
        else:
            a, n, t = line.split()
            blocks.append((int(a, 16), int(n), int(t)))
    load = {}
    for lo, hi, offset, name in maps:
        load[name] = min(load.get(name, lo - offset), lo - offset)
    counts = collections.Counter()
    for address, insns, times in blocks:
        where = "(the program, the loader and the emulator's start)"
        for lo, hi, offset, name in maps:
            if lo <= address < hi:
                if name.endswith(library):
                    i = bisect.bisect_right(starts, address - load[name]) - 1
                    where = symbols[i][1] if i >= 0 else "?"
                else:
                    where = name.rsplit("/", 1)[-1]
                break
        counts[where] += insns * times
    return counts

short, long_ = tally(f"{out}/blocks2.txt"), tally(f"{out}/blocks4.txt")
per_frame = {k: (long_[k] - short.get(k, 0)) / frames for k in long_}
print(f"{sum(per_frame.values()):8.1f}  total per stereo frame")
for name, v in sorted(per_frame.items(), key=lambda kv: -kv[1])[:lines]:
    if abs(v) >= 0.5:
        print(f"{v:8.1f}  {name[:110]}")
PY
