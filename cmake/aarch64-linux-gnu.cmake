# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu toolchain
# and the arm64 libraries of multiarch (libpng-dev:arm64, libgtest-dev:arm64);
# the tests run under qemu-user. scripts/test --arm64 uses it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The programs run with the arm64 loader and runtimes of multiarch
# (libc6:arm64, libstdc++6:arm64), found at their usual paths.
find_program(SUITE_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SUITE_QEMU_AARCH64})
# pkg-config (the image-file unit's libraries) reads the arm64 packages'
# descriptions only, not this machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig)
