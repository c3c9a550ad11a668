#!/usr/bin/env bash
# Installs what is missing, builds the unit and its tests (with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test; tests that touch the unit's world run
# inside sandbox/run. Then the same for the unit's own 32-bit ARM CPU: scripts/test-armhf
# cross-builds into build-armhf/ and runs the tests it can under qemu-user; --no-armhf
# (first argument) leaves that step out. Needs root. Other arguments go to ctest (e.g.
# -R sandbox), in both steps. The last line printed is ctest's summary (the armhf
# step's, after the PC one's); the exit status is 0 when both passed. The armhf tree is
# built while the PC tests run, at the lowest CPU priority (SCHED_IDLE), so that it
# takes only the time the PC tests leave idle; once the PC tests are over, what is left
# of the build goes on at the normal priority, and then its tests run. They do not run
# beside the PC tests: a test's time-out counts wall-clock time, and a test at idle
# priority can wait for minutes behind busy PC tests. The logs are
# build-test/armhf-build.log, printed only when the build fails, and
# build-test/armhf-tests.log, printed after the PC tests' summary.
set -euo pipefail
cd "$(dirname "$0")"
armhf=1
if [ "${1:-}" = --no-armhf ]; then
  armhf=0
  shift
fi
./scripts/install-deps --build
# The tests' peers (Chromium, nginx, Node.js, ...) and the browser players install
# while the tree builds, so that their downloads do not come before it (unpacking them
# still takes processor time from the build). Their output follows the build's. On
# the way out (a failed build, an interrupt) the script waits for the install rather
# than leave apt half-way (an interrupt reaches it as it reaches the script).
peers_log=`mktemp`
{ ./scripts/install-deps && ./scripts/install-players; } >"$peers_log" 2>&1 </dev/null &
peers_pid=$!
trap 'wait "$peers_pid" 2>/dev/null; rm -f "$peers_log"' EXIT
build=${ENCODERD_TEST_BUILD:-build-test}
jobs=$(nproc)
# Configured once: afterwards the build itself re-runs CMake when a CMake file changed.
# Configuring again each time would make ctest list every test program anew, so that
# `./test.sh -R name` reaches its test at once when nothing changed.
configured() {
  [ -f "$build/build.ninja" ] &&
    grep -qx 'CMAKE_BUILD_TYPE:STRING=Debug' "$build/CMakeCache.txt" &&
    grep -qx 'ENCODERD_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" &&
    grep -qx 'ENCODERD_TESTS:BOOL=ON' "$build/CMakeCache.txt"
}
configured || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENCODERD_SANITIZE=ON -DENCODERD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
set +e
wait "$peers_pid"
peers_status=$?
set -e
cat "$peers_log"
[ "$peers_status" -eq 0 ] || exit "$peers_status"

# ctest starts the tests that took longest first, from the times of its earlier runs:
# a fresh build takes them from a recorded run, so that two processors do not end the
# run on one long test while the other waits.
costs=$build/Testing/Temporary/CTestCostData.txt
if [ ! -f "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/support/ctest-cost-data.txt "$costs"
fi

# Each test takes one of the machine's processors (cmake/testing.cmake), except those
# that mostly wait on their peers' timers (label waits), which run beside them: ctest
# runs up to twice as many tests as there are processors, of which at most one per
# processor takes one.
spec=$build/Testing/processors.json
printf '{"version": {"major": 1, "minor": 0}, "local": [{"processors": [{"id": "all", "slots": %d}]}]}\n' \
  "$jobs" >"$spec"
tests_at_once=$((2 * jobs))

log=$(mktemp)
armhf_pid=
# Leaving early (an interrupt, say) stops the armhf build running beside the tests:
# it runs in a session of its own, which the terminal's interrupt does not reach.
trap 'rm -f "$log" "$peers_log"; [ -z "$armhf_pid" ] || kill -- -"$armhf_pid" 2>/dev/null || true' EXIT
# No $( ) or <( ) below, at which bash 5.2 can lose a signal (why:
# tests/scripts/check_signal_traps.py): backquotes take their place.
trap 'exit 130' INT TERM
# The armhf build (and the first install of its packages) runs beside the PC tests.
# SCHED_IDLE gives it a core only when no PC test wants one, and idle I/O keeps its
# disk traffic behind the tests'.
armhf_log=$build/armhf-build.log
armhf_tests_log=$build/armhf-tests.log
if [ $armhf -eq 1 ]; then
  setsid chrt --idle 0 ionice -c 3 ./scripts/test-armhf --build-only >"$armhf_log" 2>&1 </dev/null &
  armhf_pid=$!
fi
set +e
(cd "$build" && ctest --output-on-failure --timeout 600 -j "$tests_at_once" --resource-spec-file Testing/processors.json "$@") 2>&1 |
  tee "$log"
status=${PIPESTATUS[0]}
set -e
# A failed test's own output can be long and sits among the other tests' lines:
# repeat the end of each failed test's output here, so that a shortened log still
# shows why it failed.
awk '
  /^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: .*\*\*\*(Failed|Exception|Timeout)/ { name = $0; n = 0; keep = 1; next }
  keep && (/^ *Start +[0-9]+: / || /^ *[0-9]+\/[0-9]+ Test +#/ || /^[0-9]+% tests passed/) {
    keep = 0; print "==== " name; shown = 0
    for (i = 0; i < n && shown < 60; i++)
      if (buf[i] ~ /Failure$|runtime error|ERROR|Sanitizer|Timeout|Exception/)
        for (j = i; j < n && j < i + 8 && shown < 60; j++) { print buf[j]; shown++ }
    s = (n > 10 ? n - 10 : 0); for (i = s; i < n; i++) print buf[i] }
  keep { buf[n++] = $0 }
' "$log" || true
# The slowest tests of this run, to keep an eye on the suite's time.
echo "Slowest tests:"
sed -nE 's/^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec$/\3 \2/p' "$log" |
  sort -rn | head -n 15 | awk '{ printf "  %8.1f s  %s\n", $1, $2 }' || true
# ctest prints its timings and the list of failures after the summary: repeat the
# summary so that it is the last line.
summary=`grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true`
[ -z "$summary" ] || echo "$summary"
[ $armhf -eq 1 ] || exit "$status"

echo "==== 32-bit ARM (armhf) build in build-armhf/, tests under qemu-user"
# The PC tests are over: what is left of the armhf build goes back to the normal
# priority, so that other work on a busy machine does not hold it back. Its compilers
# that are running keep their class; the new ones that ninja starts take the normal one.
for p in `pgrep -g "$armhf_pid" 2>/dev/null || true`; do
  chrt --other -p 0 "$p" 2>/dev/null && ionice -c 2 -n 4 -p "$p" 2>/dev/null || true
done
set +e
wait "$armhf_pid"
armhf_status=$?
armhf_pid=
[ "$armhf_status" -ne 0 ] || ./scripts/test-armhf --test-only "$@" >"$armhf_tests_log" 2>&1 </dev/null
armhf_tests_status=$?
set -e
armhf_summary=
if [ "$armhf_status" -ne 0 ]; then
  # The build's progress lines left out: what is left is the failed commands and
  # their messages.
  echo "The armhf build failed (whole log: $armhf_log):"
  grep -vE '^\[[0-9]+/[0-9]+\] ' "$armhf_log" || true
  armhf_tests_status=$armhf_status
else
  cat "$armhf_tests_log"
  armhf_summary=`grep -E '^[0-9]+% tests passed' "$armhf_tests_log" | tail -n 1 || true`
fi
echo "PC (build-test): ${summary:-no summary}"
echo "armhf (build-armhf):"
echo "${armhf_summary:-no summary: the armhf build or its test run failed}"
[ "$status" -eq 0 ] && exit "$armhf_tests_status"
exit "$status"
