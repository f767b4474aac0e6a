# Cross-compiling for 64-bit ARM Linux (a Raspberry Pi 3, 4 or 5 and other
# arm64 boards) with Debian's g++-aarch64-linux-gnu:
#
#   scripts/arm64-sysroot build-arm64/sysroot
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DWIIDRIVE_ARM64_SYSROOT=build-arm64/sysroot
#
# (scripts/build-arm64 does both and builds.)  The compiler brings its own C
# and C++ libraries; the sysroot holds the arm64 libraries the build links
# with, their headers, pkg-config and CMake files.  Programs are run, at
# build and test time, by qemu-user with the sysroot as their root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(WIIDRIVE_ARM64_SYSROOT "$ENV{WIIDRIVE_ARM64_SYSROOT}" CACHE PATH
    "The arm64 libraries (made by scripts/arm64-sysroot)")
# The try_compile projects of the compiler checks see it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WIIDRIVE_ARM64_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
if(WIIDRIVE_ARM64_SYSROOT)
  get_filename_component(_sysroot "${WIIDRIVE_ARM64_SYSROOT}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
  if(NOT EXISTS "${_sysroot}/.complete")
    message(FATAL_ERROR "${_sysroot} is not a sysroot made by scripts/arm64-sysroot")
  endif()
  list(APPEND CMAKE_FIND_ROOT_PATH "${_sysroot}")

  # The libraries' own dependencies, found when linking a program.
  set(_libdirs "${_sysroot}/lib/aarch64-linux-gnu:${_sysroot}/usr/lib/aarch64-linux-gnu")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_libdirs}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_libdirs}")

  # pkg-config reads the sysroot's files alone, whose paths lead into it.
  set(ENV{PKG_CONFIG_LIBDIR} "${_sysroot}/usr/lib/aarch64-linux-gnu/pkgconfig:${_sysroot}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")

  find_program(WIIDRIVE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
  if(WIIDRIVE_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${WIIDRIVE_QEMU_AARCH64};-L;${_sysroot}")
  endif()
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
