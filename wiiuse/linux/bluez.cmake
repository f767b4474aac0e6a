# The Bluetooth half of the search for remotes: BlueZ over sd-bus.
#
# Defines the static library wiiuse_bluez (wiiuse/linux/bluez_search.h) when
# libsystemd's sd-bus is found; without it, the library builds its no-op
# search and finds only remotes that are connected already.  Included from
# wiiuse/CMakeLists.txt.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(WIIDRIVE_LIBSYSTEMD QUIET IMPORTED_TARGET libsystemd)
endif()

if(TARGET PkgConfig::WIIDRIVE_LIBSYSTEMD)
  add_library(wiiuse_bluez STATIC ${CMAKE_CURRENT_LIST_DIR}/bluez_search.cpp)
  target_include_directories(wiiuse_bluez PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(wiiuse_bluez PUBLIC PkgConfig::WIIDRIVE_LIBSYSTEMD)
  set_target_properties(wiiuse_bluez PROPERTIES POSITION_INDEPENDENT_CODE ON)

  # The tests of the search itself, and, once the rest of wiiuse/ is
  # defined, those that link the library's code with the libxwiimote
  # stand-in of wiiuse/tests.  (A deferred call sees the variables of the
  # time it runs: here, those of wiiuse/CMakeLists.txt.)
  if(WIIDRIVE_TESTS AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/../tests/bluez/CMakeLists.txt)
    add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../tests/bluez ${CMAKE_CURRENT_BINARY_DIR}/tests-bluez)
    cmake_language(DEFER CALL include ${CMAKE_CURRENT_SOURCE_DIR}/tests/bluez/find_tests.cmake)
  endif()
else()
  message(STATUS "libsystemd (sd-bus) not found: the search will not pair remotes over Bluetooth")
endif()
