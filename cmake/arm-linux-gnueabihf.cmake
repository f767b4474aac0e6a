# Cross-compiling for 32-bit ARM Linux (Debian's armhf, ARMv7 with hardware
# floating point: a Raspberry Pi 2, 3 or 4 or a Zero 2 W with a 32-bit OS)
# with Debian's g++-arm-linux-gnueabihf: see cmake/debian-cross.cmake.
# ARMv6 boards (Pi 1, Zero, Zero W) cannot run Debian's armhf code.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(WIIDRIVE_CROSS_TRIPLET arm-linux-gnueabihf)
set(WIIDRIVE_DEB_ARCH armhf)
set(WIIDRIVE_QEMU_ARCH arm)
# The Pi 2's CPU.
set(WIIDRIVE_QEMU_CPU cortex-a7)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
