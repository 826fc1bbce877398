# Every test runs under the test launcher (testing/test_launcher/), and so does the listing of a test
# program's tests: when a test ends, however it ends (a sanitizer's report, an abort, a signal), the
# launcher ends whatever it left running. Without it a private X server or a fake the test started
# kept CTest's output pipe open, so a test that died at once was counted as timed out, and ran on
# beside later tests. The launcher is built at a fixed place so that a test's command can name it
# before its target is defined.
set(QUELBY_TEST_LAUNCHER "${PROJECT_BINARY_DIR}/testing/quelby-test-launcher")

# A program that tests run: CTest and the test listing start it through the launcher.
function(quelby_run_under_launcher target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${QUELBY_TEST_LAUNCHER}")
  add_dependencies(${target} quelby-test-launcher)
endfunction()

# The launcher ends a test that runs out of time itself, shortly before CTest's limit: CTest's own
# end of a test's tree lists all of /proc again for each process it kills, so a test that left a
# few thousand took minutes to end, and a storm of forks hours. It learns the limit from the test's
# environment, which these set beside TIMEOUT, the one place a test's limit is given.
set(QUELBY_TEST_TIME_LIMIT_VARIABLE QUELBY_TEST_TIME_LIMIT)
function(quelby_set_test_limit test seconds)
  set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds}
                       ENVIRONMENT_MODIFICATION "${QUELBY_TEST_TIME_LIMIT_VARIABLE}=set:${seconds}")
endfunction()

# gtest_discover_tests for a test program, which runs under the launcher: its PROPERTIES give its
# tests' TIMEOUT, grown under the sanitizers (quelby_scaled_test_limit), which their launcher is told
# too.
function(quelby_discover_tests target)
  quelby_run_under_launcher(${target})
  set(arguments ${ARGN})
  list(FIND arguments PROPERTIES properties_at)
  set(limit "")
  if(properties_at GREATER_EQUAL 0)
    list(SUBLIST arguments ${properties_at} -1 properties)
    list(FIND properties TIMEOUT timeout_at)
    if(timeout_at GREATER_EQUAL 0)
      math(EXPR value_at "${properties_at} + ${timeout_at} + 1")
      list(GET arguments ${value_at} limit)
      quelby_scaled_test_limit(limit ${limit})
      list(REMOVE_AT arguments ${value_at})
      list(INSERT arguments ${value_at} ${limit})
      math(EXPR after "${value_at} + 1")
      list(INSERT arguments ${after} ENVIRONMENT_MODIFICATION "${QUELBY_TEST_TIME_LIMIT_VARIABLE}=set:${limit}")
    endif()
  endif()
  if(limit STREQUAL "")
    message(FATAL_ERROR "quelby_discover_tests(${target}): give its tests a TIMEOUT among its PROPERTIES")
  endif()
  # NO_PRETTY_VALUES: a value-parameterised test is named by its parameter's name or number alone,
  # not with GoogleTest's "  # GetParam() = …" after it. CTest keeps each test's time in a record it
  # splits at spaces, and never found such a name there again: it started those tests, walks of
  # minutes among them, with the last in every run.
  gtest_discover_tests(${target} NO_PRETTY_VALUES ${arguments})
endfunction()

# add_test(NAME name COMMAND command ... [TIMEOUT seconds]) whose command runs under the launcher: a
# program of this tree through its target's launcher, any other (a shell, node, cmake) named after
# the launcher. Without TIMEOUT it is given a test program's limit; either is grown under the
# sanitizers as every test's limit is (quelby_scaled_test_limit).
function(quelby_add_test)
  cmake_parse_arguments(ARG "" "NAME;WORKING_DIRECTORY;TIMEOUT" "COMMAND" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quelby_add_test(${ARG_NAME}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  set(where "")
  if(ARG_WORKING_DIRECTORY)
    set(where WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}")
  endif()
  list(POP_FRONT ARG_COMMAND program)
  if(TARGET ${program})
    quelby_run_under_launcher(${program})
    add_test(NAME ${ARG_NAME} COMMAND ${program} ${ARG_COMMAND} ${where})
  else()
    add_test(NAME ${ARG_NAME} COMMAND "${QUELBY_TEST_LAUNCHER}" "${program}" ${ARG_COMMAND} ${where})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  quelby_scaled_test_limit(ARG_TIMEOUT ${ARG_TIMEOUT})
  quelby_set_test_limit(${ARG_NAME} ${ARG_TIMEOUT})
endfunction()

# A test's limit of `seconds` as this tree runs it, whoever gives it (a folder's library, a test
# program's own PROPERTIES, a single test's TIMEOUT): under ThreadSanitizer a test program,
# and every program it starts, runs several times slower (one slice of the supervisor's filling-disk
# reinstall took 757 s against its 300 s limit); under AddressSanitizer and UBSan about twice as slow
# again as the sanitizer test preset's own limit (600 s) says (a redaction walk took 235 s of the
# optimised build's limit on a busy machine). A test's own limit wins over the test preset's.
function(quelby_scaled_test_limit out seconds)
  if(QUELBY_TSAN)
    math(EXPR seconds "${seconds} * 4")
  endif()
  if(QUELBY_SANITIZE)
    math(EXPR seconds "${seconds} * 2")
  endif()
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# Xlib's header defines plain words as macros (Status, Bool, None, True, Always): in a unit of the
# unity build they would rewrite the names of every file after the one that includes it, so such a
# file compiles alone.
function(quelby_keep_xlib_files_apart)
  foreach(source ${ARGN})
    file(STRINGS "${source}" xlib REGEX "^#include <(X11/X[a-zA-Z]+|gdk/gdkx)\\.h>" LIMIT_COUNT 1)
    if(xlib)
      set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# One static library per folder: every .cpp that is not a test goes into it, every *_test.cpp
# into one test executable for the folder. Globbing keeps the folder's CMakeLists short and lets
# files be added without editing it.
function(quelby_library name)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT;TEST_COST;LONG_TESTS;LONG_TEST_TIMEOUT" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_TEST_TIMEOUT)
    set(ARG_TEST_TIMEOUT 300)
  endif()
  # LONG_TESTS: a GoogleTest filter naming the few walks of a program whose other tests are short;
  # they get LONG_TEST_TIMEOUT (grown under the sanitizers as every limit is), the rest keep theirs.
  if(ARG_LONG_TESTS AND NOT ARG_LONG_TEST_TIMEOUT)
    message(FATAL_ERROR "quelby_library(${name}): LONG_TESTS needs a LONG_TEST_TIMEOUT")
  endif()
  # CTest starts the tests of higher cost first. A fresh clone has no record of earlier runs' times,
  # so the folders whose tests include walks of a minute give their tests a cost of their own: started
  # last, such a walk alone would hold up the end of a suite that runs many tests at once.
  set(cost "")
  if(ARG_TEST_COST)
    set(cost COST ${ARG_TEST_COST})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  # Sources that belong to a separate library of the same folder (one with heavier dependencies).
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
  endforeach()
  quelby_keep_xlib_files_apart(${sources} ${tests})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(QUELBY_BUILD_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} quelby_testing GTest::gtest GTest::gmock quelby_test_main)
    if(ARG_LONG_TESTS)
      quelby_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_LONG_TESTS}"
                            PROPERTIES TIMEOUT ${ARG_TEST_TIMEOUT} ${cost})
      quelby_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_LONG_TESTS}"
                            PROPERTIES TIMEOUT ${ARG_LONG_TEST_TIMEOUT} ${cost})
    else()
      quelby_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TEST_TIMEOUT} ${cost})
    endif()
  endif()
endfunction()

# A fuzz target: a standalone driver (host/foundation/fuzz/fuzz_driver.hpp) built like a test
# program. CTest runs it once over its seed files and then over a short stream of mutations of them;
# longer runs are made by hand. SLICES cuts the stream into that many tests of their own, each a
# stream of its own seed, which run side by side: one long stream would run on alone at the
# suite's end.
function(quelby_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;SEEDS;RUNS;SLICES" "DEPS" ${ARGN})
  if(NOT QUELBY_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set(seeds "")
  if(ARG_SEEDS)
    file(GLOB seeds CONFIGURE_DEPENDS "${ARG_SEEDS}/*")
  endif()
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  if(NOT ARG_SLICES)
    set(ARG_SLICES 1)
  endif()
  quelby_add_test(NAME ${name}.seeds COMMAND ${name} ${seeds} TIMEOUT 300)
  # The mutation runs are a fixed amount of work whose time grows with the sanitizer and the
  # machine's load alone: their bound only has to catch a hang.
  math(EXPR slice_runs "(${ARG_RUNS} + ${ARG_SLICES} - 1) / ${ARG_SLICES}")
  foreach(slice RANGE 1 ${ARG_SLICES})
    set(test_name ${name}.random)
    if(ARG_SLICES GREATER 1)
      set(test_name ${name}.random${slice}of${ARG_SLICES})
    endif()
    quelby_add_test(NAME ${test_name} COMMAND ${name} --random ${slice_runs} ${slice} ${seeds} TIMEOUT 900)
    set_tests_properties(${test_name} PROPERTIES COST 20)
  endforeach()
endfunction()
