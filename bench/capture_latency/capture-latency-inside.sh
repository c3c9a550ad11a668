#!/usr/bin/env bash
# The body of capture-latency.sh, inside sandbox/run: see there.
#
#   capture-latency-inside.sh BUILD_DIR ROUNDS SECONDS
set -u
build=$1
rounds=$2
seconds=$3
cd "$build" || exit 2
bench=$build/bench/capture_latency/capture_latency_bench
logs=/tmp/capture-latency
mkdir -p "$logs"

width=1280 height=720 fps=30 kbps=2000 gop=30
echo "${width}x${height}@${fps},off,off,off" >/tmp/sim_inputs
export ENCODERD_SIM_INPUTS=@/tmp/sim_inputs
printf 'g0_vi_cap_width:%s\ng0_vi_cap_height:%s\ng0_vi_cap_framerate:%s\ng0_s0_venc_bitrate:%s\ng0_s0_venc_gop:%s\ng0_s0_venc_framerate:%s\ng0_s0_venc_profile:2\n' \
  $width $height $fps $kbps $gop $fps >/nodu/nodu.ini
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

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
# Seconds from $1 until an ffmpeg client has decoded the first picture of URL, the
# client retrying until the stream is there.
first_picture() {
  local start=$1 url=$2
  until ffmpeg -hide_banner -nostdin -loglevel quiet -i "$url" -frames:v 1 -f null - 2>/dev/null; do
    sleep 0.02
  done
  since "$start"
}
# Seconds for a client that connects now to decode its first picture (input
# options after the URL).
warm_first_picture() {
  local start url=$1
  shift
  start=$(now)
  ffmpeg -hide_banner -nostdin -loglevel quiet "$@" -i "$url" -frames:v 1 -f null - 2>/dev/null
  since "$start"
}

echo "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo "stream: ${width}x${height} ${fps} frames/s H.264 ${kbps} kbit/s GOP $gop, AAC-LC 128 kbit/s"
for round in $(seq 1 "$rounds"); do
  echo "== round $round (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  printf '%s\n' "$settings" >/nodu/nodu.ini
  start=$(now)
  ./encoderd >"$logs/unit-$round.log" 2>&1 &
  unit=$!
  first_picture "$start" http://127.0.0.1/0.ts >"$logs/ts" &
  ts_client=$!
  first_picture "$start" http://127.0.0.1/0.flv >"$logs/flv" &
  flv_client=$!
  until curl -s -o /dev/null -m 1 http://127.0.0.1/index.html; do sleep 0.01; done
  web=$(since "$start")
  until [ "$(curl -s -N -m 5 http://127.0.0.1/0.ts 2>/dev/null | head -c 1 | wc -c)" = 1 ]; do sleep 0.01; done
  first_byte=$(since "$start")
  wait $ts_client $flv_client
  echo "unit start: web port answers ${web} s, first byte of /0.ts ${first_byte} s, first picture /0.ts $(cat "$logs/ts") s, /0.flv $(cat "$logs/flv") s"
  sleep 3
  echo "unit running: a new client's first picture /0.ts $(warm_first_picture http://127.0.0.1/0.ts) s, /0.flv $(warm_first_picture http://127.0.0.1/0.flv) s"
  # The ffmpeg command line reads every MPEG-TS for its whole analyse duration
  # (5 s of the stream) unless told not to wait for further programs.
  echo "unit running: /0.ts with -scan_all_pmts 0 $(warm_first_picture http://127.0.0.1/0.ts -scan_all_pmts 0) s"
  kill $unit
  wait $unit 2>/dev/null

  start=$(now)
  ffmpeg_server 2>"$logs/ffmpeg-start-$round.log" &
  server=$!
  echo "ffmpeg start: first picture $(first_picture "$start" "http://127.0.0.1:$ff_port/live.ts") s"
  kill $server 2>/dev/null
  wait $server 2>/dev/null

  printf '%s\n' "$settings" >/nodu/nodu.ini
  "$bench" unit "$seconds" 2>&1 >"$logs/unit-bench-$round.log" | tail -n 0
  grep -E '^(unit|  )' "$logs/unit-bench-$round.log"

  ffmpeg_server 2>"$logs/ffmpeg-$round.log" &
  server=$!
  "$bench" ffmpeg $ff_port "$seconds"
  kill $server 2>/dev/null
  wait $server 2>/dev/null
done
echo "machine: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
