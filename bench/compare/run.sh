#!/usr/bin/env bash
# Our chains side by side with the tools people would use instead, on the same
# 60 s of noise, pinned to one CPU, in alternation over several rounds.
# Prints the table and writes it to bench/compare/RESULTS.md.
#
#   bash bench/compare/run.sh
#
# Environment: ROUNDS (default 7), CPU (default the last one), BUILD (build
# folder, default build-compare), BUILD_TYPE (default RelWithDebInfo, the
# project's default), RESULTS (the Markdown file), SKIP_SETUP=1 to skip the
# package check.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-compare}
rounds=${ROUNDS:-7}
cpu=${CPU:-$(($(nproc) - 1))}
results=${RESULTS:-$root/bench/compare/RESULTS.md}
data=$build/compare-data
tools=$build/bench/compare
lib=$build/libdqx_fx_jb_NEON_HQ.so

[ "${SKIP_SETUP:-0}" = 1 ] || bash "$root/scripts/setup.sh"

echo "== build ($build)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DDQX_BUILD_TESTS=OFF -DDQX_BUILD_TOOLS=OFF -DDQX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target dqx_fx compare_gen compare_fxrun compare_floor compare_cputime \
  compare_stage compare_zita compare_bs2b >/dev/null
mkdir -p "$data"
"$tools/compare_gen" "$data"

# The sox chains. Ten one-octave bands at our centres and with our levels.
eq10="equalizer 31 1o +4 equalizer 62 1o +3 equalizer 125 1o +1.5 equalizer 250 1o 0 equalizer 500 1o -1"
eq10="$eq10 equalizer 1000 1o -1.5 equalizer 2000 1o 0 equalizer 4000 1o +1.5 equalizer 8000 1o +2.5"
eq10="$eq10 equalizer 16000 1o +3"
reverb="reverb 50 50 50"
bass_treble="bass +3 treble +2"
gain="compand 0.1,0.3 -60,-60,-30,-20,0,-10 0"
crossfeed="earwax"
limiter="delay 0.0058 0.0058 compand 0.001,0.05 -6,-6,0,-3 0 -3" # 255 samples of look-ahead
sox_in=(sox -q -D --single-threaded --buffer 2048 "$data/noise.wav" -n)

# name | command; every command prints one RESULT line.
cases=(
  "hp|fx hp"
  "sox_hp|sox $eq10 $reverb $bass_treble $gain $crossfeed $limiter"
  "spk|fx spk"
  "sox_spk|sox $eq10 $reverb $bass_treble $gain $limiter"
  "hp_conv_vhe|fx hp_conv_vhe"
  "hp_conv_vhe_file|fx hp_conv_vhe_file"
  "idle_hp|fx idle_hp"
  "convolver|fx convolver"
  "stage|stage"
  "floor|floor"
  "zita|zita"
  "floor_estimate|floor --estimate"
  "eq|fx eq"
  "sox_eq10|sox $eq10"
  "reverb|fx reverb"
  "sox_reverb|sox $reverb"
  "crossfeed|fx crossfeed"
  "bs2b|bs2b"
  "sox_io|sox trim 0"
  "stereo|fx stereo"
  "diff|fx diff"
  "gain|fx gain"
  "dynamic|fx dynamic"
  "bass|fx bass"
  "clarity|fx clarity"
  "surround|fx surround"
  "idle_spk|fx idle_spk"
  "correction|fx correction"
  "hp@baseline|fxbase hp"
  "spk@baseline|fxbase spk"
  "hp_conv_vhe@baseline|fxbase hp_conv_vhe"
  "idle_hp@baseline|fxbase idle_hp"
)

run_case() {
  local name=$1 kind=$2
  shift 2
  local pin=(taskset -c "$cpu")
  case $kind in
    fx) "${pin[@]}" "$tools/compare_fxrun" "$lib" "$1" "$data/noise.s16" "$data/kernel.f32" "$data/kernel.wav" \
          2>>"$data/library.log" ;;
    fxbase) DQX_SIMD=baseline "${pin[@]}" "$tools/compare_fxrun" "$lib" "$1" "$data/noise.s16" "$data/kernel.f32" \
          "$data/kernel.wav" 2>>"$data/library.log" ;;
    floor) "${pin[@]}" "$tools/compare_floor" "$@" "$data/noise.s16" "$data/kernel.f32" ;;
    stage) "${pin[@]}" "$tools/compare_stage" "$data/noise.s16" "$data/kernel.f32" ;;
    zita) "${pin[@]}" "$tools/compare_zita" "$data/noise.s16" "$data/kernel.f32" ;;
    bs2b) "${pin[@]}" "$tools/compare_bs2b" "$data/noise.s16" ;;
    sox) "${pin[@]}" "$tools/compare_cputime" "$name" "${sox_in[@]}" "$@" 2>>"$data/sox.log" ;;
  esac | sed -n "s/^RESULT [^ ]* /$name /p"
}

raw=$data/raw.txt
: >"$raw"
: >"$data/library.log"
: >"$data/sox.log"
echo "== $rounds rounds on CPU $cpu"
for ((r = 1; r <= rounds; r++)); do
  for c in "${cases[@]}"; do
    name=${c%%|*}
    # shellcheck disable=SC2086 # the command is split into words on purpose
    line=$(run_case "$name" ${c#*|})
    [ -n "$line" ] || { echo "case $name failed" >&2; exit 1; }
    echo "$r $line" >>"$raw"
  done
  echo "   round $r done"
done

machine=$(sed -n 's/^model name\s*: //p;T;q' /proc/cpuinfo)
# The widest block loops the library picks here (platform/Cpu.cpp decides the same way).
flags=" $(sed -n 's/^flags\s*: //p;T;q' /proc/cpuinfo) "
simd=baseline
case $flags in *" avx2 "*" fma "* | *" fma "*" avx2 "*) simd=avx2 ;; esac
if [ $simd = avx2 ]; then
  all=1
  for f in avx512f avx512dq avx512bw avx512vl; do case $flags in *" $f "*) ;; *) all=0 ;; esac; done
  [ $all = 1 ] && simd=avx512
fi
awk -v rounds="$rounds" -v machine="$machine" -v cpu="$cpu" -v simd="$simd" -v date="$(date -u '+%Y-%m-%d %H:%M UTC')" \
  -v commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(
    git -C "$root" diff --quiet HEAD -- . ':!bench/compare/RESULTS.md' 2>/dev/null || echo ' with uncommitted changes')" \
  -f "$root/bench/compare/table.awk" "$raw" | tee "$results"
echo
echo "written: $results (raw figures: $raw)"
