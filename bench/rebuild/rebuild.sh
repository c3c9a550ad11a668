#!/usr/bin/env bash
# Memory over group rebuilds (a whole-program bench, not part of ./test.sh): starts the
# built encoderd in a fresh sandbox with viewers on group 0's live streams, rebuilds
# group 0 REBUILDS times (GOP, picture size and codec changes in turn, each waited for
# until the group has restarted), and prints the unit's RSS and heap in use after the
# 10th and the last rebuild and the growth per rebuild between them. Then a storm: 100
# set_output calls in a row (some refused; stream 1's codec, stream 0's GOP and bitrate
# set to fixed values before and after them, so that one configuration is compared)
# and thousands of clients coming and going;
# the unit's threads and descriptors must come back to their level after it, and its
# heap in use within 5% (the RSS printed beside it, before and after the allocator
# gives its free memory back). The heap figures are glibc's own, read through
# bench/rebuild/heap_probe.cpp (built with ENCODERD_BENCH=ON, loaded with LD_PRELOAD);
# on a sanitizer build, which has an allocator of its own, the RSS must come back
# within 5% instead.
#
#   bench/rebuild/rebuild.sh [REBUILDS] [BUILD_DIR]     (defaults: 100, build)
# Use a build without sanitizers (e.g. a Release build in build-rel) for figures that
# mean something; logs go to BUILD_DIR/rebuild-logs/.
# It ends by itself within 150 s per rebuild plus 45 minutes (for the unit's start, the
# storms and the stop; every wait inside is bounded on the clock); past that bound the
# sandbox is ended and the bench fails, saying so.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
project=$(cd "$here/../.." && pwd -P)
rebuilds=${1-100}
# The build folder is shown inside the sandbox at its own path, or the bench stops
# here with the reason.
. "$here/../lib/build-dir.sh"
bench_at_most 2 "$@"
bench_count REBUILDS "$rebuilds"
rebuilds=$((10#$rebuilds))
bench_build_dir "${2:-$project/build}"
[ -f "$build/bench/rebuild/libheap_probe.so" ] || grep -aq '__asan_init\|__tsan_init' "$build/encoderd" ||
  { echo "build heap_probe (ENCODERD_BENCH=ON) in $build first: the bench reads the unit's heap through it" >&2; exit 2; }
"$project/sandbox/lib/unit-files" "$build" || exit 2
bench_bounded $((rebuilds * 150 + 45 * 60)) "$project/sandbox/run" "$here/rebuild-inside.sh" "$build" "$rebuilds" "$build/rebuild-logs"
