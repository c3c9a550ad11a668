#!/usr/bin/env bash
# The rebuild bench's body, started inside sandbox/run by bench/rebuild/rebuild.sh.
#
#   rebuild-inside.sh BUILD_DIR REBUILDS LOG_DIR
#
# Every wait has a limit on the clock (a rebuild at most 2 minutes, the storm's
# come-back 2 minutes per storm), and the viewers still running 40 s after their stop
# are ended with their process groups, so that rebuild.sh can bound the whole run.
set -u
build=$1
rebuilds=$2
logs=$3
lib=$(cd "$(dirname "${BASH_SOURCE[0]}")/../lib" && pwd -P)
. "$lib/build-dir.sh"
. "$lib/actions.sh"
. "$lib/readers.sh"
bench_build_visible "$build"
mkdir -p "$logs"
rm -f "$logs"/*.log
cd "$build" || exit 2

auth=(--digest -u admin:tulip)
web=http://127.0.0.1
export ENCODERD_SIM_INPUTS="320x180@25,160x90@5,off,off"
settings="g0_vi_cap_width:320"$'\n'"g0_vi_cap_height:180"$'\n'"g0_vi_cap_framerate:25"$'\n'
settings+="g0_s0_venc_bitrate:300"$'\n'"g0_s1_venc_codec:1002"$'\n'"g0_s1_http_mjpg_enable:1"$'\n'
for g in 1 2 3; do
  settings+="g${g}_vi_cap_width:160"$'\n'"g${g}_vi_cap_height:90"$'\n'
done
printf '%s' "$settings" >/nodu/nodu.ini

# The allocator's own figures of the unit's heap (bench/rebuild/heap_probe.cpp, loaded
# with LD_PRELOAD): memory in use apart from free memory the allocator keeps. A build
# with a sanitizer has an allocator of its own, which the probe cannot read: there the
# storms are judged on the resident size.
probe=/tmp/heap_probe
probe_lib=$build/bench/rebuild/libheap_probe.so
if grep -aq '__asan_init\|__tsan_init' encoderd; then
  probe_lib=""
  echo "heap in use: not measured (a sanitizer build: its allocator is not glibc's); the storms are judged on the RSS"
fi
rm -f "$probe" "$probe.reply"
if [ -n "$probe_lib" ]; then
  HEAP_PROBE=$probe LD_PRELOAD=$probe_lib ./encoderd >"$logs/unit.log" 2>&1 &
else
  ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16} ./encoderd >"$logs/unit.log" 2>&1 &
fi
unit=$!
unit_wait_web $unit "$web/index.html" 120 || { echo "REBUILD BENCH FAILED: nothing measured (see $logs/unit.log)"; exit 1; }

rss() { awk '/^VmRSS/ {print $2}' /proc/$unit/status 2>/dev/null; }
threads() { ls /proc/$unit/task 2>/dev/null | wc -l; }
fds() { ls /proc/$unit/fd 2>/dev/null | wc -l; }
restarts() { grep -c '^Restart Group 0' "$logs/unit.log"; }
# The unit's resident memory in anonymous pages and in file pages (code and data of
# its libraries as they are first used), from its status.
rss_split() { awk '/^Rss(Anon|File|Shmem):/ {printf "%s%s%d kB", sep, $1, $2; sep=" "}' /proc/$unit/status 2>/dev/null; }
# heap_ask stats|trim: the probe's answer ("seq=N in_use_kb=A free_kb=F arena_kb=S
# mmap_kb=M"; trim: after giving the free memory back), or nothing when it gave none
# within 10 s (the FIFO waits for its reader at most that long too).
heap_ask() {
  [ -n "$probe_lib" ] || return 1
  # Each request its own number (the clock in microseconds: callers run in subshells).
  local seq=${EPOCHREALTIME/[.,]/}
  timeout 10 bash -c 'echo "$1 $2" >"$3"' _ "$1" "$seq" "$probe" 2>/dev/null || return 1
  wait_until 10 eval 'grep -q "^seq=$seq " "$probe.reply" 2>/dev/null' || return 1
  cat "$probe.reply"
}
# heap_field LINE NAME: one figure of a probe's answer.
heap_field() { sed -n "s/.* $2=\([0-9]*\).*/\1/p" <<<"$1"; }
# The heap in use in kB, or nothing when the probe did not answer.
heap_in_use() { local a; a=$(heap_ask stats) && heap_field "$a" in_use_kb; }
# "heap: in use A kB, kept free F kB (arenas S kB, mmapped M kB)" for a printed line.
heap_text() {
  local a
  [ -n "$probe_lib" ] || return 0
  a=$(heap_ask "${1:-stats}") || { echo "heap: the probe did not answer"; return 0; }
  echo "heap: in use $(heap_field "$a" in_use_kb) kB, kept free $(heap_field "$a" free_kb) kB" \
    "(arenas $(heap_field "$a" arena_kb) kB, mmapped $(heap_field "$a" mmap_kb) kB)"
}

if [ -n "$probe_lib" ] && [ -z "$(heap_in_use)" ]; then
  echo "REBUILD BENCH FAILED: nothing measured: the heap probe in the unit did not answer within 10 s (see $logs/unit.log)"
  kill -KILL $unit
  exit 1
fi

# Viewers that stay on (reconnecting when a rebuild ends their stream).
stop=/tmp/rebuild_stop
rm -f "$stop"
viewer() {
  while [ ! -e "$stop" ]; do
    curl -s -N -o /dev/null -m 30 "$web/$1" 2>/dev/null
    sleep 0.2
  done
}
for path in 0.ts 0.flv 0.ts 1.mjpg; do
  reader_start viewer "$path"
done
sleep 3 # let the viewers attach before the first rebuild

# Each kind of change comes every third rebuild (GOP and size on stream 0, the codec
# of stream 1 between H.264 and MJPEG), and each differs from the one before
# it, so that every request rebuilds the group.
codecs=(96 1002)
sizes=("256x144" "288x160" "320x176")
rss10=""
rebuild() {
  local i=$1 k=$(($1 / 3)) before
  before=$(restarts)
  case $((i % 3)) in
    0) api_expect rebuild_gop succeed "/set_output?input=0&output=0&venc_gop=$((25 + (k % 2) * 25))" ;;
    1) local wh=${sizes[k % 3]}
       api_expect rebuild_size succeed \
         "/set_output?input=0&output=0&venc_width_height_same_as_input=0&venc_width=${wh%x*}&venc_height=${wh#*x}" ;;
    2) api_expect rebuild_codec_h264_mjpeg succeed "/set_output?input=0&output=1&venc_codec=${codecs[k % 2]}" ;;
  esac >>"$logs/rebuild-actions.log" || { echo "rebuild $i: FAILED: refused (see $logs/rebuild-actions.log)"; return 1; }
  # Done when the group has restarted and a viewer gets the stream again: a rebuild
  # without either failed (it is counted in the table as restarted/stream_back none).
  if ! wait_until 60 eval '[ "$(restarts)" -gt "$before" ]'; then
    note_action restarted done none
    echo "rebuild $i: FAILED: group 0 did not restart within 60 s"
    return 1
  fi
  note_action restarted done done
  if ! wait_until 30 eval '[ "$(served_bytes "$web/0.ts" 2)" -gt 0 ]'; then
    note_action stream_back done none
    echo "rebuild $i: FAILED: no stream within 30 s of the restart"
    return 1
  fi
  note_action stream_back done done
}

action_table=$logs/rebuild-actions.table
rm -f "$action_table"
start_rss=$(rss)
echo "start: rss_kb=$start_rss threads=$(threads) fds=$(fds) $(heap_text)"
status=0
failed_rebuilds=0
heap10="" heap_n=""
for i in $(seq 1 "$rebuilds"); do
  rebuild "$i" || { status=1; failed_rebuilds=$((failed_rebuilds + 1)); }
  [ "$i" -eq 10 ] && rss10=$(rss) heap10=$(heap_in_use)
  [ "$i" -eq "$rebuilds" ] && rss_n=$(rss) heap_n=$(heap_in_use)
  [ $((i % 10)) -eq 0 ] || [ "$i" -eq "$rebuilds" ] &&
    echo "after rebuild $i: rss_kb=$(rss) threads=$(threads) fds=$(fds) heap_in_use_kb=$(heap_in_use)"
done
if [ -n "$rss10" ] && [ "$rebuilds" -gt 10 ]; then
  echo "growth per rebuild (10th to ${rebuilds}th): RSS $(((rss_n - rss10) / (rebuilds - 10))) kB" \
    "$([ -n "$heap10" ] && [ -n "$heap_n" ] && echo ", heap in use $(((heap_n - heap10) / (rebuilds - 10))) kB")"
else
  echo "growth per rebuild: needs more than 10 rebuilds"
fi
echo "rebuilds: $rebuilds, $failed_rebuilds failed"
print_action_table || status=1

touch "$stop"
readers_stop 40
rm -f "$stop"

# The storm, twice. The level to come back to: settled, no viewers. The first storm
# is the first time the unit meets thousands of clients and H.265 refusals after its
# rebuilds; the second shows whether what the first left stays or grows again.
# The bound: the heap in use (the allocator's own count) within 5% of its level before
# the storm, with the RSS and the free memory the allocator keeps printed beside it;
# then the bench has the allocator give its free memory back (malloc_trim) and prints
# the RSS after that, which tells kept pages from memory in use. Without the probe (a
# sanitizer build) the RSS itself must come back within 5%.
pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", 100 * (a - b) / b }'; }
# The settings the storm changes, set to the same values before it and after its calls,
# so that the heap is compared in one configuration: stream 1's codec alone moves the
# heap in use by megabytes (2026-12-17: +1.4% over a storm that began and ended with
# MJPEG, +5.5% over one that began with H.264 and ended with MJPEG).
storm_state() {
  api_expect state_codec succeed "/set_output?input=0&output=1&venc_codec=1002"
  api_expect state_gop succeed "/set_output?input=0&output=0&venc_gop=25"
  api_expect state_bitrate succeed "/set_output?input=0&output=0&venc_bitrate=300"
  wait_until 60 eval '[ "$(served_bytes "$web/0.ts" 2)" -gt 0 ]' || echo "storm: no stream within 60 s of setting the storm's state"
}
storm() {
  local n=$1 base_rss base_threads base_fds base_heap=""
  action_table=$logs/storm-$n-actions.table
  rm -f "$action_table"
  storm_state >"$logs/storm-$n-state.log"
  sleep 2
  base_rss=$(rss) base_threads=$(threads) base_fds=$(fds)
  [ -n "$probe_lib" ] && base_heap=$(heap_in_use)
  echo "before storm $n: rss_kb=$base_rss threads=$base_threads fds=$base_fds $(rss_split) $(heap_text)"
  # 100 set_output calls in a row, each with the reply it must get: the changes
  # rebuild group 0 (H.265 is not encoded on this board, so its setter refuses it),
  # and values that are no values are refused.
  for i in $(seq 1 100); do
    case $((i % 6)) in
      0) api_expect bitrate succeed "/set_output?input=0&output=0&venc_bitrate=$((RANDOM % 800 + 64))" ;;
      1) api_expect codec_h264_mjpeg succeed "/set_output?input=0&output=1&venc_codec=$(((i / 6) % 2 ? 96 : 1002))" ;;
      2) api_expect gop succeed "/set_output?input=0&output=0&venc_gop=$((RANDOM % 50 + 10))" ;;
      3) api_expect codec_h265 refused "/set_output?input=0&output=0&venc_codec=265" ;;
      4) api_expect codec_unknown refused "/set_output?input=0&output=0&venc_codec=12345" ;;
      5) api_expect size_not_numbers refused "/set_output?input=0&output=0&venc_width=abc&venc_height=-1" ;;
    esac
  done >"$logs/storm-$n-actions.log"
  storm_state >>"$logs/storm-$n-state.log"
  echo "storm $n: 100 set_output calls, and the storm's state set before and after them:"
  print_action_table || status=1
  # Clients in thousands: short connections, half of them dropped before their reply.
  # (Only the clients are waited for: a bare wait would wait for the unit too.)
  local round c clients
  for round in $(seq 1 20); do
    clients=()
    for c in $(seq 1 100); do
      if [ $((c % 2)) = 0 ]; then
        curl -s -o /dev/null -m 2 "$web/0.ts" &
      else
        timeout -k 1 0.3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/80 && printf "GET /get_sys HTTP/1.1\r\n" >&3 && sleep 1' 2>/dev/null &
      fi
      clients+=($!)
    done
    wait "${clients[@]}" 2>/dev/null
  done
  echo "storm $n: 2000 clients came and went"
  # Back to the level: the threads and descriptors of the storm end, and the memory
  # comes back within 5% of the level before it (each waited for 60 s at most).
  wait_until 60 eval '[ "$(threads)" -le "$base_threads" ] && [ "$(fds)" -le $((base_fds + 12)) ]' ||
    { echo "storm $n: threads or descriptors did not come back: threads=$(threads) fds=$(fds)"; status=1; }
  local after after_heap
  if [ -n "$base_heap" ]; then
    local limit=$((base_heap + base_heap / 20))
    wait_until 60 eval 'h=$(heap_in_use) && [ "$h" -le $limit ]'
    after_heap=$(heap_in_use) after=$(rss)
    echo "after storm $n: heap in use ${after_heap:-unknown} kB ($([ -n "$after_heap" ] && pct "$after_heap" "$base_heap")," \
      "limit +5%); beside it rss_kb=$after ($(pct "$after" "$base_rss")) $(rss_split) $(heap_text); threads=$(threads) fds=$(fds)"
    # What of the RSS the allocator kept free: given back, the rest is in use.
    echo "storm $n: allocator's free memory given back (malloc_trim): $(heap_text trim);" \
      "rss_kb=$(rss) ($(pct "$(rss)" "$base_rss") against before the storm) $(rss_split)"
    if [ -z "$after_heap" ]; then
      echo "storm $n: FAILED: nothing measured: the heap probe did not answer"
      status=1
    elif [ "$after_heap" -gt $limit ]; then
      # A longer settle tells memory that comes back late from memory that stays.
      sleep 60
      after_heap=$(heap_in_use)
      echo "storm $n: heap in use did not come back within 60 s; 60 s later ${after_heap:-unknown} kB" \
        "($([ -n "$after_heap" ] && pct "$after_heap" "$base_heap")), rss_kb=$(rss) $(rss_split)"
      [ -n "$after_heap" ] && [ "$after_heap" -le $limit ] || { echo "storm $n: FAILED: heap in use above the limit"; status=1; }
    fi
    return
  fi
  local limit=$((base_rss + base_rss / 20))
  wait_until 60 eval '[ "$(rss)" -le $limit ]'
  after=$(rss)
  echo "after storm $n: rss_kb=$after ($(pct "$after" "$base_rss"), limit +5%) threads=$(threads) fds=$(fds) $(rss_split)"
  if [ "$after" -gt $limit ]; then
    # A longer settle tells memory that comes back late from memory that stays.
    sleep 60
    after=$(rss)
    echo "storm $n: memory did not come back within 60 s; 60 s later rss_kb=$after ($(pct "$after" "$base_rss")) $(rss_split)"
    [ "$after" -le $limit ] || { echo "storm $n: FAILED: memory above the limit"; status=1; }
  fi
}
storm 1
storm 2

kill -0 $unit 2>/dev/null || { echo "UNIT DIED"; status=1; }
kill -TERM $unit 2>/dev/null
wait_until 10 eval '! kill -0 $unit 2>/dev/null' || { echo "UNIT DID NOT STOP ON SIGTERM"; kill -KILL $unit; status=1; }
wait $unit
echo "unit exit status $?"
grep -q 'ERROR: AddressSanitizer\|runtime error:\|ERROR: LeakSanitizer' "$logs/unit.log" &&
  { echo "SANITIZER REPORTS in $logs/unit.log"; status=1; }
rm -f /tmp/rebuild_stop
[ $status = 0 ] || echo "REBUILD BENCH FAILED (the reasons are above)"
exit $status
