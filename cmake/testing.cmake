# Test helpers shared by every folder under tests/.
find_package(GTest REQUIRED)
include(GoogleTest)

# The command line prefix that starts a program of this build (the emulator of a
# cross build, ending in a space; empty on the PC), for tests that start encoderd.
set(ENCODERD_TEST_EMULATOR "")
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " ENCODERD_TEST_EMULATOR)
  string(APPEND ENCODERD_TEST_EMULATOR " ")
endif()

# Fuzz targets are built with the build machine's clang++ and libFuzzer: there are
# none in a cross build, whose programs are for the unit's CPU.
find_program(ENCODERD_CLANGXX NAMES clang++)
if(ENCODERD_CLANGXX AND NOT CMAKE_CROSSCOMPILING)
  set(ENCODERD_FUZZ ON)
  # Each fuzz target is one clang++ run over all its sources, whose objects are
  # temporary files: kept in the build tree, so that a build stopped half way leaves
  # none of them in /tmp.
  set(ENCODERD_FUZZ_CXX ${CMAKE_COMMAND} -E env TMPDIR=${CMAKE_BINARY_DIR} ${ENCODERD_CLANGXX})
else()
  set(ENCODERD_FUZZ OFF)
endif()

# One precompiled header for every test program: GoogleTest and the standard headers
# that most tests include. Parsing them is about a third of a test file's compile
# time; the programs reuse the header that this small program compiles once, with
# the same flags (an executable, so position-independent the same way as theirs).
# ccache caches compiles that use it only when told to leave the header's macros and
# time stamps out of its check.
file(WRITE ${CMAKE_BINARY_DIR}/test_pch_host.cpp "int main() { return 0; }\n")
# With the sanitizers, the tests' own code is compiled with AddressSanitizer only: the
# unit's code they run keeps UndefinedBehaviorSanitizer's checks too, and leaving its
# checks out of the tests' code (assertions and helpers) takes a fifth off their
# compile time, the larger part of the build's.
set(ENCODERD_TEST_COMPILE_OPTIONS "")
if(ENCODERD_SANITIZE)
  set(ENCODERD_TEST_COMPILE_OPTIONS -fno-sanitize=undefined)
endif()
add_executable(encoderd_test_pch ${CMAKE_BINARY_DIR}/test_pch_host.cpp)
target_compile_options(encoderd_test_pch PRIVATE ${ENCODERD_TEST_COMPILE_OPTIONS})
target_link_libraries(encoderd_test_pch PRIVATE GTest::gtest)
target_precompile_headers(encoderd_test_pch PRIVATE
  <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring>
  <fstream> <functional> <map> <memory> <mutex> <regex> <set> <sstream> <string> <thread>
  <vector>)
if(CCACHE_PROGRAM)
  set(ENCODERD_TEST_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set_target_properties(encoderd_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${ENCODERD_TEST_LAUNCHER}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/bracket_argument.cmake)

# encoderd_add_test_support(NAME SOURCES files... [LIBS libs...])
# The helpers of one test folder, compiled once into a static library that the
# folder's test programs (and those of other folders) link with LIBS NAME.
function(encoderd_add_test_support name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${ENCODERD_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PUBLIC encoderd_lib GTest::gtest GTest::gmock ${T_LIBS})
  target_compile_definitions(${name} PRIVATE
    ENCODERD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ENCODERD_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# A test takes one of the processors that ./test.sh offers ctest (RESOURCE_GROUPS
# processors:1, counted against the resource file that test.sh writes), a whole unit with
# its peers too (about one processor with the small pictures its tests give it), so that
# two processors run two of them at once instead of leaving one idle. A test that mostly
# waits on its peers' timers takes none (WAITS below) and runs beside them: its slot would
# otherwise keep a processor idle for as long as it waits. Without the resource file (a
# plain ctest -j N) each test takes one of the N slots, as ctest does by default.
set(ENCODERD_TEST_PROCESSOR processors:1)

# encoderd_add_test(NAME SOURCES files... [LIBS libs...] [SANDBOX] [STANDALONE] [PC_ONLY]
#                   [WAITS] [EACH_CASE] [TIMEOUT s] [LABELS l...] [RESOURCE_LOCK name])
# Builds one GoogleTest program and registers its tests with CTest: one per suite of
# plain cases (all run in one process), or, with SANDBOX, PC_ONLY, WAITS or EACH_CASE
# (cases that share a process would see each other's state), one per case. STANDALONE links
# only LIBS (not encoderd_lib), for tests of libsurvsip's own sources. With SANDBOX every
# test runs inside sandbox/run, the device world of the unit, so that code touching
# /etc, the clock, helper programs or the network never reaches the host. WAITS: every
# case spends most of its time waiting on timers (refreshes, retries, reconnections) at
# a small part of one processor; it takes no processor (above) and carries the label
# waits. Cases of tests with the same RESOURCE_LOCK (a port of the host, say) never run
# at the same time.
function(encoderd_add_test name)
  cmake_parse_arguments(T "SANDBOX;STANDALONE;PC_ONLY;WAITS;EACH_CASE" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if((T_SANDBOX OR T_PC_ONLY) AND CMAKE_CROSSCOMPILING)
    # A sandboxed test runs the whole unit and its peers inside the sandbox's
    # namespaces, and a PC_ONLY one tests the sandbox or the project's scripts by
    # starting them: the build machine cannot start the unit's programs for another
    # CPU there (no binfmt registration), so both run in the PC build only.
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${ENCODERD_TEST_COMPILE_OPTIONS})
  if(T_STANDALONE)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  else()
    target_link_libraries(${name} PRIVATE encoderd_lib GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  endif()
  target_compile_definitions(${name} PRIVATE
    ENCODERD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ENCODERD_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ENCODERD_TEST_EMULATOR="${ENCODERD_TEST_EMULATOR}")
  target_precompile_headers(${name} REUSE_FROM encoderd_test_pch)
  if(CCACHE_PROGRAM)
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${ENCODERD_TEST_LAUNCHER}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_SANDBOX)
    # Each test case (and the listing of the cases) runs in a fresh sandbox. The
    # property must be set before gtest_discover_tests, which reads it.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/sandbox/run)
  endif()
  # The build tree is shown inside the sandbox even when it lies outside the project.
  # AddressSanitizer keeps freed memory out of use for a while to catch its later use;
  # 16 MB of it (instead of 256) still catches a use soon after the free, and halves
  # the memory of a whole unit with its encoders, which allocate a picture at a time:
  # fresh pages for each cost the unit about a tenth of its processor time.
  # (Two properties: a list in one would be split into property names on its way
  # through gtest_discover_tests.)
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "SANDBOX_BIND=${CMAKE_BINARY_DIR}"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=set:quarantine_size_mb=16")
  if(T_WAITS)
    list(APPEND T_LABELS waits)
  else()
    list(APPEND props RESOURCE_GROUPS ${ENCODERD_TEST_PROCESSOR})
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # The cases are listed when the program is linked, in parallel with the rest of the
  # build, so that ctest starts its first test at once instead of first listing every
  # program one after another (a sandboxed program in a sandbox of its own).
  # A program whose cases run in the test process itself registers one test per suite
  # (cmake/suite_tests.cmake); cases in the sandbox, of the project's scripts, of
  # waiting peers or of a program marked EACH_CASE (its cases need a process each) stay
  # one test each, each in a process (and sandbox) of its own.
  if(NOT T_SANDBOX AND NOT T_PC_ONLY AND NOT T_WAITS AND NOT T_EACH_CASE)
    # The properties above but TIMEOUT, which counts per case; a list value (labels)
    # stays one value.
    set(quoted_props "")
    foreach(property ENVIRONMENT ENVIRONMENT_MODIFICATION RESOURCE_GROUPS LABELS RESOURCE_LOCK)
      list(FIND props ${property} at)
      if(property STREQUAL LABELS)
        set(value "${T_LABELS}")
      elseif(at GREATER -1)
        math(EXPR at "${at} + 1")
        list(GET props ${at} value)
      else()
        set(value "")
      endif()
      if(NOT value STREQUAL "")
        encoderd_bracket(quoted "${value}")
        string(APPEND quoted_props " ${property} ${quoted}")
      endif()
    endforeach()
    set(emulator "")
    foreach(item ${CMAKE_CROSSCOMPILING_EMULATOR})
      encoderd_bracket(quoted "${item}")
      string(APPEND emulator " ${quoted}")
    endforeach()
    set(base ${CMAKE_CURRENT_BINARY_DIR}/${name})
    encoderd_bracket(quoted_props "${quoted_props}")
    encoderd_bracket(suites_file "${base}_suites.cmake")
    encoderd_bracket(not_built "${name}_NOT_BUILT")
    file(WRITE ${base}_suite_properties.cmake
      "set(EMULATOR${emulator})\nset(PROPERTIES ${quoted_props})\n")
    add_custom_command(TARGET ${name} POST_BUILD
      BYPRODUCTS ${base}_suites.cmake
      COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${name}> -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
              -D PREFIX=${name}. -D CTEST_FILE=${base}_suites.cmake -D CASE_TIMEOUT=${T_TIMEOUT}
              -D PROPERTIES_FILE=${base}_suite_properties.cmake -P ${CMAKE_SOURCE_DIR}/cmake/suite_tests.cmake
      VERBATIM)
    file(WRITE ${base}_suites_include.cmake
      "if(EXISTS ${suites_file})\n  include(${suites_file})\nelse()\n"
      "  add_test(${not_built} ${not_built})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_suites_include.cmake)
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 600
    PROPERTIES ${props}
    TEST_PREFIX "${name}.")
endfunction()

# encoderd_add_fuzz_target(NAME SOURCES files... [LINK flags...] [CASES folder] [SECONDS s] [MAX_LEN n]
#                          [LABELS l...])
# A libFuzzer target, compiled with clang++ on its own (whatever compiler builds the
# rest) from the fuzz file and the project sources it needs (paths from the project
# root), linked with LINK (library flags), and run briefly as a test: first on every input kept in CASES (seeds and the
# inputs of faults found earlier, which stay as regression cases), then for SECONDS
# (default 10) of fuzzing. No clang++, or a cross build: no target.
function(encoderd_add_fuzz_target name)
  cmake_parse_arguments(F "" "CASES;SECONDS;MAX_LEN" "SOURCES;LINK;LABELS" ${ARGN})
  find_program(ENCODERD_CLANGXX NAMES clang++)
  if(NOT ENCODERD_FUZZ)
    return()
  endif()
  set(sources "")
  set(depends "")
  foreach(source ${F_SOURCES})
    if(IS_ABSOLUTE ${source})
      set(path ${source})
    else()
      set(path ${CMAKE_SOURCE_DIR}/${source})
    endif()
    list(APPEND sources ${path})
    list(APPEND depends ${path})
    # The header of the same name, when there is one, so that its changes rebuild the target.
    string(REGEX REPLACE "\\.cpp$" ".h" header ${path})
    if(EXISTS ${header})
      list(APPEND depends ${header})
    endif()
  endforeach()
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${binary}
    COMMAND ${ENCODERD_FUZZ_CXX} -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -I${CMAKE_SOURCE_DIR} ${sources} ${F_LINK} -o ${binary}
    DEPENDS ${depends}
    COMMENT "Building the fuzz target ${name} with clang++")
  add_custom_target(${name}_target ALL DEPENDS ${binary})
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/run_fuzz_briefly.sh ${binary} "${F_CASES}"
            -seed=1 -max_total_time=${F_SECONDS} -max_len=${F_MAX_LEN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "fuzz;${F_LABELS}")
  encoderd_test_takes_a_processor(${name})
endfunction()

# encoderd_test_takes_a_processor(NAME...): a test registered with add_test (a script,
# a check of the sources) takes a processor as the GoogleTest cases do; called in the
# folder that registers it. tests/scripts checks that every test takes one or waits.
function(encoderd_test_takes_a_processor)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS ${ENCODERD_TEST_PROCESSOR})
endfunction()
