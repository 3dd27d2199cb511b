#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one.
#   scripts/fuzz.sh            a short, fixed number of runs per target (CI)
#   scripts/fuzz.sh SECONDS    each target for SECONDS, one after the other,
#                              growing a corpus in build-fuzz/corpus-<target>
# Exits non-zero when a target finds a crash, a leak or a failed check; the
# input that did it is left in build-fuzz/ as crash-*, leak-* or timeout-*.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${DQX_FUZZ_BUILD:-build-fuzz}
jobs=$(nproc)

cmake -S fuzz -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"

# The seed corpus in the repository is what make_seeds writes; check it is current.
"$build/make_seeds" "$build/seeds"
for t in control kernel; do
  if ! diff -rq "$build/seeds/$t" "fuzz/corpus/$t" >/dev/null; then
    echo "fuzz/corpus/$t is out of date: run $build/make_seeds fuzz/corpus and commit it" >&2
    exit 1
  fi
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_target() {
  local t=$1; shift
  local corpus="$build/corpus-$t"
  mkdir -p "$corpus"
  echo "== fuzz_$t $*"
  # A generous time limit: an input that takes long on a slow machine is not a hang.
  (cd "$build" && "./fuzz_$t" -seed=1 -max_len=65536 -rss_limit_mb=4096 -timeout=120 -print_final_stats=1 \
      "$@" "corpus-$t" "$root/fuzz/corpus/$t")
}

if [ $# -eq 0 ]; then
  # Fixed runs from a fresh corpus, so that CI results repeat.
  for t in control kernel; do
    rm -rf "$build/corpus-$t"
    runs=3000
    [ "$t" = kernel ] && runs=600
    run_target "$t" -runs=$runs
  done
else
  for t in control kernel; do
    run_target "$t" -max_total_time="$1"
  done
fi
echo "== fuzzing found nothing"
