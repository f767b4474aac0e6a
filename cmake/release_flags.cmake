# The flags of the builds we hand out (WIIDRIVE_RELEASE_FLAGS: the Debian
# packages and the Windows zip of scripts/package, and the arm64 and armhf
# suites, whose package tests inspect the package of their own build).
#
# On Linux they are the flags Debian builds its packages with, from
# dpkg-buildflags with every hardening feature on (fortify, stack protector,
# PIE, -z relro -z now), for the architecture the program is for.  Debian
# 12's dpkg (1.21) does not know the features "stackclash" and "branch" yet
# that later ones give by default, so their flags are added here when
# dpkg-buildflags left them out: -fstack-clash-protection, and the control
# flow protection of the architecture (-fcf-protection on x86-64,
# -mbranch-protection=standard on arm64; others have none).
#
# Everywhere, the build is reproducible: the paths of the source and build
# folders are mapped out of what the compiler writes (dpkg-buildflags maps
# the source folder; the build folder, which may lie elsewhere, is mapped
# after it, and gcc applies the last matching map), the program carries no
# run path into the build folder (the linker's build id covers it), and a
# Windows program no link time stamp.
option(WIIDRIVE_RELEASE_FLAGS "Build with the flags of the released builds (hardened as Debian builds, reproducible)" OFF)
if(NOT WIIDRIVE_RELEASE_FLAGS)
  return()
endif()
if(WIIDRIVE_SANITIZE)
  message(FATAL_ERROR "WIIDRIVE_RELEASE_FLAGS and WIIDRIVE_SANITIZE exclude each other: fortify and the sanitizers clash")
endif()

set(build_map "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)

if(WIN32)
  string(APPEND CMAKE_C_FLAGS " -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. ${build_map}")
  string(APPEND CMAKE_CXX_FLAGS " -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. ${build_map}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,--no-insert-timestamp")
  return()
endif()

set(env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
if(CMAKE_CROSSCOMPILING)
  list(APPEND env DEB_HOST_ARCH=${WIIDRIVE_DEB_ARCHITECTURE})
endif()
foreach(var CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND env ${env} dpkg-buildflags --get ${var} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE ${var} OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${var} failed (${rc}): WIIDRIVE_RELEASE_FLAGS needs dpkg-dev")
  endif()
endforeach()

set(extra "")
if(NOT CFLAGS MATCHES "-fstack-clash-protection")
  string(APPEND extra " -fstack-clash-protection")
endif()
if(WIIDRIVE_DEB_ARCHITECTURE STREQUAL "amd64" AND NOT CFLAGS MATCHES "-fcf-protection")
  string(APPEND extra " -fcf-protection")
elseif(WIIDRIVE_DEB_ARCHITECTURE STREQUAL "arm64" AND NOT CFLAGS MATCHES "-mbranch-protection")
  string(APPEND extra " -mbranch-protection=standard")
endif()

string(APPEND CMAKE_C_FLAGS " ${CPPFLAGS} ${CFLAGS}${extra} ${build_map}")
string(APPEND CMAKE_CXX_FLAGS " ${CPPFLAGS} ${CXXFLAGS}${extra} ${build_map}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${LDFLAGS}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${LDFLAGS}")
message(STATUS "Release flags (${WIIDRIVE_DEB_ARCHITECTURE}): ${CMAKE_CXX_FLAGS} / ${CMAKE_EXE_LINKER_FLAGS}")
