# Shared by the Debian multiarch cross toolchains. The including file sets
# DQX_TRIPLE, DQX_PROCESSOR, DQX_ARCH_FLAGS and DQX_EMULATOR first.
#
# Debian installs foreign-architecture packages (libfftw3-dev:armhf, ...) into
# /usr/lib/<triple> and /usr/include, and its cross compilers already search
# there, so the root stays / and only the library architecture is named.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${DQX_PROCESSOR})

set(CMAKE_C_COMPILER ${DQX_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DQX_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${DQX_TRIPLE})

set(CMAKE_C_FLAGS_INIT "${DQX_ARCH_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${DQX_ARCH_FLAGS}")

# pkg-config must see the target's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${DQX_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Programs built here run under user-mode emulation: ctest, test discovery
# and custom commands go through it. The target's dynamic loader and
# libraries are the multiarch ones under /, so no prefix is needed.
find_program(DQX_EMULATOR_PATH ${DQX_EMULATOR} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DQX_EMULATOR_PATH})

# Keep build-machine programs (pkg-config, the emulator) findable while
# libraries and headers come from the target's multiarch directories.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
