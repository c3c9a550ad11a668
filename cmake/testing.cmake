# Test helpers shared by every folder under tests/.
find_package(GTest REQUIRED)
include(GoogleTest)

# encoderd_add_test(NAME SOURCES files... [LIBS libs...] [SANDBOX] [TIMEOUT s] [LABELS l...])
# Builds one GoogleTest program and registers its tests with CTest. With SANDBOX every
# test runs inside sandbox/run, the device world of the unit, so that code touching
# /etc, the clock, helper programs or the network never reaches the host.
function(encoderd_add_test name)
  cmake_parse_arguments(T "SANDBOX" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE encoderd_lib GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  target_compile_definitions(${name} PRIVATE
    ENCODERD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ENCODERD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(launcher)
  if(T_SANDBOX)
    set(launcher ${CMAKE_SOURCE_DIR}/sandbox/run)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    TEST_PREFIX "${name}.")
  if(T_SANDBOX)
    # Each test case runs in a fresh sandbox.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${launcher})
  endif()
endfunction()
