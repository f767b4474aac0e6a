# Cross-compiling for 64-bit ARM Linux (Debian's arm64: a Raspberry Pi 3, 4
# or 5 or a Zero 2 W with a 64-bit OS, and other arm64 boards) with Debian's
# g++-aarch64-linux-gnu: see cmake/debian-cross.cmake.
set(WIIDRIVE_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
