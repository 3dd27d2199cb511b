#!/usr/bin/env bash
# Soak test (not in CI): hours of audio through both chains with settings
# changed at random between blocks; reports non-finite internal values, output
# stuck at full scale and memory growth, and exits non-zero on any of them.
#   scripts/soak.sh [HOURS [SEED]]      default 2 hours, seed 1
# DQX_SOAK_SANITIZE=address,undefined runs it on a sanitizer build (slower).
set -euo pipefail
cd "$(dirname "$0")/.."
hours=${1:-2}
seed=${2:-1}
build=${DQX_SOAK_BUILD:-build-soak}
jobs=$(nproc)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDQX_SANITIZE="${DQX_SOAK_SANITIZE:-}" \
  -DDQX_BUILD_TESTS=OFF -DDQX_BUILD_BENCH=OFF -DDQX_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target dqx_core
san=()
[ -n "${DQX_SOAK_SANITIZE:-}" ] && san=(-fsanitize="$DQX_SOAK_SANITIZE" -fno-omit-frame-pointer)
# shellcheck disable=SC2046
${CXX:-g++} -std=c++20 -O2 -g -Wall -Wextra -ffp-contract=off "${san[@]}" -I. fuzz/soak/soak.cpp \
  "$build/libdqx_core.a" $(pkg-config --libs fftw3f sndfile) -lpthread -lm -o "$build/soak"

minutes=$(awk "BEGIN { print $hours * 60 }")
echo "== soak: $hours h of audio per chain, seed $seed"
"$build/soak" --minutes "$minutes" --seed "$seed" --report-every 10
