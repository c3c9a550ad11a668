#!/usr/bin/env bash
# Soak run of the whole unit under load (not part of ./test.sh): starts the built
# encoderd in a fresh sandbox with small simulated inputs, keeps HTTP clients on its live
# streams while settings, input formats and kick_all change under them, and checks that
# the unit survives, answers, brings every stream back and does not leak.
#
#   bench/soak/soak.sh [SECONDS] [BUILD_DIR]     (defaults: 180, build)
# Shows the unit's RSS, threads and descriptors every 5 minutes as it goes and, at the
# end, per 5 minutes with the growth after a 10-minute warm-up (soak-summary.sh). Use a
# build without sanitizers (e.g. a Release build) for memory figures that mean something.
# Logs (unit output, clients, RSS/thread/fd samples) go to BUILD_DIR/soak-logs/.
# It ends by itself at most 10 minutes after SECONDS (the unit's start, the stop of
# its clients and the final checks each wait a bounded time on the clock); past that
# bound the sandbox is ended and the bench fails, saying so.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
project=$(cd "$here/../.." && pwd -P)
seconds=${1-180}
soak_bound=600
# The build folder is shown inside the sandbox at its own path, or the bench stops
# here with the reason.
. "$here/../lib/build-dir.sh"
bench_at_most 2 "$@"
bench_count SECONDS "$seconds"
seconds=$((10#$seconds))
bench_build_dir "${2:-$project/build}"
"$project/sandbox/lib/unit-files" "$build" || exit 2
bench_bounded $((seconds + soak_bound)) "$project/sandbox/run" "$here/soak-inside.sh" "$build" "$seconds" "$build/soak-logs"
