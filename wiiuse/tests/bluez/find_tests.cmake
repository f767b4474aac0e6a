# wiiuse_find() with the BlueZ search and the libxwiimote stand-in, and the
# program itself without Bluetooth.  Included at the end of
# wiiuse/CMakeLists.txt, where the library's variants and the stand-in are
# defined.
find_package(GTest REQUIRED)
include(GoogleTest)
if(COMMAND wiiuse_linux_variant AND TARGET xwii_standin)
  wiiuse_linux_variant(wiiuse_linux_bluez xwii_standin wiiuse_bluez)
  add_executable(bluez_find_test ${CMAKE_CURRENT_LIST_DIR}/bluez_find_test.cpp)
  target_link_libraries(bluez_find_test PRIVATE wiiuse_linux_bluez xwii_standin bluez_mock GTest::gtest_main)
  target_compile_definitions(bluez_find_test PRIVATE WIIDRIVE_EXE="$<TARGET_FILE:wiidrive>")
  add_dependencies(bluez_find_test wiidrive)
  gtest_discover_tests(bluez_find_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60)
endif()
