# How the tests start the build's own programs.  In a cross build with an
# emulator (CMAKE_CROSSCOMPILING_EMULATOR, qemu-user for arm64), a test that
# starts one of them starts it through the emulator, and the tests know
# that they run under it:
#
#   WIIDRIVE_TEST_EMULATOR      the emulator's command (a list; empty when
#                               the programs run natively), for add_test
#                               commands that start programs themselves
#   WIIDRIVE_TESTS_EMULATED     ON when the tests run under an emulator
#   wiidrive_test_emulator      for C++ tests: the header test_emulator.h,
#                               with WIIDRIVE_EMULATOR_ARGS (the emulator's
#                               words, each followed by a comma, to stand
#                               before a program's path in an argv) and
#                               WIIDRIVE_TESTS_EMULATED (1 or 0)
set(WIIDRIVE_TEST_EMULATOR "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(WIIDRIVE_TEST_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
if(WIIDRIVE_TEST_EMULATOR)
  set(WIIDRIVE_TESTS_EMULATED ON)
  set(_emulated 1)
else()
  set(WIIDRIVE_TESTS_EMULATED OFF)
  set(_emulated 0)
endif()

set(_args "")
foreach(_word IN LISTS WIIDRIVE_TEST_EMULATOR)
  string(REPLACE "\\" "\\\\" _word "${_word}")
  string(REPLACE "\"" "\\\"" _word "${_word}")
  string(APPEND _args "\"${_word}\", ")
endforeach()
set(_dir ${CMAKE_BINARY_DIR}/test_emulator)
file(WRITE ${_dir}/test_emulator.h.new
  "// Made by cmake/test_emulator.cmake.\n"
  "#define WIIDRIVE_TESTS_EMULATED ${_emulated}\n"
  "#define WIIDRIVE_EMULATOR_ARGS ${_args}\n")
file(COPY_FILE ${_dir}/test_emulator.h.new ${_dir}/test_emulator.h ONLY_IF_DIFFERENT)
add_library(wiidrive_test_emulator INTERFACE)
target_include_directories(wiidrive_test_emulator INTERFACE ${_dir})
