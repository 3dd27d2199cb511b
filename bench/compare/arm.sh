#!/usr/bin/env bash
# The chains and modules on the ARM targets, counted in guest instructions per
# stereo frame under qemu user-mode emulation (exact and repeatable: no timing
# noise). Each case runs on 2 s and on 4 s of the comparison's noise; the
# difference of the counts over the difference of the frames is the marginal
# cost of a frame, without start-up, settings, kernel loading and file input.
# Prints the table and writes it to bench/compare/ARM.md.
#
#   bash bench/compare/arm.sh
#
# Environment: TARGETS (default "armhf arm64"), BUILD_PREFIX (cross build
# folders, default build-cross-, as scripts/cross.sh names them; configured
# here when missing), JOBS (default 6), LEVELS (vector levels to count, default
# "baseline"; "scalar baseline" adds the plain loops), CASES (default all),
# INSN_COUNT (the qemu plugin's source folder), RESULTS (the Markdown file).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
targets=${TARGETS:-"armhf arm64"}
prefix=${BUILD_PREFIX:-$root/build-cross-}
jobs=${JOBS:-6}
levels=${LEVELS:-baseline}
results=${RESULTS:-$root/bench/compare/ARM.md}
plugin_src=${INSN_COUNT:-$root/../shared/tools/insn-count}
[ -d "$plugin_src" ] || plugin_src=/work/shared/tools/insn-count
work=${prefix}counts
mkdir -p "$work"

# The configurations of the comparison, then every module on its own.
chains="idle_hp hp hp_conv_vhe spk eq reverb"
modules="idle_spk stereo diff gain dynamic bass clarity crossfeed correction surround convolver"
cases=${CASES:-"$chains $modules"}

echo "== plugin"
plugin=$work/libinsn_count.so
if [ ! -f "$plugin" ] || [ "$plugin_src/insn_count.c" -nt "$plugin" ]; then
  cc -O2 -shared -fPIC -o "$plugin" "$plugin_src/insn_count.c"
fi

toolchain_of() {
  case $1 in
    armhf) echo "$root/cmake/toolchains/armv7-neon.cmake" ;;
    arm64) echo "$root/cmake/toolchains/aarch64.cmake" ;;
    *) echo "unknown target $1" >&2; return 1 ;;
  esac
}
emulator_of() { case $1 in armhf) echo qemu-arm ;; arm64) echo qemu-aarch64 ;; esac; }

for t in $targets; do
  dir=$prefix$t
  echo "== build $t ($dir)"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$(toolchain_of "$t")" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DDQX_BUILD_TESTS=OFF -DDQX_BUILD_TOOLS=OFF -DDQX_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$dir" -j"$jobs" --target dqx_fx compare_fxrun compare_gen >/dev/null
done

# The input, made once by the first target's generator (fixed seeds: the same
# files everywhere), cut to 2 s and 4 s.
data=$work/data
first=${targets%% *}
if [ ! -f "$data/noise4.s16" ]; then
  mkdir -p "$data"
  "$(emulator_of "$first")" "$prefix$first/bench/compare/compare_gen" "$data" >/dev/null
  head -c $((44100 * 2 * 2 * 2)) "$data/noise.s16" >"$data/noise2.s16"
  head -c $((44100 * 4 * 2 * 2)) "$data/noise.s16" >"$data/noise4.s16"
fi
# compare_fxrun processes whole 1024-frame blocks.
frames2=$((44100 * 2 / 1024 * 1024))
frames4=$((44100 * 4 / 1024 * 1024))

count() {  # target level case noise -> guest instructions
  local t=$1 level=$2 c=$3 noise=$4 out
  out=$(mktemp "$work/count.XXXXXX")
  DQX_SIMD=$level "$(emulator_of "$t")" -plugin "$plugin,outfile=$out" "$prefix$t/bench/compare/compare_fxrun" \
    "$prefix$t/libdqx_fx_jb_NEON_HQ.so" "$c" "$noise" "$data/kernel.f32" "$data/kernel.wav" >/dev/null 2>>"$work/library.log"
  sed -n 's/^guest_instructions=//p' "$out"
  rm -f "$out"
}

raw=$work/raw.txt
: >"$raw"
: >"$work/library.log"
for t in $targets; do
  for level in $levels; do
    for c in $cases; do
      a=$(count "$t" "$level" "$c" "$data/noise2.s16")
      b=$(count "$t" "$level" "$c" "$data/noise4.s16")
      [ -n "$a" ] && [ -n "$b" ] || { echo "case $c on $t failed" >&2; exit 1; }
      per=$(( (b - a + (frames4 - frames2) / 2) / (frames4 - frames2) ))
      echo "$t $level $c $per" >>"$raw"
      printf '   %-6s %-9s %-12s %6d\n' "$t" "$level" "$c" "$per"
    done
  done
done

label() {
  case $1 in
    idle_hp) echo "idle path, headphone (conversions, limiters)" ;;
    idle_spk) echo "idle path, speaker" ;;
    hp) echo "headphone chain, every fixed-point module" ;;
    hp_conv_vhe) echo "headphone chain + convolver (48000 taps) + headphone surround" ;;
    spk) echo "speaker chain" ;;
    eq) echo "equalizer alone" ;;
    reverb) echo "reverb alone" ;;
    correction) echo "speaker correction alone" ;;
    *) echo "$1 alone" ;;
  esac
}

{
  echo "# Guest instructions per stereo frame on ARM"
  echo
  echo "Made by \`bash bench/compare/arm.sh\` (commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(
    git -C "$root" diff --quiet HEAD -- . ':!bench/compare/ARM.md' 2>/dev/null || echo ' with uncommitted changes'),"
  echo "$(date -u '+%Y-%m-%d %H:%M UTC')): instructions executed per stereo frame at 44.1 kHz, counted by"
  echo "qemu user-mode emulation (\`insn-count\` plugin) as the difference between 4 s and 2 s of the"
  echo "comparison's noise over the difference in frames. Settings are those of the comparison's cases"
  echo "(\`bench/compare/fxrun.cpp\`); a module \"alone\" includes the idle path (the \"less idle\" column takes"
  echo "it out). armhf is ARMv7-A with \`-mfpu=neon\`, arm64 ARMv8-A."
  echo
  header="| configuration |"
  rule="|---|"
  for t in $targets; do
    for level in $levels; do
      name=$t; [ "$t" = armhf ] && name="armv7 NEON"; [ "$t" = arm64 ] && name="aarch64"
      [ "$level" = baseline ] || name="$name ($level)"
      header="$header $name | less idle |"
      rule="$rule---:|---:|"
    done
  done
  echo "$header"
  echo "$rule"
  for c in $cases; do
    row="| $(label "$c") |"
    for t in $targets; do
      for level in $levels; do
        v=$(awk -v t="$t" -v l="$level" -v c="$c" '$1 == t && $2 == l && $3 == c { print $4 }' "$raw")
        idle=idle_hp
        case $c in idle_spk | correction | spk) idle=idle_spk ;; esac
        i=$(awk -v t="$t" -v l="$level" -v c="$idle" '$1 == t && $2 == l && $3 == c { print $4 }' "$raw")
        if [ -n "$i" ] && [ "$c" != idle_hp ] && [ "$c" != idle_spk ]; then
          row="$row $v | $((v - i)) |"
        else
          row="$row $v | |"
        fi
      done
    done
    echo "$row"
  done
} | tee "$results"
echo
echo "written: $results (raw figures: $raw)"
