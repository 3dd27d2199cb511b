#!/usr/bin/env bash
# Cross-builds the library, its tests, the tools and the benchmarks for the ARM
# targets and runs the whole test suite under qemu user-mode emulation.
#
#   bash scripts/cross.sh                  # install what is missing, then armhf and arm64
#   DQX_CROSS_TARGETS=arm64 bash scripts/cross.sh
#   DQX_CROSS_INSTALL=0 bash scripts/cross.sh   # never touch the package manager
#
# Build directories: build-cross-armhf, build-cross-arm64 (kept between runs, so
# a second run only rebuilds what changed). Exits non-zero on any failure.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
targets=${DQX_CROSS_TARGETS:-"armhf arm64"}
build_type=${DQX_CROSS_BUILD_TYPE:-RelWithDebInfo}
jobs=${DQX_CROSS_JOBS:-$(nproc)}
install=${DQX_CROSS_INSTALL:-1}

log() { printf '== cross: %s\n' "$*"; }

toolchain_of() {
    case $1 in
        armhf) echo "$here/cmake/toolchains/armv7-neon.cmake" ;;
        arm64) echo "$here/cmake/toolchains/aarch64.cmake" ;;
        *) echo "unknown target '$1' (armhf or arm64)" >&2; return 1 ;;
    esac
}

# Packages per target architecture; the compilers and qemu are build-machine
# packages. GoogleTest and Google Benchmark come as Debian multiarch packages.
packages_for() {
    local arch=$1
    case $arch in
        armhf) echo g++-arm-linux-gnueabihf ;;
        arm64) echo g++-aarch64-linux-gnu ;;
    esac
    echo "libfftw3-dev:$arch libsndfile1-dev:$arch libgtest-dev:$arch libbenchmark-dev:$arch libpng-dev:$arch"
}

install_packages() {
    local wanted=(qemu-user pkg-config cmake make nlohmann-json3-dev)
    local t
    for t in $targets; do
        # shellcheck disable=SC2207
        wanted+=($(packages_for "$t"))
    done
    local missing=()
    local p
    for p in "${wanted[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        log "packages present"
        return 0
    fi
    local sudo=
    if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
    local new_arches=()
    for t in $targets; do
        if ! dpkg --print-foreign-architectures | grep -qx "$t"; then new_arches+=("$t"); fi
    done
    # Say everything this changes on the machine before changing any of it.
    log "about to change this machine's packages (DQX_CROSS_INSTALL=0 or DQX_SKIP_CROSS=1 skip this):"
    if [ ${#new_arches[@]} -gt 0 ]; then
        log "  add the package architecture(s): ${new_arches[*]} (dpkg --add-architecture)"
    fi
    log "  apt-get update, then install: ${missing[*]}"
    log "  with their dependencies: about 140 packages, 600 MB for both targets; installed"
    log "  packages whose multiarch twin must have the same version may be upgraded"
    for t in "${new_arches[@]}"; do
        $sudo dpkg --add-architecture "$t"
    done
    # Wait for a package manager run elsewhere instead of failing on its lock.
    local lock=(-o DPkg::Lock::Timeout=600)
    $sudo apt-get "${lock[@]}" update -q
    # The exact list, from a dry run, before anything is installed.
    local plan
    plan=$(DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -s -q --no-install-recommends \
        "${missing[@]}" | sed -n 's/^Inst \([^ ]*\) .*/\1/p')
    log "  apt-get will install or upgrade $(printf '%s\n' "$plan" | grep -c .) packages:"
    printf '%s\n' "$plan" | paste -sd' ' | fold -s -w 100 | sed 's/^/    /'
    DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}"
}

build_and_test() {
    local t=$1
    local dir="$here/build-cross-$t"
    local toolchain
    toolchain=$(toolchain_of "$t")
    local start=$SECONDS

    log "$t: configure"
    mkdir -p "$dir"
    cmake -S "$here" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE="$build_type" \
        -DDQX_BUILD_TESTS=ON -DDQX_BUILD_TOOLS=ON -DDQX_BUILD_BENCH=ON >"$dir/configure.log" 2>&1 ||
        { cat "$dir/configure.log"; return 1; }

    log "$t: build (-j$jobs)"
    cmake --build "$dir" -j"$jobs"

    local emulator
    emulator=$(sed -n 's/^DQX_EMULATOR_PATH:[A-Z]*=//p' "$dir/CMakeCache.txt")
    log "$t: tests under $emulator"
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure --no-tests=error

    # Under emulation the figures mean nothing; this only shows that every
    # benchmark program starts, runs one short benchmark and exits cleanly.
    local b
    for b in "$dir"/bench/bench_*; do
        [ -x "$b" ] || continue
        log "$t: $(basename "$b") starts"
        local first
        first=$("$emulator" "$b" --benchmark_list_tests=true | head -n1)
        [ -n "$first" ] || { echo "no benchmarks in $b" >&2; return 1; }
        "$emulator" "$b" --benchmark_filter="^$(printf '%s' "$first" | sed 's/[][\.*^$+?(){}|/]/\\&/g')\$" \
            --benchmark_min_time=0.001 >/dev/null
    done
    log "$t: passed in $((SECONDS - start)) s"
}

total_start=$SECONDS
if [ "$install" = 1 ]; then
    install_packages
fi
for t in $targets; do
    build_and_test "$t"
done
log "all targets passed in $((SECONDS - total_start)) s"
