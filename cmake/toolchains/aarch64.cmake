# 64-bit ARMv8-A (AArch64); NEON (Advanced SIMD) is part of the base ISA.
# cmake -S . -B build-cross-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64.cmake
set(DQX_TRIPLE aarch64-linux-gnu)
set(DQX_PROCESSOR aarch64)
set(DQX_ARCH_FLAGS "-march=armv8-a")
set(DQX_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
