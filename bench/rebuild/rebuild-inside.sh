#!/usr/bin/env bash
# The rebuild bench's body, started inside sandbox/run by bench/rebuild/rebuild.sh.
#
#   rebuild-inside.sh BUILD_DIR REBUILDS LOG_DIR
set -u
build=$1
rebuilds=$2
logs=$3
lib=$(cd "$(dirname "${BASH_SOURCE[0]}")/../lib" && pwd -P)
. "$lib/build-dir.sh"
. "$lib/actions.sh"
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
for _ in $(seq 1 600); do
  curl -s -o /dev/null -m 1 "$web/index.html" && break
  sleep 0.1
done

rss() { awk '/^VmRSS/ {print $2}' /proc/$unit/status 2>/dev/null; }
threads() { ls /proc/$unit/task 2>/dev/null | wc -l; }
fds() { ls /proc/$unit/fd 2>/dev/null | wc -l; }
restarts() { grep -c '^Restart Group 0' "$logs/unit.log"; }
# Waits (up to LIMIT tenths of a second) until the command succeeds.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq 1 "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Viewers that stay on (reconnecting when a rebuild ends their stream).
stop=/tmp/rebuild_stop
rm -f "$stop"
viewer() {
  while [ ! -e "$stop" ]; do
    curl -s -N -o /dev/null -m 30 "$web/$1" 2>/dev/null
    sleep 0.2
  done
}
viewers=()
for path in 0.ts 0.flv 0.ts 1.mjpg; do
  viewer "$path" &
  viewers+=($!)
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
  esac >>"$logs/rebuild-actions.log" || { echo "rebuild $i: refused (see $logs/rebuild-actions.log)"; return 1; }
  # Done when the group has restarted and a viewer gets the stream again.
  wait_for 600 eval '[ "$(restarts)" -gt "$before" ]' || { echo "rebuild $i: group 0 did not restart"; return 1; }
  wait_for 30 eval '[ "$(curl -s -N -o /dev/null -m 2 -w "%{size_download}" "$web/0.ts")" -gt 0 ]' ||
    echo "rebuild $i: no stream after the restart"
}

action_table=$logs/rebuild-actions.table
rm -f "$action_table"
start_rss=$(rss)
echo "start: rss_kb=$start_rss threads=$(threads) fds=$(fds)"
status=0
for i in $(seq 1 "$rebuilds"); do
  rebuild "$i" || status=1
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
echo "rebuilds:"
print_action_table || status=1

touch "$stop"
wait "${viewers[@]}" 2>/dev/null
rm -f "$stop"

# The storm. The level to come back to: settled, no viewers.
settle() { wait_for 300 eval '[ "$(threads)" -le "$1" ]'; }
sleep 2
base_rss=$(rss) base_threads=$(threads) base_fds=$(fds)
echo "before the storm: rss_kb=$base_rss threads=$base_threads fds=$base_fds"
# 100 set_output calls in a row, each with the reply it must get: the changes rebuild
# group 0 (H.265 is not encoded on this board, so its setter refuses it), and values
# that are no values are refused.
action_table=$logs/storm-actions.table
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
done >"$logs/storm-actions.log"
echo "storm: 100 set_output calls:"
print_action_table || status=1
# Clients in thousands: short connections, half of them dropped before their reply.
# (Only the clients are waited for: a bare wait would wait for the unit too.)
for round in $(seq 1 20); do
  clients=()
  for c in $(seq 1 100); do
    if [ $((c % 2)) = 0 ]; then
      curl -s -o /dev/null -m 2 "$web/0.ts" &
    else
      timeout 0.3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/80 && printf "GET /get_sys HTTP/1.1\r\n" >&3 && sleep 1' 2>/dev/null &
    fi
    clients+=($!)
  done
  wait "${clients[@]}"
done
echo "storm: 2000 clients came and went"
# Back to the level: the threads and descriptors of the storm end, and the memory
# comes back within 5% of the level before it.
wait_for 600 eval '[ "$(threads)" -le "$base_threads" ] && [ "$(fds)" -le $((base_fds + 12)) ]' ||
  { echo "threads or descriptors did not come back: threads=$(threads) fds=$(fds)"; status=1; }
wait_for 600 eval '[ "$(rss)" -le $((base_rss + base_rss / 20)) ]' ||
  { echo "memory did not come back: rss_kb=$(rss) against $base_rss"; status=1; }
echo "after the storm: rss_kb=$(rss) threads=$(threads) fds=$(fds)"

kill -0 $unit 2>/dev/null || { echo "UNIT DIED"; status=1; }
kill -TERM $unit 2>/dev/null
wait_for 100 eval '! kill -0 $unit 2>/dev/null' || { echo "UNIT DID NOT STOP ON SIGTERM"; kill -KILL $unit; status=1; }
wait $unit
echo "unit exit status $?"
grep -q 'ERROR: AddressSanitizer\|runtime error:\|ERROR: LeakSanitizer' "$logs/unit.log" &&
  { echo "SANITIZER REPORTS in $logs/unit.log"; status=1; }
rm -f /tmp/rebuild_stop
exit $status
