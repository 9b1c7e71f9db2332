// Part of every suite's executable: before any test runs, the process takes the tag of
// its build (VELMO_TEST_RUN, as ctest gives the other tests), which every process it
// starts inherits. core.no_processes_left finds what the suites left running by it.
#include <cstdlib>

namespace {

const bool tagged = [] { return ::setenv("VELMO_TEST_RUN", VELMO_TEST_RUN_FOLDER, 1) == 0; }();

}  // namespace
