#!/usr/bin/env bash
# The body of capture-latency.sh, inside sandbox/run: see there.
#
#   capture-latency-inside.sh BUILD_DIR ROUNDS SECONDS
set -u
# Numbers are written and read with a decimal point, whatever the caller's locale.
export LC_ALL=C
build=$1
rounds=$2
seconds=$3
lib=$(cd "$(dirname "${BASH_SOURCE[0]}")/../lib" && pwd -P)
. "$lib/build-dir.sh"
. "$lib/rounds.sh"
bench_build_visible "$build"
cd "$build" || exit 2
bench=$build/bench/capture_latency/capture_latency_bench
logs=$build/capture-latency-logs
mkdir -p "$logs"
round_file=$logs/rounds
: >"$round_file"

width=1280 height=720 fps=30 kbps=2000 gop=30
echo "${width}x${height}@${fps},off,off,off" >/tmp/sim_inputs
export ENCODERD_SIM_INPUTS=@/tmp/sim_inputs
printf 'g0_vi_cap_width:%s\ng0_vi_cap_height:%s\ng0_vi_cap_framerate:%s\ng0_s0_venc_bitrate:%s\ng0_s0_venc_gop:%s\ng0_s0_venc_framerate:%s\ng0_s0_venc_profile:2\n' \
  $width $height $fps $kbps $gop $fps >/nodu/nodu.ini
# Like with like: the unit encodes only stream 0 of group 0. The settings keep every
# stream's encoder enabled (venc_enable always comes back as 1); what stops a stream's
# encode is that none of its outputs is on. So every output of the other 15 streams
# is switched off, and stream 0 keeps the two the bench reads (/0.ts and /0.flv).
# Groups 1-3 have no signal (ENCODERD_SIM_INPUTS above). Each of the four groups'
# audio is captured and AAC-LC encoded all the same (the unit has no switch for
# that), group 0's into /0.ts: the ffmpeg command line runs the same five encodes
# (below). What the unit ran is measured in every round (unit_running) and any
# difference from this is printed.
stream_outputs=(http_ts_enable http_flv_enable http_private_enable rtsp_enable http_fmp4_enable http_jpg_enable
  http_mjpg_enable http_hls_enable)
for g in 0 1 2 3; do
  for s in 0 1 2 3; do
    for key in "${stream_outputs[@]}"; do
      [ "$g$s" = 00 ] && { [ $key = http_ts_enable ] || [ $key = http_flv_enable ]; } && continue
      echo "g${g}_s${s}_$key:0" >>/nodu/nodu.ini
    done
  done
done
settings=$(cat /nodu/nodu.ini)
auth=(--digest -u admin:tulip)

ff_port=8099
# The unit's encoder options (libx264 ultrafast, zero latency, one thread, high profile,
# no B-frames, fixed GOP, the rate as average, maximum and one-second buffer), with the
# capture time as each picture's time stamp, beside four AAC-LC encodes of 48 kHz
# stereo tones at 128 kbit/s, as the unit's four groups' audio. ffmpeg_server audio: the
# first tone's AAC goes into the MPEG-TS with the video (whose muxer then holds each
# picture until audio of its time has come); ffmpeg_server none: the MPEG-TS carries
# the video alone. The other encodes run in a second ffmpeg to a null output, so that
# both forms encode what the unit encodes. AAC (default 4): how many AAC-LC encodes in
# all, as many as the measured unit ran in the round (at least the one in the stream
# when it carries audio). Run it with server_start, end it with server_stop (all its
# processes are in one process group).
ffmpeg_server() {
  local with_audio=$1 aac=${2:-4} tones=() maps=() k first=1 load=""
  [ "$with_audio" = audio ] && first=2
  for k in $(seq $first "$aac"); do
    tones+=(-re -f lavfi -i "sine=frequency=$((300 + 1000 * k)):sample_rate=48000")
    maps+=(-map $((k - first)):a)
  done
  if [ ${#tones[@]} -gt 0 ]; then
    ffmpeg -hide_banner -nostdin -loglevel info -nostats "${tones[@]}" "${maps[@]}" -ac 2 -c:a aac -b:a 128k -f null - &
    load=$!
  fi
  if [ "$with_audio" = audio ]; then
    tones=(-re -f lavfi -i "sine=frequency=1300:sample_rate=48000")
    maps=(-map 1:a -af "asetpts=RTCTIME/(1000000*TB),aformat=channel_layouts=stereo" -c:a aac -b:a 128k)
  else
    tones=() maps=()
  fi
  # Each picture's stamp is the wall clock in microseconds when the filter took it, passed
  # through as it is: on the frame-rate grid (a time base of 1/30 s) the pictures of a
  # late burst, several taken in one slot, were moved to later slots by the frame-rate
  # conversion, stamped up to some 25 ms after their capture and even after their
  # receive (29-250 of 280 refused on a machine at load 40-160).
  ffmpeg -hide_banner -nostdin -loglevel info -nostats \
    -re -f lavfi -i "testsrc2=size=${width}x${height}:rate=${fps}" "${tones[@]}" \
    -map 0:v -vf "settb=1/1000000,setpts=RTCTIME" -fps_mode:v passthrough -enc_time_base:v 1:90000 "${maps[@]}" \
    -c:v libx264 -preset ultrafast -tune zerolatency -profile:v high -threads 1 -bf 0 -g $gop -keyint_min $gop \
    -b:v ${kbps}k -maxrate ${kbps}k -bufsize ${kbps}k \
    -x264-params "scenecut=0:keyint=$gop:min-keyint=$gop:cabac=1:8x8dct=1" \
    -copyts -mpegts_copyts 1 -f mpegts -listen 1 "http://127.0.0.1:$ff_port/live.ts"
  [ -z "$load" ] || { kill $load 2>/dev/null; wait $load 2>/dev/null; }
}
# server_start FORM LOG [AAC]: starts ffmpeg_server FORM [AAC] in a process group of
# its own, its errors to LOG; sets $server. server_stop ends the group.
server_start() {
  set -m
  ffmpeg_server "$1" "${3:-4}" 2>"$2" &
  server=$!
  set +m
}
server_stop() {
  kill -TERM -- "-$server" 2>/dev/null
  wait $server 2>/dev/null
}

# Each wait of a round gives up after this many seconds (a unit that never serves
# the stream shows as "none" instead of holding the bench for ever). Two minutes, as
# the other whole-program benches allow a unit's start: on a machine at load 80 its
# web port took 31 s to more than 60 s to answer.
give_up=120
# True once $1 (a time from now) lies more than give_up seconds back. The waits
# below poll with shell builtins only: every process the bench starts while the
# unit starts would slow the start it measures.
given_up() { bench_past "$1" $give_up; }
# True while a socket listens on TCP port $1 (read from /proc, no process started).
listening() {
  local hex want _ local_address state
  printf -v hex '%04X' "$1"
  want=":$hex"
  while read -r _ local_address _ state _; do
    [[ $local_address == *"$want" && $state == 0A ]] && return 0
  done </proc/net/tcp
  return 1
}
# Seconds from $1 until an ffmpeg client has decoded the first picture of URL, the
# client retrying until the stream is there; "none" when it never did, or at once
# when the server's process PID ended. Until the server listens on PORT the client
# only looks (a connect would not do for the ffmpeg command line, which serves the
# first client that connects).
first_picture() {
  local start=$1 url=$2 port=$3 pid=$4
  until listening "$port"; do
    { given_up "$start" || ! kill -0 "$pid" 2>/dev/null; } && { echo none; return; }
    sleep 0.01
  done
  until ffmpeg -hide_banner -nostdin -loglevel quiet -rw_timeout 10000000 -i "$url" -frames:v 1 -f null - 2>/dev/null; do
    { given_up "$start" || ! kill -0 "$pid" 2>/dev/null; } && { echo none; return; }
    sleep 0.02
  done
  bench_since "$start"
}
# The web port of a unit that was just stopped stays taken while its closed
# connections linger (the unit binds it without address reuse, as on the device):
# the next start waits until the port is free, so that it does not find it taken.
wait_port_free() {
  local port=$1 waited=0
  while [ -n "$(ss -Htan "( sport = :$port )" 2>/dev/null)" ] && [ $waited -lt $((give_up * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
}
# Seconds for a client that connects now to decode its first picture (input
# options after the URL); "none" when it decoded none.
warm_first_picture() {
  local start url=$1
  shift
  start=$(bench_now_us)
  ffmpeg -hide_banner -nostdin -loglevel quiet -rw_timeout 10000000 "$@" -i "$url" -frames:v 1 -f null - 2>/dev/null ||
    { echo none; return; }
  bench_since "$start"
}

# Starts encoderd with the bench's settings, its output to $1; sets $start (the time it
# was started) and $unit (its process).
start_unit() {
  printf '%s\n' "$settings" >/nodu/nodu.ini
  wait_port_free 80
  start=$(bench_now_us)
  ./encoderd >"$1" 2>&1 &
  unit=$!
}
# A unit that does not end within 10 s of SIGTERM (one that hangs) is killed.
stop_unit() {
  kill $unit 2>/dev/null
  local waited=0
  while kill -0 $unit 2>/dev/null && [ $waited -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
  kill -0 $unit 2>/dev/null && { echo "the unit did not end within 10 s of SIGTERM: killed"; kill -KILL $unit; }
  wait $unit 2>/dev/null
}
# A unit whose process ended by itself did not start: nothing can be measured.
unit_started() {
  kill -0 $unit 2>/dev/null && return 0
  wait $unit
  echo "CAPTURE-LATENCY FAILED: the unit did not start: encoderd ended with status $? (see $1)"
  exit 1
}
# The CPU ticks of each thread of process $1: "NAME TICKS" per thread.
thread_ticks() {
  local task name stat
  for task in /proc/"$1"/task/*; do
    read -r name <"$task/comm" 2>/dev/null || continue
    stat=$(<"$task/stat") 2>/dev/null || continue
    stat=${stat##*) }
    set -- $stat
    echo "${name// /_} $((${12} + ${13})) ${task##*/}"
  done
}
# busy_threads PID...: the threads of the processes PID... by name, with those that
# used the processor over 2 s: "NAME COUNT [(N busy)]" per name, one a line.
busy_threads() {
  local pid before= after=
  for pid in "$@"; do before+=$(thread_ticks "$pid")$'\n'; done
  sleep 2
  for pid in "$@"; do after+=$(thread_ticks "$pid")$'\n'; done
  join -1 3 -2 3 -o 1.1,1.2,2.2 <(grep . <<<"$before" | sort -k3,3) <(grep . <<<"$after" | sort -k3,3) | awk '
    { n[$1]++; if ($3 > $2) busy[$1]++ }
    END { for (k in n) printf "%s %d%s\n", k, n[k], busy[k] ? " (" busy[k] " busy)" : "" }' | sort
}
# unit_running LOG: what the unit in the measured process ran over the measured span,
# as capture_latency_bench counted it there (LOG, its output): the video encodes that
# handed pictures on, and the "aacenc" threads that used the processor (four of the
# eight encode, the others wait for a codec that needs them). Sets unit_video and
# unit_aac (empty when it counted nothing: no first byte came).
unit_running() {
  unit_video=$(sed -n 's/^unit ran, counted in this process over the measured span: \([0-9]*\) video.*/\1/p' "$1")
  unit_aac=$(sed -n 's/^unit busy aacenc: \([0-9]*\)$/\1/p' "$1")
}
# ffmpeg_running LOG PGID: what the ffmpeg command line (the processes of group PGID,
# while they are measured) encodes: the encodes its stream mappings in LOG name, and
# its threads that used the processor over 2 s. Sets ffmpeg_h264 and ffmpeg_aac.
ffmpeg_running() {
  local log=$1 pgid=$2 pids threads
  pids=$(pgrep -g "$pgid" -x ffmpeg | paste -sd ' ')
  threads=$(busy_threads $pids)
  ffmpeg_h264=$(grep -c 'Stream #.* -> #.*(libx264))' "$log")
  ffmpeg_aac=$(grep -c 'Stream #.* -> #.*-> aac (native))' "$log")
  echo "what the ffmpeg command line ran, in the measured processes (their stream mappings): $ffmpeg_h264 H.264" \
    "encode(s), $ffmpeg_aac AAC-LC encode(s) in $(wc -w <<<"$pids") process(es); their threads, busy over 2 s:" \
    "$(paste -sd ';' <<<"$threads" | sed 's/;/, /g')"
}
# like_with_like FORM: compares what both measured sides ran (unit_running and
# ffmpeg_running of this round) and notes the ffmpeg side's counts as figures.
like_with_like() {
  local form=$1
  round_figure "ffmpeg_${form}_h264_encodes" "$ffmpeg_h264"
  round_figure "ffmpeg_${form}_aac_encodes" "$ffmpeg_aac"
  if [ -z "$unit_video" ]; then
    echo "like with like ($form): unknown, the unit counted nothing (no first byte came)"
  elif [ "$unit_video" = 1 ] && [ "$ffmpeg_h264" = 1 ] && [ "$unit_aac" = "$ffmpeg_aac" ]; then
    echo "like with like ($form), as measured in both processes: one H.264 encode and $unit_aac AAC-LC encode(s) on each side"
  else
    echo "DIFFERENCE ($form), as measured in both processes: the unit ran $unit_video video encode(s) and $unit_aac" \
      "busy AAC encoder thread(s), the ffmpeg command line $ffmpeg_h264 H.264 and $ffmpeg_aac AAC-LC encode(s)"
  fi
}
# capture_figures NAME LOG: notes the median and 99th percentile of capture -> first
# byte that capture_latency_bench printed in LOG, or the round failed with its reason.
capture_figures() {
  local name=$1 log=$2 figures why
  figures=$(sed -n 's/.*capture -> first byte median \([0-9.]*\) ms, p99 \([0-9.]*\) ms.*/\1 \2/p' "$log" | head -n 1)
  why=$(grep -m 1 'FAILED\|no connection' "$log")
  round_figure "${name}_median_ms" "${figures% *}" "${why:-no figure printed (see $log)}"
  round_figure "${name}_p99_ms" "${figures#* }" "${why:-no figure printed (see $log)}"
}
# ffmpeg_capture audio|none ROUND: capture to client of the ffmpeg command line, and
# what it ran while measured.
ffmpeg_capture() {
  local form=$1 round=$2 server client wait_start log aac
  log=$logs/ffmpeg-$form-$round.log
  # As many AAC-LC encodes as the measured unit ran this round (four when it counted
  # nothing), the one in the stream included.
  aac=${unit_aac:-4}
  [ "$form" = audio ] && [ "$aac" -lt 1 ] && aac=1
  server_start "$form" "$log" "$aac"
  "$bench" ffmpeg $ff_port "$seconds" >"$logs/ffmpeg-bench-$form-$round.log" 2>&1 &
  client=$!
  # Its stream mappings are printed once the client has connected and it encodes.
  wait_start=$(bench_now_us)
  until grep -q 'Stream #.*libx264' "$log"; do
    { given_up "$wait_start" || ! kill -0 $client 2>/dev/null; } && break
    sleep 0.2
  done
  ffmpeg_running "$log" "$server"
  # The command line ends by itself once its one client has gone: only when the
  # client measured nothing is its end the reason worth showing.
  wait $client ||
    kill -0 $server 2>/dev/null ||
    echo "ffmpeg command line ($form) ended early: $(grep -v '^ \|^Input\|^Output\|^Stream mapping\|^Press' "$log" | head -c 300)" \
      >>"$logs/ffmpeg-bench-$form-$round.log"
  server_stop
  sed "s/^/[ffmpeg, $([ "$form" = audio ] && echo 'with audio in its stream' || echo 'video only in its stream')] /" \
    "$logs/ffmpeg-bench-$form-$round.log"
  capture_figures "capture_ffmpeg_$([ "$form" = audio ] && echo with_audio || echo video_only)" "$logs/ffmpeg-bench-$form-$round.log"
  like_with_like "$([ "$form" = audio ] && echo with_audio || echo video_only)"
}

echo "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo "stream: ${width}x${height} ${fps} frames/s H.264 ${kbps} kbit/s GOP $gop, AAC-LC 128 kbit/s"
echo "what runs: the unit is asked for one H.264 encode (group 0, stream 0; groups 1-3 without signal, every" \
  "output of the other streams off, which stops their encodes) and runs up to four AAC-LC encodes (every group's" \
  "audio; the unit has no switch for them), group 0's in /0.ts; what it ran is counted in the measured process" \
  "over the measured span in each round (below). The ffmpeg command line: the same H.264 encode and as many" \
  "AAC-LC encodes as the unit ran, measured twice: with the first AAC in its MPEG-TS (audio), and with the video" \
  "alone in it (none; the AAC encodes go to a null output of a second ffmpeg). What still differs: the unit captures a simulated input and scales it, ffmpeg draws its test" \
  "source; the unit writes each picture to its clients as soon as it is encoded, while ffmpeg's MPEG-TS" \
  "muxer, with audio in the stream, holds a picture until audio of its time has come"
for round in $(seq 1 "$rounds"); do
  echo "== round $round (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  # First a start with one client on /0.ts and nothing else: the ffmpeg command line
  # below is measured with its one client alone too, so that neither start shares
  # the machine with processes the other has not.
  start_unit "$logs/unit-$round-ts.log"
  ts_first=$(first_picture "$start" http://127.0.0.1/0.ts 80 $unit)
  unit_started "$logs/unit-$round-ts.log"
  stop_unit
  # Then a start that measures the web port, the first byte of /0.ts and the first
  # picture on /0.flv.
  start_unit "$logs/unit-$round.log"
  first_picture "$start" http://127.0.0.1/0.flv 80 $unit >"$logs/flv" &
  flv_client=$!
  web=none
  until listening 80; do given_up "$start" && break; kill -0 $unit 2>/dev/null || break; sleep 0.01; done
  until curl -s -o /dev/null -m 1 http://127.0.0.1/index.html; do given_up "$start" && break; kill -0 $unit 2>/dev/null || break; sleep 0.01; done
  given_up "$start" || ! kill -0 $unit 2>/dev/null || web=$(bench_since "$start")
  first_byte=none
  # An error answer (a 404 while the stream is not there yet) is no first byte.
  until [ "$(curl -sf -N -m 5 http://127.0.0.1/0.ts 2>/dev/null | head -c 1 | wc -c)" = 1 ]; do
    given_up "$start" && break
    kill -0 $unit 2>/dev/null || break
    sleep 0.01
  done
  given_up "$start" || ! kill -0 $unit 2>/dev/null || first_byte=$(bench_since "$start")
  wait $flv_client
  flv_first=$(cat "$logs/flv")
  unit_started "$logs/unit-$round.log"
  echo "unit start: first picture /0.ts $(bench_ms "$ts_first") s (its only client); web port answers $(bench_ms "$web") s, first byte of /0.ts $(bench_ms "$first_byte") s, first picture /0.flv $(bench_ms "$flv_first") s"
  round_figure start_unit_ts_first_picture_s "$ts_first" "no picture on /0.ts within $give_up s of the unit's start"
  round_figure start_unit_web_port_s "$web" "the web port did not answer within $give_up s"
  round_figure start_unit_ts_first_byte_s "$first_byte" "no byte of /0.ts within $give_up s"
  round_figure start_unit_flv_first_picture_s "$flv_first" "no picture on /0.flv within $give_up s"
  sleep 3
  warm_ts=$(warm_first_picture http://127.0.0.1/0.ts) warm_flv=$(warm_first_picture http://127.0.0.1/0.flv)
  # The ffmpeg command line reads every MPEG-TS for its whole analyse duration
  # (5 s of the stream) unless told not to wait for further programs.
  warm_scan=$(warm_first_picture http://127.0.0.1/0.ts -scan_all_pmts 0)
  echo "unit running: a new client's first picture /0.ts $(bench_ms "$warm_ts") s, /0.flv $(bench_ms "$warm_flv") s, /0.ts with -scan_all_pmts 0 $(bench_ms "$warm_scan") s"
  round_figure running_unit_ts_first_picture_s "$warm_ts" "a new client of the running unit decoded no picture on /0.ts"
  round_figure running_unit_flv_first_picture_s "$warm_flv" "a new client of the running unit decoded no picture on /0.flv"
  stop_unit

  start=$(bench_now_us)
  server_start audio "$logs/ffmpeg-start-$round.log"
  ffmpeg_first=$(first_picture "$start" "http://127.0.0.1:$ff_port/live.ts" $ff_port $server)
  server_stop
  echo "ffmpeg start: first picture $(bench_ms "$ffmpeg_first") s"
  round_figure start_ffmpeg_first_picture_s "$ffmpeg_first" \
    "the ffmpeg command line gave no picture within $give_up s ($(head -c 300 "$logs/ffmpeg-start-$round.log"))"
  echo "round $round start: web port $(bench_ms "$web") s; first picture at a client: unit /0.ts $(bench_ms "$ts_first") s, ffmpeg command line $(bench_ms "$ffmpeg_first") s"

  printf '%s\n' "$settings" >/nodu/nodu.ini
  wait_port_free 80
  "$bench" unit "$seconds" >"$logs/unit-bench-$round.log" 2>"$logs/unit-bench-$round.err"
  grep -E '^(unit|  )' "$logs/unit-bench-$round.log"
  unit_running "$logs/unit-bench-$round.log"
  round_figure unit_video_encodes "$unit_video" "the unit counted nothing: what it ran is unknown"
  round_figure unit_busy_aac_encoders "$unit_aac" "the unit counted nothing: what it ran is unknown"
  capture_figures capture_unit "$logs/unit-bench-$round.log"
  ffmpeg_capture audio "$round"
  ffmpeg_capture none "$round"
done
echo "== summary of $rounds rounds (a failed round gives no figure and is counted):"
rounds_summary ""
status=$?
echo "machine: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
[ $status = 0 ] || echo "CAPTURE-LATENCY FAILED: a round measured nothing (the reasons are above)"
exit $status
