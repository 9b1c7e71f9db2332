#!/bin/sh
# Runs after every suite of a build: fails when a process they started (a display, a
# session bus, a keyring, a provider, the program under test or one of its engine
# helpers) is still running. The suites' processes carry VELMO_TEST_RUN=<build folder>
# in their environment, which every child inherits, so processes of other builds and of
# the user are left out. A helper may take a moment to end after its test; past that,
# the ones left are listed, then ended, so a failed run leaves nothing behind either.
# Each is listed with the test case that started it (VELMO_TEST_CASE, which every case
# sets as it starts). Usage: no_processes_left.sh <build folder>
set -u
tag="VELMO_TEST_RUN=$1"

left() {
  grep -lzxF "$tag" /proc/[0-9]*/environ 2>/dev/null | sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p'
}

tries=0
pids=$(left)
while [ -n "$pids" ] && [ $tries -lt 20 ]; do
  sleep 0.5
  tries=$((tries + 1))
  pids=$(left)
done
[ -z "$pids" ] && exit 0

# The case that started a process, from its environment ("?" when it carries none).
started_by() {
  tr '\0' '\n' < "/proc/$1/environ" 2>/dev/null | sed -n 's/^VELMO_TEST_CASE=//p' | head -n 1
}

echo "processes started by the suites are still running:"
for pid in $pids; do
  line=$(ps -o pid=,ppid=,etime=,args= -p "$pid" 2>/dev/null) || continue
  case_name=$(started_by "$pid")
  echo "$line  (left by ${case_name:-?})"
done
for pid in $pids; do kill -TERM "$pid" 2>/dev/null; done
sleep 2
for pid in $pids; do kill -KILL "$pid" 2>/dev/null; done
exit 1
