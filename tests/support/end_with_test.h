// For a helper process a test starts (a display, a session bus, the program under test):
// called in the child between fork() and exec(), it has the kernel send SIGTERM to the
// child when the test process ends, however it ends (a normal exit, a failed assertion,
// an abort, ctest's kill at the timeout). Only async-signal-safe calls, as a forked
// child of a threaded process needs. The signal comes when the thread that forked ends,
// so helpers are started from the test's main thread.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace velmo::test_support {

inline void end_with_test(pid_t test_process) {
  (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The test may have ended before the call: then nobody would send the signal.
  if (getppid() != test_process) _exit(1);
}

}  // namespace velmo::test_support
