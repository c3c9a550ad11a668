#!/usr/bin/env bash
# The soak run's body, started inside sandbox/run by bench/soak/soak.sh: starts encoderd
# with small simulated inputs and one stream whose encoder cannot start (H.265, which
# this board does not encode, from the settings file), keeps HTTP, private-stream and RTSP
# clients reading its live streams (connecting and dropping abruptly), changes
# settings and inputs under them (each change with the reply it must get), samples
# the unit's memory, threads and descriptors, and checks at the end that the unit
# still answers, every stream flows again and only the failed stream is reported
# failed. Prints a summary; exit status 0 when all held.
#
# It ends by itself within 10 minutes after SECONDS (soak.sh enforces that), also on a
# machine at load 100+: every wait has a limit on the clock, and the clients still
# running 30 s after the stop are ended with their process groups.
#
#   soak-inside.sh BUILD_DIR SECONDS LOG_DIR
set -u
build=$1
seconds=$2
logs=$3
lib=$(cd "$(dirname "${BASH_SOURCE[0]}")/../lib" && pwd -P)
. "$lib/build-dir.sh"
. "$lib/actions.sh"
. "$lib/readers.sh"
bench_build_visible "$build"
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.table
cd "$build" || exit 2
action_table=$logs/actions.table

auth=(--digest -u admin:tulip)
web=http://127.0.0.1
sim=/tmp/soak_inputs
echo "320x180@25,320x180@25,off,off" >"$sim"

settings=""
for g in 0 1 2 3; do
  settings+="g${g}_vi_cap_width:320"$'\n'"g${g}_vi_cap_height:180"$'\n'"g${g}_vi_cap_framerate:25"$'\n'
  settings+="g${g}_s0_http_hls_enable:1"$'\n'"g${g}_s0_venc_bitrate:300"$'\n'
  settings+="g${g}_s1_venc_codec:1002"$'\n'"g${g}_s1_http_mjpg_enable:1"$'\n'
done
# Stream 6 (input 1's third stream) asks for H.265, which this board does not encode:
# its encoder fails to start at every rebuild of group 1, and a client reads it.
settings+="g1_s2_venc_codec:265"$'\n'"g1_s2_http_ts_enable:1"$'\n'
# Stream 2 (input 0's third stream) changes codec under its own client.
settings+="g0_s2_http_ts_enable:1"$'\n'
printf '%s' "$settings" >/nodu/nodu.ini
rtsp_port=8554

# A small quarantine keeps AddressSanitizer's own hold on freed memory out of the RSS.
ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16} TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0} ENCODERD_SIM_INPUTS=@$sim ./encoderd >"$logs/unit.log" 2>&1 &
unit=$!
# A unit that ends at once is told at once; one that hangs, after two minutes (its web
# port took 12 s at load 50).
unit_wait_web $unit "$web/index.html" 120 || { echo "SOAK FAILED: nothing measured (see $logs/unit.log)"; exit 1; }
# The streams whose encoder failed, as the status document names them.
failed_encoders() {
  curl -s -m 10 "${auth[@]}" "$web/get_status" | tr -d '\r\n ' | grep -o '<venc_failed>1</venc_failed>' | wc -l
}
failed_at_start=0
deadline=$((SECONDS + 60))
while [ $SECONDS -lt $deadline ]; do
  failed_at_start=$(failed_encoders)
  [ "$failed_at_start" -gt 0 ] && break
  sleep 1
done

stop=/tmp/soak_stop
rm -f "$stop"
running() { [ ! -e "$stop" ]; }

# Readers of continuous streams: connect, read for 1-6 s (or drop at once), go. A
# connection counts as served, with its bytes, only when it was answered 200; every
# answer is tallied by its status.
stream_reader() {
  local url=$1 label=${2:-} rate=${3:-0} n=0 served=0 bytes=0 got code size
  local -A answers=()
  while running; do
    got=$(curl -s -N -o /dev/null --limit-rate "$rate" -m $((RANDOM % 6 + 1)) -w '%{http_code} %{size_download}' "$url" 2>/dev/null)
    read -r code size <<<"$got"
    count_answer "$code" "$size"
    n=$((n + 1))
  done
  echo "$url ${label}connections=$n served=$served bytes=$bytes answers: $(answers_text answers)"
}
# The private stream answers with an empty reply, then sends its packets on the same
# connection: read it raw. Its bytes count only after a 200 status line.
raw_reader() {
  local path=$1 n=0 served=0 bytes=0 got code size
  local -A answers=()
  while running; do
    # The status code on a line of its own, then what followed the status line.
    got=$(timeout -k 2 $((RANDOM % 6 + 1)) bash -c 'exec 3<>/dev/tcp/127.0.0.1/80 || exit
      printf "GET %s HTTP/1.1\r\nHost: x\r\n\r\n" "$1" >&3
      IFS= read -r line <&3 || exit
      echo "${line:9:3}"
      cat <&3' _ "$path" 2>/dev/null | { IFS= read -r code; echo "${code:-000} $(wc -c)"; })
    read -r code size <<<"$got"
    count_answer "$code" "$size"
    n=$((n + 1))
  done
  echo "$path connections=$n served=$served bytes=$bytes answers: $(answers_text answers)"
}
# A client that asks for a stream and then reads nothing for a while (stream_reader with a
# rate stands for one that reads slowly): the unit must neither grow without bound nor
# stall the others.
stalled_reader() {
  local path=$1 n=0
  while running; do
    timeout -k 2 $((RANDOM % 20 + 5)) bash -c 'exec 3<>/dev/tcp/127.0.0.1/80 || exit
      printf "GET %s HTTP/1.1\r\nHost: x\r\n\r\n" "$1" >&3; sleep 60' _ "$path"
    n=$((n + 1))
  done
  echo "$path stalled connections=$n"
}
# RTSP clients over TCP: ffmpeg reads the stream for 3-12 s (its first second goes to
# finding the streams) and copies it; the bytes it wrote count.
rtsp_reader() {
  local url=$1 n=0 bytes=0 got
  while running; do
    got=$(timeout -k 2 $((RANDOM % 10 + 3)) ffmpeg -nostdin -loglevel quiet -rtsp_transport tcp -analyzeduration 1000000 \
      -i "$url" -map 0 -c copy -f mpegts - 2>/dev/null | wc -c)
    bytes=$((bytes + ${got:-0}))
    n=$((n + 1))
  done
  echo "$url connections=$n bytes=$bytes"
}
# Snapshot and HLS readers: fetch, follow the playlist's segments; a fetch counts
# only when answered 200 (an error answer's body is no playlist and no segment).
snapshot_reader() {
  local url=$1 n=0 served=0 bytes=0
  local -A answers=()
  while running; do
    count_answer "$(curl -s -o /dev/null -m 5 -w '%{http_code}' "$url")" 0
    n=$((n + 1))
    sleep 0.2
  done
  echo "$url fetches=$n ok=$served answers: $(answers_text answers)"
}
hls_reader() {
  local url=$1 n=0 seg=0 line
  while running; do
    n=$((n + 1))
    while read -r line; do
      case $line in '#'* | '') continue ;; esac
      curl -sf -o /dev/null -m 5 "$web/${line#/}" && seg=$((seg + 1))
    done < <(curl -sf -m 5 "$url" | tr -d '\r')
    sleep 0.5
  done
  echo "$url playlists=$n segments=$seg"
}

for id in 0 4; do
  for ext in ts flv; do
    reader_start stream_reader "$web/$id.$ext" >>"$logs/clients.log"
    done
  reader_start stream_reader "$web/$((id + 1)).mjpg" >>"$logs/clients.log"
  reader_start raw_reader "/$id.pte" >>"$logs/clients.log"
  reader_start stream_reader "$web/$id.ts" >>"$logs/clients.log"
  reader_start snapshot_reader "$web/$((id + 1)).jpg" >>"$logs/clients.log"
  reader_start hls_reader "$web/$id.m3u8" >>"$logs/clients.log"
  for path in /$id.ts /$id.flv /$((id + 1)).mjpg /$id.pte; do
    reader_start stalled_reader "$path" >>"$logs/clients.log"
    done
  reader_start stream_reader "$web/$id.ts" "slow " 4k >>"$logs/clients.log"
  reader_start stream_reader "$web/$((id + 1)).mjpg" "slow " 4k >>"$logs/clients.log"
  reader_start rtsp_reader "rtsp://127.0.0.1:$rtsp_port/$id" >>"$logs/clients.log"
done
reader_start stream_reader "$web/2.ts" >>"$logs/clients.log"
pids+=($!)
# A client of the stream whose encoder failed: it gets no picture, and must hold no one up.
reader_start stream_reader "$web/6.ts" "failed encoder " >>"$logs/clients.log"
pids+=($!)

# Samples of the unit's memory (kB), threads and descriptors, and whether the web
# server answers within 5 s.
sample() {
  local rss threads fds answer
  rss=$(awk '/^VmRSS/ {print $2}' /proc/$unit/status 2>/dev/null)
  threads=$(ls /proc/$unit/task 2>/dev/null | wc -l)
  fds=$(ls /proc/$unit/fd 2>/dev/null | wc -l)
  answer=$(curl -s -o /dev/null -m 5 -w '%{http_code}' "${auth[@]}" "$web/get_sys")
  echo "$(date +%s) rss_kb=${rss:-gone} threads=$threads fds=$fds get_sys=$answer"
}
# A sample every 5 s; the first one after each 5 minutes of the run (by the clock: on
# a loaded machine a sample takes longer than its 5 s) is shown as the run goes.
sampler() {
  local begun=$SECONDS shown=-1 minutes line
  while running; do
    line=$(sample)
    echo "$line"
    minutes=$(((SECONDS - begun) / 60))
    if [ $((minutes / 5)) -gt $shown ]; then
      shown=$((minutes / 5))
      echo "at $minutes min: $line" >&2
    fi
    sleep 5
  done
}
reader_start sampler >"$logs/samples.log"

inputs=("320x180@25,320x180@25,off,off" "352x288@25,off,off,off" "320x180@30,320x180@50,off,off"
        "off,320x180@25,off,off" "320x180@25i,352x288@25,off,off")
# Picture sizes that every input above can give (at least 144 high, the least a stream takes).
sizes=("256x144" "288x160" "320x176")
end=$((SECONDS + seconds))
# The actions, in turn, each with the reply it must get.
actions() {
step=$1
while [ $SECONDS -lt $end ]; do
  g=$((RANDOM % 2))
  case $((step % 13)) in
    0) api_expect codec_h264_mjpeg_stream2 succeed "/set_output?input=0&output=2&venc_codec=$(((RANDOM % 2) ? 96 : 1002))" ;;
    1) api_expect framerate succeed "/set_output?input=$g&output=0&venc_framerate=$((RANDOM % 21 + 5))" ;;
    2) s=${sizes[RANDOM % 3]}
       api_expect size succeed "/set_output?input=$g&output=0&venc_width_height_same_as_input=0&venc_width=${s%x*}&venc_height=${s#*x}" ;;
    3) echo "${inputs[RANDOM % ${#inputs[@]}]}" >"$sim"; echo "inputs: $(cat $sim)"; note_action input_formats "done" "done" ;;
    4) s=${sizes[RANDOM % 3]}; api_expect capture_size succeed "/set_input?input=$g&vi_cap_width=${s%x*}&vi_cap_height=${s#*x}" ;;
    5) api_expect kick_all succeed "/set_sys?kick_all=$((RANDOM % 2))" ;;
    6) api_expect size_as_input succeed "/set_output?input=$g&output=0&venc_width_height_same_as_input=1" ;;
    7) api_expect bitrate succeed "/set_output?input=$g&output=0&venc_bitrate=$((RANDOM % 800 + 64))" ;;
    8) codecs=(0 4 6 7 10)
       api_expect audio_codec succeed "/set_output?input=$g&output=0&aenc_codec=${codecs[RANDOM % 5]}&aenc_bitrate=128000" ;;
    9) api_expect audio_input succeed "/set_output?input=$g&output=0&aenc_input=$((RANDOM % 2))" ;;
    # 44100 Hz is refused (a rule of the setter) while the group's codec, which the
    # other driver may just have picked, takes 48000 Hz only.
    10) if ((RANDOM % 2)); then api_expect audio_rate_48000 succeed "/set_input?input=$g&ai_samplerate=48000"
        else api_expect audio_rate_44100 "succeed|refused" "/set_input?input=$g&ai_samplerate=44100"; fi ;;
    11) api_expect codec_h264_mjpeg_stream1 succeed "/set_output?input=$g&output=1&venc_codec=$(((RANDOM % 3) ? 1002 : 96))" ;;
    12) api_expect codec_h265 refused "/set_output?input=$g&output=0&venc_codec=265" ;;
  esac
  step=$((step + 1))
  sleep 0.$((RANDOM % 10))$((RANDOM % 3))
done
}
# Two drivers at once: changes overlap each other and the rebuilds they cause.
actions 0 >"$logs/actions.log" 2>&1 &
actions 3 >"$logs/actions2.log" 2>&1
wait $!
api() { curl -s -m 10 -w ' [%{http_code} %{time_total}s]' "${auth[@]}" "$web$1"; echo " <- $1"; }

touch "$stop"
readers_stop 30

# Settle: both inputs on, no kicking; then every stream must flow again.
echo "320x180@25,320x180@25,off,off" >"$sim"
api "/set_sys?kick_all=0" >>"$logs/actions.log"
for g in 0 1; do api "/set_output?input=$g&output=1&venc_codec=1002" >>"$logs/actions.log"; done
status=0
# A client kind that got nothing in the whole run measured nothing: the soak fails
# (the client of the failed encoder and the stalled ones read nothing by design).
if grep -v 'failed encoder\|stalled' "$logs/clients.log" | grep -q 'bytes=0\b\|ok=0\b\|segments=0\b'; then
  echo "SOAK FAILED: clients that got no data in the whole run:"
  grep -v 'failed encoder\|stalled' "$logs/clients.log" | grep 'bytes=0\b\|ok=0\b\|segments=0\b' | sed 's/^/    /'
  status=1
fi
# Every stream must flow again within 30 s of the settle (on the clock), the private
# stream and RTSP included; the fragmented-MP4 route is not offered (docs/api.md) and
# must not answer 200. Only a 200 answer's bytes count (served_bytes).
bytes_of() { got=$(served_bytes "$web/$1" 3); [ "$got" -gt 0 ]; }
for id in 0 4; do
  for path in $id.ts $id.flv $((id + 1)).mjpg; do
    got=0
    wait_until 30 bytes_of "$path"
    echo "final $path bytes=${got:-0}"
  done
  got=$(timeout -k 1 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/80 || exit
    printf "GET /%s.pte HTTP/1.1\r\nHost: x\r\n\r\n" "$1" >&3; cat <&3' _ "$id" | wc -c)
  [ "${got:-0}" -gt 200 ] || got=0
  echo "final $id.pte bytes=$got (reply header included; 200 or fewer count as none)"
  got=$(served_bytes "$web/$((id + 1)).jpg" 5)
  echo "final $((id + 1)).jpg bytes=${got:-0}"
  got=$(curl -s -N -o /dev/null -m 5 -w '%{http_code}' "$web/$id.mp4")
  note_action fmp4_not_offered http_404 "http_$got"
  echo "final $id.mp4 answer=$got (not offered: must be 404)"
  got=$(timeout -k 2 20 ffmpeg -nostdin -loglevel quiet -rtsp_transport tcp -i "rtsp://127.0.0.1:$rtsp_port/$id" -map 0 \
    -c copy -t 2 -f mpegts - 2>/dev/null | wc -c)
  echo "final rtsp://127.0.0.1:$rtsp_port/$id bytes=${got:-0}"
done >"$logs/final.log"
cat "$logs/final.log"
grep -q 'bytes=0\b' "$logs/final.log" && { echo "SOAK FAILED: streams that did not flow again after the settle"; status=1; }
# The stream whose encoder cannot start is the only one reported failed, at the
# start and after the changes.
failed_at_end=$(failed_encoders)
echo "streams whose encoder failed: $failed_at_start at the start, $failed_at_end at the end (1 asked for: stream 6, H.265)"
[ "$failed_at_start" = 1 ] && [ "$failed_at_end" = 1 ] || status=1
echo "actions:"
print_action_table || status=1
sample | tee -a "$logs/samples.log"
kill -0 $unit 2>/dev/null || { echo "UNIT DIED"; status=1; }
kill -TERM $unit 2>/dev/null
wait_until 10 eval '! kill -0 $unit 2>/dev/null'
kill -0 $unit 2>/dev/null && { echo "UNIT DID NOT STOP ON SIGTERM"; kill -KILL $unit; status=1; }
wait $unit
echo "unit exit status $?"
if grep -q 'ERROR: AddressSanitizer\|runtime error:\|WARNING: ThreadSanitizer\|ERROR: LeakSanitizer' "$logs/unit.log"; then
  echo "SANITIZER REPORTS in $logs/unit.log"
  status=1
fi
cat "$logs/clients.log"
echo "samples: first/last"
head -n 1 "$logs/samples.log"
tail -n 1 "$logs/samples.log"
# RSS, threads and descriptors per 5 minutes and the growth after a 10-minute warm-up,
# over the samples taken under load (the last one, after the settle, is left out).
head -n -1 "$logs/samples.log" >"$logs/load-samples.log"
"$(dirname "${BASH_SOURCE[0]}")/soak-summary.sh" "$logs/load-samples.log" 600 || status=1
[ $status = 0 ] || echo "SOAK FAILED (the reasons are above)"
exit $status
