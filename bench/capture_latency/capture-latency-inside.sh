#!/usr/bin/env bash
# The body of capture-latency.sh, inside sandbox/run: see there.
#
#   capture-latency-inside.sh BUILD_DIR ROUNDS SECONDS
set -u
build=$1
rounds=$2
seconds=$3
. "$(dirname "${BASH_SOURCE[0]}")/../lib/build-dir.sh"
bench_build_visible "$build"
cd "$build" || exit 2
bench=$build/bench/capture_latency/capture_latency_bench
logs=/tmp/capture-latency
mkdir -p "$logs"

width=1280 height=720 fps=30 kbps=2000 gop=30
echo "${width}x${height}@${fps},off,off,off" >/tmp/sim_inputs
export ENCODERD_SIM_INPUTS=@/tmp/sim_inputs
printf 'g0_vi_cap_width:%s\ng0_vi_cap_height:%s\ng0_vi_cap_framerate:%s\ng0_s0_venc_bitrate:%s\ng0_s0_venc_gop:%s\ng0_s0_venc_framerate:%s\ng0_s0_venc_profile:2\n' \
  $width $height $fps $kbps $gop $fps >/nodu/nodu.ini
# Like with like: the unit encodes only stream 0 (one H.264 and one AAC-LC encode, as
# the ffmpeg command line does); its other fifteen streams are off.
for g in 0 1 2 3; do
  for s in 0 1 2 3; do
    [ "$g$s" = 00 ] || echo "g${g}_s${s}_venc_enable:0" >>/nodu/nodu.ini
  done
done
settings=$(cat /nodu/nodu.ini)

ff_port=8099
# The unit's encoder options (libx264 ultrafast, zero latency, one thread, high profile,
# no B-frames, fixed GOP, the rate as average, maximum and one-second buffer), with the
# capture time as each picture's time stamp.
ffmpeg_server() {
  ffmpeg -hide_banner -nostdin -loglevel error \
    -re -f lavfi -i "testsrc2=size=${width}x${height}:rate=${fps}" \
    -re -f lavfi -i "sine=frequency=1000:sample_rate=48000" \
    -vf "setpts=RTCTIME/(1000000*TB)" -af "asetpts=RTCTIME/(1000000*TB),aformat=channel_layouts=stereo" \
    -c:v libx264 -preset ultrafast -tune zerolatency -profile:v high -threads 1 -bf 0 -g $gop -keyint_min $gop \
    -b:v ${kbps}k -maxrate ${kbps}k -bufsize ${kbps}k \
    -x264-params "scenecut=0:keyint=$gop:min-keyint=$gop:cabac=1:8x8dct=1" \
    -c:a aac -b:a 128k -copyts -mpegts_copyts 1 -f mpegts -listen 1 "http://127.0.0.1:$ff_port/live.ts"
}

now() { echo "$EPOCHREALTIME"; }
since() { echo "$(now) - $1" | bc; }
# Each wait of a round gives up after this many seconds (a unit that never serves
# the stream shows as "none" instead of holding the bench for ever).
give_up=60
# True once $1 (a time from now) lies more than give_up seconds back. The waits
# below poll with shell builtins only: every process the bench starts while the
# unit starts would slow the start it measures.
given_up() { (( ${EPOCHREALTIME/./} - ${1/./} > give_up * 1000000 )); }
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
# client retrying until the stream is there; "none" when it never did. Until the
# server listens on PORT the client only looks (a connect would not do for the
# ffmpeg command line, which serves the first client that connects).
first_picture() {
  local start=$1 url=$2 port=$3
  until listening "$port"; do
    given_up "$start" && { echo none; return; }
    sleep 0.01
  done
  until ffmpeg -hide_banner -nostdin -loglevel quiet -rw_timeout 10000000 -i "$url" -frames:v 1 -f null - 2>/dev/null; do
    given_up "$start" && { echo none; return; }
    sleep 0.02
  done
  since "$start"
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
# The median of the numbers given (the figures that are "none" left out).
median() {
  printf '%s\n' "$@" | grep -E '^[0-9.]+$' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "none"; else printf "%.3f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# Seconds rounded to milliseconds ("none" stays).
ms() { case $1 in none) echo none ;; *) printf '%.3f' "$1" ;; esac; }
# Seconds for a client that connects now to decode its first picture (input
# options after the URL).
warm_first_picture() {
  local start url=$1
  shift
  start=$(now)
  ffmpeg -hide_banner -nostdin -loglevel quiet "$@" -i "$url" -frames:v 1 -f null - 2>/dev/null
  since "$start"
}

# Starts encoderd with the bench's settings, its output to $1; sets $start (the time it
# was started) and $unit (its process).
start_unit() {
  printf '%s\n' "$settings" >/nodu/nodu.ini
  wait_port_free 80
  start=$(now)
  ./encoderd >"$1" 2>&1 &
  unit=$!
}
stop_unit() {
  kill $unit
  wait $unit 2>/dev/null
}

echo "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo "stream: ${width}x${height} ${fps} frames/s H.264 ${kbps} kbit/s GOP $gop, AAC-LC 128 kbit/s"
echo "both sides encode that one stream (one H.264 and one AAC-LC encode). What differs: the unit" \
  "captures a simulated input and scales it, ffmpeg draws its test source; the unit writes each picture" \
  "to its clients as soon as it is encoded, while ffmpeg's MPEG-TS muxer interleaves audio and video" \
  "and holds a picture until audio of its time has come, which is part of its figure"
webs=() unit_ts=() unit_flv=() ffmpeg_firsts=()
for round in $(seq 1 "$rounds"); do
  echo "== round $round (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  # First a start with one client on /0.ts and nothing else: the ffmpeg command line
  # below is measured with its one client alone too, so that neither start shares
  # the machine with processes the other has not.
  start_unit "$logs/unit-$round-ts.log"
  ts_first=$(first_picture "$start" http://127.0.0.1/0.ts 80)
  stop_unit
  # Then a start that measures the web port, the first byte of /0.ts and the first
  # picture on /0.flv.
  start_unit "$logs/unit-$round.log"
  first_picture "$start" http://127.0.0.1/0.flv 80 >"$logs/flv" &
  flv_client=$!
  web=none
  until listening 80; do given_up "$start" && break; sleep 0.01; done
  until curl -s -o /dev/null -m 1 http://127.0.0.1/index.html; do given_up "$start" && break; sleep 0.01; done
  given_up "$start" || web=$(since "$start")
  first_byte=none
  until [ "$(curl -s -N -m 5 http://127.0.0.1/0.ts 2>/dev/null | head -c 1 | wc -c)" = 1 ]; do
    given_up "$start" && break
    sleep 0.01
  done
  given_up "$start" || first_byte=$(since "$start")
  wait $flv_client
  flv_first=$(cat "$logs/flv")
  webs+=("$web") unit_ts+=("$ts_first") unit_flv+=("$flv_first")
  echo "unit start: first picture /0.ts $(ms "$ts_first") s (its only client); web port answers $(ms "$web") s, first byte of /0.ts $(ms "$first_byte") s, first picture /0.flv $(ms "$flv_first") s"
  sleep 3
  echo "unit running: a new client's first picture /0.ts $(warm_first_picture http://127.0.0.1/0.ts) s, /0.flv $(warm_first_picture http://127.0.0.1/0.flv) s"
  # The ffmpeg command line reads every MPEG-TS for its whole analyse duration
  # (5 s of the stream) unless told not to wait for further programs.
  echo "unit running: /0.ts with -scan_all_pmts 0 $(warm_first_picture http://127.0.0.1/0.ts -scan_all_pmts 0) s"
  stop_unit

  start=$(now)
  ffmpeg_server 2>"$logs/ffmpeg-start-$round.log" &
  server=$!
  ffmpeg_first=$(first_picture "$start" "http://127.0.0.1:$ff_port/live.ts" $ff_port)
  ffmpeg_firsts+=("$ffmpeg_first")
  echo "ffmpeg start: first picture $(ms "$ffmpeg_first") s"
  kill $server 2>/dev/null
  wait $server 2>/dev/null
  echo "round $round start: web port $(ms "$web") s; first picture at a client: unit /0.ts $(ms "$ts_first") s, ffmpeg command line $(ms "$ffmpeg_first") s"

  printf '%s\n' "$settings" >/nodu/nodu.ini
  wait_port_free 80
  "$bench" unit "$seconds" 2>&1 >"$logs/unit-bench-$round.log" | tail -n 0
  grep -E '^(unit|  )' "$logs/unit-bench-$round.log"

  ffmpeg_server 2>"$logs/ffmpeg-$round.log" &
  server=$!
  "$bench" ffmpeg $ff_port "$seconds"
  kill $server 2>/dev/null
  wait $server 2>/dev/null
done
echo "== start, median of $rounds rounds: web port $(median "${webs[@]}") s; first picture at a client:" \
  "unit /0.ts $(median "${unit_ts[@]}") s (/0.flv $(median "${unit_flv[@]}") s)," \
  "ffmpeg command line $(median "${ffmpeg_firsts[@]}") s"
echo "machine: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
