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

# velmo_tests(<folder> LABEL <label> [EXTRA_LIBS ...]): one GoogleTest executable per test
# folder, every *.cpp in it, registered case by case in ctest under the folder's label.
function(velmo_tests folder)
  cmake_parse_arguments(T "" "LABEL" "EXTRA_LIBS" ${ARGN})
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
  # GTK would start an accessibility bus for every test window and leave it running. A case
  # still running after five minutes hangs: it fails, and the run goes on without it.
  gtest_discover_tests(${target} PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "NO_AT_BRIDGE=1"
    FIXTURES_REQUIRED ${VELMO_SUITES_FIXTURE} DISCOVERY_TIMEOUT 60 TIMEOUT 300)
endfunction()
