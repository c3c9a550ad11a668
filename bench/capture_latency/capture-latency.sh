#!/usr/bin/env bash
# Capture to client and start-up of the unit beside an ffmpeg command line with the same
# encoder options serving MPEG-TS over HTTP (not part of ./test.sh; asserts nothing):
#
#   bench/capture_latency/capture-latency.sh [ROUNDS] [SECONDS] [BUILD_DIR]   (3, 20, build)
#
# In a fresh sandbox, with one simulated input (group 0, 1280x720 at 30 frames/s,
# stream 0 H.264 high profile at 2 Mbit/s, GOP 30, AAC-LC 128 kbit/s; groups 1-3
# without signal and every output of the other streams off, so that they do not
# encode; the four groups' AAC-LC encodes running as they always do), it runs ROUNDS
# interleaved rounds of:
#   - start-up: encoderd from its start to the first decoded picture of an ffmpeg
#     client on /0.ts, that client alone (started with the unit and retrying until it
#     connects), and the ffmpeg command line from its start to the first decoded
#     picture at the same client, also alone; in a second start of encoderd, the web
#     port answering, the first byte of /0.ts and the first picture of a client on /0.flv;
#     a line per round and, at the end, the medians over the rounds give the web port
#     and both first pictures side by side;
#   - capture to client: capture_latency_bench in unit mode (the unit in its process) and
#     in ffmpeg mode (the command line's pictures stamped with the wall clock when its
#     filter took them, passed through off the frame-rate grid), the command line
#     running the same H.264 encode and as many AAC-LC encodes as the unit ran, once
#     with audio in its MPEG-TS and once with the video alone; SECONDS each;
#   - what each side ran, counted in the measured processes over their measured span:
#     the unit's video encodes by the pictures they handed on and its busy "aacenc"
#     threads, the command line's encodes by its stream mappings; "like with like" or
#     the difference.
# An HTTP error answer is no first byte; a capture round with more than a tenth of
# its pictures refused (capture stamp after the receive) is a failed round, and the
# stamps tell why (reordering, a frame-rate grid, a clock apart).
# A round that measured nothing (no picture, a server that did not start) prints why
# and no figure; the summary gives each figure's median over the rounds and counts
# the failed ones, and the status is 1 when any failed. A unit that does not start
# stops the bench at once; a bad argument stops it before anything starts (status 2).
# Every wait of a round has a limit (120 s for the start, 10 s without data for a
# client), so a unit that hangs fails its rounds; the whole run ends within
# ROUNDS x (1000 + 3 x SECONDS) + 120 s, past which the sandbox and all in it are
# ended and the bench fails, saying so.
# Use a build without sanitizers (e.g. Release) for figures that mean something.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
project=$(cd "$here/../.." && pwd -P)
rounds=${1-3}
seconds=${2-20}
# The build folder is shown inside the sandbox at its own path, or the bench stops
# here with the reason.
. "$here/../lib/build-dir.sh"
bench_at_most 3 "$@"
bench_count ROUNDS "$rounds"
bench_count SECONDS "$seconds"
rounds=$((10#$rounds)) seconds=$((10#$seconds))
bench_build_dir "${3:-$project/build}"
[ -x "$build/encoderd" ] && [ -x "$build/bench/capture_latency/capture_latency_bench" ] ||
  { echo "build encoderd and capture_latency_bench (ENCODERD_BENCH=ON) in $build first" >&2; exit 2; }
"$project/sandbox/lib/unit-files" "$build" || exit 2
bench_bounded $((rounds * (1000 + 3 * seconds) + 120)) \
  "$project/sandbox/run" "$here/capture-latency-inside.sh" "$build" "$rounds" "$seconds"
