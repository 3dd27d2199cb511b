#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# the normal build, then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the cross-target stage. The cross stage
# changes the machine: it adds the armhf and arm64 package architectures and
# installs about 140 packages (600 MB); DQX_SKIP_CROSS=1 skips it and
# DQX_CROSS_INSTALL=0 runs it with what is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

echo "== build and test (native)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDQX_SANITIZE=address,undefined -DDQX_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

if [ -f scripts/cross.sh ] && [ "${DQX_SKIP_CROSS:-0}" != "1" ]; then
  echo "== cross-target builds under emulation (may install packages: DQX_SKIP_CROSS=1 skips this stage)"
  bash scripts/cross.sh
fi
echo "== fuzz targets, fixed runs"
bash scripts/fuzz.sh
echo "== two instances under ThreadSanitizer"
bash scripts/tsan.sh
echo "== all tests passed"
