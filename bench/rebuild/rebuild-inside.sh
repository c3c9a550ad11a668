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

ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16} ./encoderd >"$logs/unit.log" 2>&1 &
unit=$!
unit_wait_web $unit "$web/index.html" 120 || { echo "REBUILD BENCH FAILED: nothing measured (see $logs/unit.log)"; exit 1; }

rss() { awk '/^VmRSS/ {print $2}' /proc/$unit/status 2>/dev/null; }
threads() { ls /proc/$unit/task 2>/dev/null | wc -l; }
fds() { ls /proc/$unit/fd 2>/dev/null | wc -l; }
restarts() { grep -c '^Restart Group 0' "$logs/unit.log"; }
# The unit's resident memory in anonymous pages and in file pages (code and data of
# its libraries as they are first used), from its status.
rss_split() { awk '/^Rss(Anon|File|Shmem):/ {printf "%s%s%d kB", sep, $1, $2; sep=" "}' /proc/$unit/status 2>/dev/null; }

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
echo "start: rss_kb=$start_rss threads=$(threads) fds=$(fds)"
status=0
failed_rebuilds=0
for i in $(seq 1 "$rebuilds"); do
  rebuild "$i" || { status=1; failed_rebuilds=$((failed_rebuilds + 1)); }
  [ "$i" -eq 10 ] && rss10=$(rss)
  [ $((i % 10)) -eq 0 ] && echo "after rebuild $i: rss_kb=$(rss) threads=$(threads) fds=$(fds)"
done
rss_n=$(rss)
[ $((rebuilds % 10)) -eq 0 ] || echo "after rebuild $rebuilds: rss_kb=$rss_n threads=$(threads) fds=$(fds)"
if [ -n "$rss10" ] && [ "$rebuilds" -gt 10 ]; then
  echo "growth per rebuild (10th to ${rebuilds}th): $(((rss_n - rss10) / (rebuilds - 10))) kB"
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
storm() {
  local n=$1 base_rss base_threads base_fds
  sleep 2
  base_rss=$(rss) base_threads=$(threads) base_fds=$(fds)
  echo "before storm $n: rss_kb=$base_rss threads=$base_threads fds=$base_fds $(rss_split)"
  # 100 set_output calls in a row, each with the reply it must get: the changes
  # rebuild group 0 (H.265 is not encoded on this board, so its setter refuses it),
  # and values that are no values are refused.
  action_table=$logs/storm-$n-actions.table
  rm -f "$action_table"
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
  echo "storm $n: 100 set_output calls:"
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
    wait "${clients[@]}"
  done
  echo "storm $n: 2000 clients came and went"
  # Back to the level: the threads and descriptors of the storm end, and the memory
  # comes back within 5% of the level before it (each waited for 60 s at most).
  wait_until 60 eval '[ "$(threads)" -le "$base_threads" ] && [ "$(fds)" -le $((base_fds + 12)) ]' ||
    { echo "storm $n: threads or descriptors did not come back: threads=$(threads) fds=$(fds)"; status=1; }
  local limit=$((base_rss + base_rss / 20)) after
  wait_until 60 eval '[ "$(rss)" -le $limit ]'
  after=$(rss)
  echo "after storm $n: rss_kb=$after ($(awk -v a="$after" -v b="$base_rss" 'BEGIN { printf "%+.1f%%", 100 * (a - b) / b }')," \
    "limit +5%) threads=$(threads) fds=$(fds) $(rss_split)"
  if [ "$after" -gt $limit ]; then
    # A longer settle tells memory that comes back late from memory that stays.
    sleep 60
    after=$(rss)
    echo "storm $n: memory did not come back within 60 s; 60 s later rss_kb=$after" \
      "($(awk -v a="$after" -v b="$base_rss" 'BEGIN { printf "%+.1f%%", 100 * (a - b) / b }')) $(rss_split)"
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
