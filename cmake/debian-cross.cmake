# What the toolchain files of the cross builds for Debian's ARM
# architectures share (cmake/aarch64-linux-gnu.cmake for arm64,
# cmake/arm-linux-gnueabihf.cmake for armhf), each of which names the
# Debian architecture (WIIDRIVE_DEB_ARCH) before including this:
#
#   scripts/cross-sysroot armhf build-armhf/sysroot
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
#         -DWIIDRIVE_CROSS_SYSROOT=build-armhf/sysroot
#
# (scripts/build-cross armhf does both and builds.)  The compiler, Debian's
# g++-TRIPLET, brings its own C and C++ libraries; the sysroot holds the
# target's libraries the build links with, their headers, pkg-config and
# CMake files.  Programs are run, at build and test time, by qemu-user with
# the sysroot as their root.

# Each architecture: its GNU triplet, CMake's name for its CPU, qemu-user's
# name for it, and the CPU qemu-user emulates.  That CPU is the one of the
# oldest boards the package serves (arm64: the Pi 3's and Zero 2 W's; armhf:
# the Pi 2's), since qemu's default CPU has every later extension and would
# let code that such a board lacks pass the tests.
set(_cross_arm64 aarch64-linux-gnu aarch64 aarch64 cortex-a53)
set(_cross_armhf arm-linux-gnueabihf armv7l arm cortex-a7)
if(NOT DEFINED _cross_${WIIDRIVE_DEB_ARCH})
  message(FATAL_ERROR "no cross build for the Debian architecture '${WIIDRIVE_DEB_ARCH}' (arm64, armhf)")
endif()
list(GET _cross_${WIIDRIVE_DEB_ARCH} 0 WIIDRIVE_CROSS_TRIPLET)
list(GET _cross_${WIIDRIVE_DEB_ARCH} 1 CMAKE_SYSTEM_PROCESSOR)
list(GET _cross_${WIIDRIVE_DEB_ARCH} 2 WIIDRIVE_QEMU_ARCH)
list(GET _cross_${WIIDRIVE_DEB_ARCH} 3 WIIDRIVE_QEMU_CPU)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${WIIDRIVE_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${WIIDRIVE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${WIIDRIVE_CROSS_TRIPLET}-g++)

set(WIIDRIVE_CROSS_SYSROOT "$ENV{WIIDRIVE_CROSS_SYSROOT}" CACHE PATH
    "The ${WIIDRIVE_DEB_ARCH} libraries (made by scripts/cross-sysroot)")
# The try_compile projects of the compiler checks see it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WIIDRIVE_CROSS_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${WIIDRIVE_CROSS_TRIPLET})
if(WIIDRIVE_CROSS_SYSROOT)
  get_filename_component(_sysroot "${WIIDRIVE_CROSS_SYSROOT}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
  if(NOT EXISTS "${_sysroot}/.complete")
    message(FATAL_ERROR "${_sysroot} is not a sysroot made by scripts/cross-sysroot")
  endif()
  file(READ "${_sysroot}/.complete" _made_for)
  if(NOT _made_for MATCHES "^${WIIDRIVE_DEB_ARCH}:")
    message(FATAL_ERROR "${_sysroot} is not a sysroot of ${WIIDRIVE_DEB_ARCH}")
  endif()
  list(APPEND CMAKE_FIND_ROOT_PATH "${_sysroot}")

  # The libraries' own dependencies, found when linking a program.
  set(_libdirs "${_sysroot}/lib/${WIIDRIVE_CROSS_TRIPLET}:${_sysroot}/usr/lib/${WIIDRIVE_CROSS_TRIPLET}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_libdirs}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_libdirs}")

  # pkg-config reads the sysroot's files alone, whose paths lead into it.
  set(ENV{PKG_CONFIG_LIBDIR} "${_sysroot}/usr/lib/${WIIDRIVE_CROSS_TRIPLET}/pkgconfig:${_sysroot}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")

  find_program(WIIDRIVE_QEMU_USER NAMES qemu-${WIIDRIVE_QEMU_ARCH}-static qemu-${WIIDRIVE_QEMU_ARCH})
  if(WIIDRIVE_QEMU_USER)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${WIIDRIVE_QEMU_USER};-cpu;${WIIDRIVE_QEMU_CPU};-L;${_sysroot}")
  endif()
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
