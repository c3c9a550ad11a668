# Test helpers shared by every folder under tests/.
find_package(GTest REQUIRED)
include(GoogleTest)

# encoderd_add_test_support(NAME SOURCES files... [LIBS libs...])
# The helpers of one test folder, compiled once into a static library that the
# folder's test programs (and those of other folders) link with LIBS NAME.
function(encoderd_add_test_support name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${T_SOURCES})
  target_link_libraries(${name} PUBLIC encoderd_lib GTest::gtest GTest::gmock ${T_LIBS})
  target_compile_definitions(${name} PRIVATE
    ENCODERD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ENCODERD_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# encoderd_add_test(NAME SOURCES files... [LIBS libs...] [SANDBOX] [STANDALONE] [TIMEOUT s] [LABELS l...]
#                   [RESOURCE_LOCK name])
# Builds one GoogleTest program and registers its tests with CTest. STANDALONE links
# only LIBS (not encoderd_lib), for tests of libsurvsip's own sources. With SANDBOX every
# test runs inside sandbox/run, the device world of the unit, so that code touching
# /etc, the clock, helper programs or the network never reaches the host. Cases of tests
# with the same RESOURCE_LOCK (a port of the host, say) never run at the same time.
function(encoderd_add_test name)
  cmake_parse_arguments(T "SANDBOX;STANDALONE" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_STANDALONE)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  else()
    target_link_libraries(${name} PRIVATE encoderd_lib GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  endif()
  target_compile_definitions(${name} PRIVATE
    ENCODERD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ENCODERD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_SANDBOX)
    # Each test case (and the listing of the cases) runs in a fresh sandbox. The
    # property must be set before gtest_discover_tests, which reads it.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/sandbox/run)
  endif()
  # The build tree is shown inside the sandbox even when it lies outside the project.
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "SANDBOX_BIND=${CMAKE_BINARY_DIR}")
  if(T_SANDBOX)
    # A sandboxed case often runs the whole unit (its encoders and peers): it counts
    # as two of ctest's -j slots, so that a full run does not starve them.
    list(APPEND props PROCESSORS 2)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 600
    PROPERTIES ${props}
    TEST_PREFIX "${name}.")
endfunction()
