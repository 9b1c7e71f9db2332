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
  # GTK would start an accessibility bus for every test window and leave it running.
  gtest_discover_tests(${target} PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "NO_AT_BRIDGE=1;GTK_A11Y=none"
    DISCOVERY_TIMEOUT 60)
endfunction()
