# Cross-compiling for 32-bit ARM Linux (Debian's armhf, ARMv7 with hardware
# floating point: a Raspberry Pi 2, 3 or 4 or a Zero 2 W with a 32-bit OS)
# with Debian's g++-arm-linux-gnueabihf: see cmake/debian-cross.cmake.
# ARMv6 boards (Pi 1, Zero, Zero W) cannot run Debian's armhf code.
set(WIIDRIVE_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
