# 32-bit ARMv7-A with NEON, hard-float ABI: the library's real target.
# cmake -S . -B build-cross-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armv7-neon.cmake
set(DQX_TRIPLE arm-linux-gnueabihf)
set(DQX_PROCESSOR armv7-a)
# -D_FILE_OFFSET_BITS=64: 64-bit file offsets and directory cookies; without
# it readdir fails with EOVERFLOW on file systems whose cookies need 64 bits,
# which every 64-bit host running the emulator has.
# -Wno-psabi: GCC notes that the passing of some std:: types changed in
# GCC 7.1; everything here is built with one compiler, so it never matters.
set(DQX_ARCH_FLAGS "-march=armv7-a -mfpu=neon -mfloat-abi=hard -D_FILE_OFFSET_BITS=64 -Wno-psabi")
set(DQX_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
