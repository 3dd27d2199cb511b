#!/usr/bin/env bash
# Builds the two-instance test under ThreadSanitizer (the core, the shared
# object and the test all instrumented) and runs it; any reported race fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${DQX_TSAN_BUILD:-build-tsan}
jobs=$(nproc)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDQX_SANITIZE=thread \
  -DDQX_BUILD_BENCH=OFF -DDQX_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target test_threads

echo "== two instances under ThreadSanitizer"
# The library logs every command; keep the report readable.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66" \
  "$build/tests/test_threads" 2> >(grep -v '^I/Quonix_v2: ' >&2)
echo "== ThreadSanitizer found nothing"
