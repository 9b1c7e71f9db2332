// Part of every suite's executable: before any test runs, the process takes the tag of
// its build (VELMO_TEST_RUN, as ctest gives the other tests), which every process it
// starts inherits. core.no_processes_left finds what the suites left running by it, and
// names the case that started each one: every case, as it starts, puts its name in
// VELMO_TEST_CASE, so a process started during a case carries that case's name.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

class CaseTag : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& info) override {
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    ::setenv("VELMO_TEST_CASE", name.c_str(), 1);
  }
};

const bool tagged = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new CaseTag);
  return ::setenv("VELMO_TEST_RUN", VELMO_TEST_RUN_FOLDER, 1) == 0;
}();

}  // namespace
