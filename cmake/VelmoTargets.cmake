# Warnings are errors for our own code only; library headers come in as system headers.
set(VELMO_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# g++ 12 reports false overlaps in std::string concatenation at -O2 and above (its
# -Wrestrict bug 105329); the warning says nothing about our code there.
# In a unity build each source is included by a generated file, so g++ takes the types of
# its anonymous namespace for a header's and warns about every coroutine frame using them.
if(CMAKE_UNITY_BUILD)
  list(APPEND VELMO_WARNINGS -Wno-subobject-linkage)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VELMO_WARNINGS -Wno-restrict)
endif()
# What the program's own targets compile with (the library, the entry point, the local
# provider and the benches' programs). The test build optimises them, so that its benches
# measure code as a release runs it and its suites run that code; the suites' own code
# stays unoptimised there, which builds in a fraction of the time.
set(VELMO_PROGRAM_OPTIONS ${VELMO_WARNINGS})
if(VELMO_OPTIMIZE_PROGRAM)
  list(APPEND VELMO_PROGRAM_OPTIONS -O2)
endif()

# What every test of the build carries: a tag in its environment, which every process it
# starts inherits, and the fixture that has the check after the suites
# (core.no_processes_left) run once they are all done; the check finds what they left
# running by the tag.
set(VELMO_TEST_TAG "VELMO_TEST_RUN=${CMAKE_BINARY_DIR}")
set(VELMO_SUITES_FIXTURE velmo_suites)

# velmo_mark_tests(): tags the tests add_test made so far in the current directory and
# places them in the fixture (a test's properties are set in its own directory).
function(velmo_mark_tests)
  get_property(names DIRECTORY PROPERTY TESTS)
  foreach(name IN LISTS names)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "${VELMO_TEST_TAG}" "VELMO_TEST_CASE=${name}")
    set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED ${VELMO_SUITES_FIXTURE})
  endforeach()
endfunction()

# velmo_tests(<folder> LABEL <label> [EACH_CASE] [EXTRA_LIBS ...]): one GoogleTest executable
# per test folder, every *.cpp in it, under the folder's label. It runs whole, as one ctest
# entry (suite.<folder>): a process start costs more than most cases, and the cases of a
# folder live side by side in the program anyway. With EACH_CASE (the real program's suites,
# whose cases take a program, a display and a bus each) every case is an entry of its own.
function(velmo_tests folder)
  cmake_parse_arguments(T "EACH_CASE" "LABEL" "EXTRA_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target tests_${folder})
  string(REPLACE "/" "_" target ${target})
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${VELMO_WARNINGS})
  target_link_libraries(${target} PRIVATE velmo_lib velmo_fakes velmo_provider_lib velmo_test_support ${T_EXTRA_LIBS}
    GTest::gtest_main GTest::gmock)
  # The discovered cases take their properties as one flat list, so a value holds no list:
  # the executable sets its tag itself, at start-up.
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/test_run_tag.cc)
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/tests/support/test_run_tag.cc TARGET_DIRECTORY ${target}
    APPEND PROPERTY COMPILE_DEFINITIONS VELMO_TEST_RUN_FOLDER="${CMAKE_BINARY_DIR}")
  # GTK would start an accessibility bus for every test window and leave it running.
  if(T_EACH_CASE)
    # A case still running after ten minutes hangs: it fails, and the run goes on without it.
    # The longest take two on two quiet processors, four or five beside a busy machine.
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "NO_AT_BRIDGE=1"
      FIXTURES_REQUIRED ${VELMO_SUITES_FIXTURE} TIMEOUT 600)
  else()
    string(REPLACE "/" "_" name ${folder})
    # Only failures are printed, with the case that failed. The limit ends a hung suite: the
    # longest runs a minute on two quiet processors.
    add_test(NAME suite.${name} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(suite.${name} PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "NO_AT_BRIDGE=1"
      FIXTURES_REQUIRED ${VELMO_SUITES_FIXTURE} TIMEOUT 900)
  endif()
endfunction()
