# Android, 32-bit ARMv7-A with NEON, through the NDK's own toolchain file.
#
#   cmake -S . -B build-android -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/android-armv7.cmake \
#         -DANDROID_NDK=/path/to/ndk -DDQX_ANDROID_DEPS=/path/to/prefix
#
# Needs an NDK (ANDROID_NDK here or in the environment, or ANDROID_NDK_HOME) and
# single-precision FFTW and libsndfile built with that NDK for the same ABI and
# installed under DQX_ANDROID_DEPS, where their pkg-config files are found.
# -DANDROID_ABI=arm64-v8a builds the 64-bit library with the same file.
if(NOT ANDROID_NDK)
  if(DEFINED ENV{ANDROID_NDK})
    set(ANDROID_NDK "$ENV{ANDROID_NDK}")
  elseif(DEFINED ENV{ANDROID_NDK_HOME})
    set(ANDROID_NDK "$ENV{ANDROID_NDK_HOME}")
  endif()
endif()
if(NOT ANDROID_NDK OR NOT EXISTS "${ANDROID_NDK}/build/cmake/android.toolchain.cmake")
  message(FATAL_ERROR "android-armv7.cmake: set ANDROID_NDK to an NDK (with build/cmake/android.toolchain.cmake)")
endif()

set(ANDROID_ABI armeabi-v7a CACHE STRING "Android ABI")
set(ANDROID_ARM_NEON ON CACHE BOOL "NEON on armeabi-v7a")
# The oldest level current NDKs still target; an NDK that offers older levels
# takes -DANDROID_PLATFORM=android-16 for Jelly Bean.
set(ANDROID_PLATFORM android-21 CACHE STRING "Android API level")
# No C++ runtime on the device to depend on: the framework loads only this object.
set(ANDROID_STL c++_static CACHE STRING "C++ runtime")
# Try-compiles read this file again and need the same answers.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ANDROID_NDK DQX_ANDROID_DEPS)

include("${ANDROID_NDK}/build/cmake/android.toolchain.cmake")

if(DQX_ANDROID_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${DQX_ANDROID_DEPS}")
  set(ENV{PKG_CONFIG_LIBDIR} "${DQX_ANDROID_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# The test programs, benchmarks and tools need GoogleTest, Google Benchmark
# and a shell on the device; the shared object needs none of them.
set(DQX_BUILD_TESTS OFF CACHE BOOL "Build the test programs")
set(DQX_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks")
set(DQX_BUILD_TOOLS OFF CACHE BOOL "Build the offline host and the data generators")
