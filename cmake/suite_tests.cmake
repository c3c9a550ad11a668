# Run as a script (cmake -P) after a test program is linked: lists its GoogleTest cases
# and writes CTEST_FILE, which registers one CTest test per suite of plain cases
# (PREFIX.Suite, run as --gtest_filter=Suite.*) and one per case of a parameterized or
# typed suite (PREFIX.Instance/Suite.case/N: their instances are tables split so that
# they run side by side). The cases of a plain suite share one process: a program's
# start with AddressSanitizer and FFmpeg's libraries, and its leak scan at the exit,
# cost more than most of these cases, which started one to a process spent most of
# their time starting and ending.
# Variables: EXECUTABLE, WORKING_DIR, PREFIX, CTEST_FILE, CASE_TIMEOUT (the time-out of
# one case in seconds) and PROPERTIES_FILE, which sets EMULATOR (the command line
# prefix that starts the program, a list, empty on the PC) and PROPERTIES (the other
# properties of each test, as set_tests_properties takes them).

include(${CMAKE_CURRENT_LIST_DIR}/bracket_argument.cmake)
include(${PROPERTIES_FILE})
execute_process(COMMAND ${EMULATOR} ${EXECUTABLE} --gtest_list_tests
  WORKING_DIRECTORY ${WORKING_DIR}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 600)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Listing the cases of ${EXECUTABLE} failed (${status}):\n${listing}\n${errors}")
endif()

set(script "")
function(add_one name filter cases)
  encoderd_bracket(quoted_name "${name}")
  encoderd_bracket(quoted_filter "--gtest_filter=${filter}")
  set(command "")
  foreach(part ${EMULATOR} ${EXECUTABLE})
    encoderd_bracket(quoted "${part}")
    string(APPEND command " ${quoted}")
  endforeach()
  encoderd_bracket(quoted_dir "${WORKING_DIR}")
  # The cases' own bounds added up, but no more than 15 minutes (or one case's bound
  # when that is longer): a case that hangs still ends its suite in reasonable time.
  math(EXPR timeout "${CASE_TIMEOUT} * ${cases}")
  if(timeout GREATER 900)
    set(timeout 900)
  endif()
  if(timeout LESS CASE_TIMEOUT)
    set(timeout ${CASE_TIMEOUT})
  endif()
  set(properties "WORKING_DIRECTORY ${quoted_dir} TIMEOUT ${timeout} ${PROPERTIES}")
  string(APPEND script "add_test(${quoted_name}${command} ${quoted_filter})\n"
    "set_tests_properties(${quoted_name} PROPERTIES ${properties})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

# The listing: "Suite." lines (a parameterized one "Instance/Suite.", a typed one
# followed by "  # TypeParam = ..."), each followed by its "  case" lines (a
# parameterized case "  case/0  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(cases "")
set(parameterized FALSE)
macro(flush_suite)
  if(suite AND cases)
    list(LENGTH cases count)
    if(parameterized)
      foreach(case ${cases})
        add_one("${PREFIX}${suite}.${case}" "${suite}.${case}" 1)
      endforeach()
    else()
      add_one("${PREFIX}${suite}" "${suite}.*" ${count})
    endif()
  endif()
  set(cases "")
endmacro()
foreach(line ${lines})
  string(REGEX REPLACE " *#.*$" "" bare "${line}")
  if(bare MATCHES "^([^ ].*)\\.$")
    flush_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(parameterized FALSE)
    if(suite MATCHES "/")
      set(parameterized TRUE)
    endif()
  elseif(bare MATCHES "^  (.+)$")
    set(case "${CMAKE_MATCH_1}")
    if(case MATCHES "/")
      set(parameterized TRUE)
    endif()
    if(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
      list(APPEND cases "${case}")
    endif()
  endif()
endforeach()
flush_suite()
file(WRITE ${CTEST_FILE} "${script}")
