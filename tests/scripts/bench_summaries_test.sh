#!/usr/bin/env bash
# The benches' summary scripts, fed fixture rounds: a round or sample that measured
# nothing gives no figure, is counted, and makes the status 1; whole runs give their
# figures with status 0.
#
#   bench_summaries_test.sh PROJECT_DIR
set -u
project=${1:-$(cd "$(dirname "$0")/../.." && pwd -P)}
lib=$project/bench/lib
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME WANT_STATUS WANT_PATTERN... -- CMD...: runs CMD; its status must be
# WANT_STATUS and its output must hold each pattern (grep -E), in any order.
check() {
  local name=$1 want=$2 patterns=() out got p
  shift 2
  while [ "$1" != -- ]; do patterns+=("$1"); shift; done
  shift
  out=$("$@" 2>&1)
  got=$?
  local ok=1
  [ "$got" = "$want" ] || ok=0
  for p in "${patterns[@]}"; do grep -qE -- "$p" <<<"$out" || ok=0; done
  if [ $ok = 1 ]; then
    echo "ok: $name"
  else
    echo "FAILED: $name: status $got (want $want), output:"
    sed 's/^/    /' <<<"$out"
    echo "    wanted: ${patterns[*]}"
    failures=$((failures + 1))
  fi
}

# Numbers as the tools write them: bc leaves out the leading 0 below 1, counters
# come with leading zeros, a locale may write a comma. Each VALUE gives WANT, or is
# refused ("-") and so counts as a round that measured nothing.
number_cases=(
  ".256 0.256" "0.256 0.256" "0 0" "0.000 0.000" "-0 0" "-.5 -0.5" "+3 3" "007 7" "08 8" "09.50 9.50"
  "1,5 1.5" ",25 0.25" "12. 12" "123456789012 123456789012"
  "'' -" ". -" "abc -" "none -" "1e3 -" "1.2.3 -" "1,2,3 -" "'0x10' -" "'1 2' -" "' 1' -" "- -" "'5 s' -"
)
number_table() {
  . "$lib/rounds.sh"
  local case value want got bad=0
  for case in "${number_cases[@]}"; do
    eval "set -- $case"
    value=$1 want=$2
    got=$(bench_number "$value") || got=-
    [ "$got" = "$want" ] || { echo "bench_number '$value': '$got', want '$want'"; bad=1; }
  done
  [ $bad = 0 ] && echo "every number case held"
  return $bad
}
check "numbers: below 1 without its 0, leading zeros, a comma; malformed ones refused" 0 '^every number case held$' \
  -- number_table

# The clock helpers, on a clock the test sets: seconds since a start with the leading
# 0 below 1; a start that is missing or no time gives "none" and status 1, and a wait
# on such a start has passed.
clock_helpers() {
  . "$lib/rounds.sh"
  bench_now_us() { echo 1700000000250000; }
  echo "since 0.25 s back: $(bench_since 1700000000000000)"
  echo "since 0 s back: $(bench_since 1700000000250000)"
  echo "since 3 s back: $(bench_since 1699999997250000)"
  echo "since a start ahead: $(bench_since 1700000000500000)"
  echo "since missing: $(bench_since '')"
  echo "since malformed: $(bench_since 12.5)"
  bench_past 1700000000250000 60 && echo "past now: yes" || echo "past now: no"
  bench_past 1699999939250000 60 && echo "past 61 s back: yes"
  bench_past abc 60 && echo "past malformed: yes"
  echo "ms: $(bench_ms .256) $(bench_ms 0) $(bench_ms '') $(bench_ms 1,5)"
  bench_since ''
}
check "clock: seconds since a start, below 1 with its 0; no start is no figure" 1 \
  '^since 0\.25 s back: 0\.250000$' '^since 0 s back: 0\.000000$' '^since 3 s back: 3\.000000$' \
  '^since a start ahead: -0\.250000$' '^since missing: none$' '^since malformed: none$' '^past now: no$' \
  '^past 61 s back: yes$' '^past malformed: yes$' '^ms: 0\.256 0\.000 none 1\.500$' \
  -- clock_helpers
# The real clock is in whole microseconds, whatever the locale writes in EPOCHREALTIME.
check "clock: the wall clock in microseconds" 0 '^[0-9]{16,}$' -- bash -c ". '$lib/rounds.sh'; bench_now_us"

# The rounds of a bench whose clock gave bc-style figures: every one of them is a figure.
note_timed_rounds() {
  round_file=$work/timed
  : >"$round_file"
  . "$lib/rounds.sh"
  round_figure web_s .256
  round_figure web_s 0.130
  round_figure web_s .780
  round_figure first_byte_s 00.49
  round_figure first_byte_s 0
  round_figure first_byte_s 1,25
  rounds_summary " s"
}
check "round_figure: values below 1, 0, leading zeros and a comma are figures" 0 \
  '^web_s: median 0\.256 s \(0\.130-0\.780\) from 3 of 3 rounds, 0 failed$' \
  '^first_byte_s: median 0\.490 s \(0\.000-1\.250\) from 3 of 3 rounds, 0 failed$' \
  -- note_timed_rounds
# A file written by hand or by an older bench: the summary reads the same forms, and
# a missing or malformed value is a failed round.
printf 'web_s .256\nweb_s 007\nweb_s 0,5\nweb_s\nweb_s abc\nweb_s 1e3\nweb_s 0.4 0.5\ncpu_ms 0\n' >"$work/forms"
check "rounds: bc-style, leading-zero and comma figures count; missing and malformed fail" 1 \
  '^web_s: median 0\.500 s \(0\.256-7\.000\) from 3 of 7 rounds, 4 failed$' '^cpu_ms: median 0\.000 s \(0\.000-0\.000\) from 1 of 1 rounds, 0 failed$' \
  -- "$lib/rounds-summary.sh" "$work/forms" " s"

# Rounds: figures per name, a failed round noted as "none".
printf 'web_s 0.5\nweb_s none\nweb_s 0.3\nfirst_s 5.5\nfirst_s 5.7\nfirst_s 5.6\n' >"$work/one-failed"
printf 'web_s 0.5\nweb_s 0.4\nfirst_s 5.5\n' >"$work/all-good"
printf 'web_s 0.5\ncapture_ms none\ncapture_ms none\n' >"$work/name-all-failed"
: >"$work/empty"
printf 'a 1\nb 2\nc 3\nd 4\n' >"$work/even"

check "rounds: a failed round is counted, no figure from it" 1 \
  '^web_s: median 0\.400 s \(0\.300-0\.500\) from 2 of 3 rounds, 1 failed$' \
  '^first_s: median 5\.600 s \(5\.500-5\.700\) from 3 of 3 rounds, 0 failed$' \
  -- "$lib/rounds-summary.sh" "$work/one-failed" " s"
check "rounds: no failed round" 0 \
  '^web_s: median 0\.450 s \(0\.400-0\.500\) from 2 of 2 rounds, 0 failed$' '^first_s: median 5\.500 s' \
  -- "$lib/rounds-summary.sh" "$work/all-good" " s"
check "rounds: a figure whose every round failed has none" 1 \
  '^capture_ms: no figure, all 2 rounds failed$' '^web_s: median 0\.500' \
  -- "$lib/rounds-summary.sh" "$work/name-all-failed"
check "rounds: nothing noted is nothing measured" 1 '^no round measured anything$' \
  -- "$lib/rounds-summary.sh" "$work/empty"
check "rounds: no file is nothing measured" 1 '^no round measured anything$' \
  -- "$lib/rounds-summary.sh" "$work/missing"

# round_figure notes a figure, or the failure with its reason and no figure.
note_rounds() {
  round_file=$work/noted
  : >"$round_file"
  . "$lib/rounds.sh"
  round_figure first_s 5.5
  round_figure first_s none "no picture within 60 s"
  round_figure first_s "" 
  round_figure web_s 0.25
  cat "$round_file"
  rounds_summary " s"
}
check "round_figure: a round without a figure says why and is counted" 1 \
  '^first_s: FAILED: no picture within 60 s$' '^first_s: FAILED: nothing measured$' \
  '^first_s: median 5\.500 s \(5\.500-5\.500\) from 1 of 3 rounds, 2 failed$' '^web_s: median 0\.250 s' \
  -- note_rounds

# Soak samples, one every 5 s: EPOCH rss_kb=N threads=N fds=N get_sys=CODE.
samples() { # FILE SECONDS [GONE_AT] [SILENT_AT]
  awk -v end="$2" -v gone="${3:--1}" -v silent="${4:--1}" 'BEGIN {
    for (t = 0; t <= end; t += 5)
      if (t == gone) print 1000 + t, "rss_kb=gone threads=0 fds=0 get_sys=000"
      else print 1000 + t, "rss_kb=" 100000 + t, "threads=40 fds=80 get_sys=" (t == silent ? "000" : "200")
  }' >"$1"
}
samples "$work/soak-whole" 1500 -1 700
samples "$work/soak-gone" 1500 1495
samples "$work/soak-short" 60
printf '1000 rss_kb=gone threads=0 fds=0 get_sys=000\n' >"$work/soak-none"
check "soak: a whole run gives its windows and its growth" 0 \
  '^ 20-25 +60 +101347 ' '301 samples, 0 failed \(the unit gone\), 1 whose web request got no answer' \
  'growth after the first 10 min \(window 20-25 min against 10-15 min\): mean \+0\.6%' \
  -- "$project/bench/soak/soak-summary.sh" "$work/soak-whole" 600
check "soak: a sample without the unit is counted and fails the run" 1 \
  '301 samples, 1 failed \(the unit gone\)' 'growth after the first 10 min' \
  -- "$project/bench/soak/soak-summary.sh" "$work/soak-gone" 600
check "soak: a short run says it is too short, with status 0" 0 'too short for growth' \
  -- "$project/bench/soak/soak-summary.sh" "$work/soak-short" 600
check "soak: no sample with an RSS is nothing measured" 1 '^no samples with an RSS \(1 failed\): nothing measured$' \
  -- "$project/bench/soak/soak-summary.sh" "$work/soak-none" 600

# Action tables: "NAME EXPECT GOT" per run; EXPECT may allow several replies.
table() {
  action_table=$work/table
  if [ $# -gt 0 ]; then printf '%s\n' "$@" >"$action_table"; else : >"$action_table"; fi
  . "$lib/actions.sh"
  print_action_table
}
check "actions: a documented refusal that may come counts as expected" 0 \
  '^audio_rate_44100 +succeed\|refused +3 +3  succeed 2, refused 1$' '^codec_h265 +refused +1 +1  refused 1$' \
  -- table "audio_rate_44100 succeed|refused succeed" "audio_rate_44100 succeed|refused refused" \
     "audio_rate_44100 succeed|refused succeed" "codec_h265 refused refused"
check "actions: another reply fails the table and is shown" 1 \
  '^fmp4_not_offered +http_404 +2 +1  http_404 1, http_200 1  <- OTHER REPLY$' '^bitrate +succeed +1 +1  succeed 1$' \
  -- table "fmp4_not_offered http_404 http_404" "fmp4_not_offered http_404 http_200" "bitrate succeed succeed"
check "actions: no action is nothing measured" 1 '^no action ran$' -- table

# The readers' counts against a loopback HTTP peer: 200 with a body, 404 with a body,
# one that takes the connection and never answers, and no peer at all. Only a 200's
# bytes are served; every answer is tallied by status (000: no HTTP answer), and a
# peer that hangs ends the read at its limit with nothing served.
peer_port_file=$work/peer-port
python3 - "$peer_port_file" <<'PEER' &
import http.server, socketserver, sys, time
class Peer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/hang.ts":
            time.sleep(30)
            return
        body = b"x" * 5000 if self.path == "/0.ts" else b"<html>not found</html>"
        self.send_response(200 if self.path == "/0.ts" else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Peer)
open(sys.argv[1] + ".tmp", "w").write(str(server.server_address[1]))
__import__("os").rename(sys.argv[1] + ".tmp", sys.argv[1])
server.timeout = 60
deadline = time.time() + 120
while time.time() < deadline:
    server.handle_request()
PEER
peer=$!
for _ in $(seq 600); do [ -s "$peer_port_file" ] && break; sleep 0.1; done
peer_url=http://127.0.0.1:$(cat "$peer_port_file" 2>/dev/null)
readers_counts() {
  . "$lib/readers.sh"
  local served=0 bytes=0 path code size
  local -A answers=()
  for path in 0.ts missing.ts 0.ts hang.ts; do
    read -r code size <<<"$(curl -s -o /dev/null -m 2 -w '%{http_code} %{size_download}' "$peer_url/$path")"
    count_answer "$code" "$size"
  done
  count_answer "" ""
  echo "served=$served bytes=$bytes answers: $(answers_text answers)"
  echo "served_bytes 200: $(served_bytes "$peer_url/0.ts" 5)"
  echo "served_bytes 404: $(served_bytes "$peer_url/missing.ts" 5)"
  echo "served_bytes hang: $(served_bytes "$peer_url/hang.ts" 2)"
  echo "served_bytes no peer: $(served_bytes http://127.0.0.1:1/0.ts 2)"
}
check "readers: only a 200's bytes are served, every answer tallied, a hung peer bounded" 0 \
  '^served=2 bytes=10000 answers: 000 x2, 200 x2, 404 x1$' '^served_bytes 200: 5000$' '^served_bytes 404: 0$' \
  '^served_bytes hang: 0$' '^served_bytes no peer: 0$' \
  -- readers_counts
kill $peer 2>/dev/null
wait $peer 2>/dev/null

# The whole-program benches' launchers refuse a bad argument at once, before any
# sandbox or unit starts: status 2 and the reason.
# Each: the script, its first argument's name, and the arguments before its BUILD_DIR.
launchers=("capture_latency/capture-latency.sh ROUNDS 08 08" "soak/soak.sh SECONDS 08" "rebuild/rebuild.sh REBUILDS 08")
for launcher in "${launchers[@]}"; do
  read -r script name counts <<<"$launcher"
  for bad in 0 abc -1 1.5 "" 0000 1234567890; do
    check "$script refuses '$bad'" 2 "^$name must be a whole number above 0, not '$bad'\$" -- bash "$project/bench/$script" "$bad"
  done
  check "$script refuses a BUILD_DIR that is not there" 2 '^BUILD_DIR /nonexistent/build: no such folder$' \
    -- bash "$project/bench/$script" $counts /nonexistent/build
done
check "capture-latency refuses a bad SECONDS" 2 "^SECONDS must be a whole number above 0, not 'x'\$" \
  -- bash "$project/bench/capture_latency/capture-latency.sh" 1 x
check "capture-latency refuses a fourth argument" 2 "^too many arguments \\(from 'extra' on\\): at most 3\$" \
  -- bash "$project/bench/capture_latency/capture-latency.sh" 1 1 /nonexistent extra
# The rebuild bench reads the unit's heap through its probe library: a build without it
# (a Release build of encoderd alone) is refused before anything starts.
mkdir -p "$work/no-probe"
printf '#!/bin/sh\n' >"$work/no-probe/encoderd"
chmod +x "$work/no-probe/encoderd"
check "rebuild refuses a BUILD_DIR without its heap probe" 2 '^build heap_probe \(ENCODERD_BENCH=ON\) in .*/no-probe first' \
  -- bash "$project/bench/rebuild/rebuild.sh" 1 "$work/no-probe"
check "soak refuses a third argument" 2 "^too many arguments \\(from 'extra' on\\): at most 2\$" \
  -- bash "$project/bench/soak/soak.sh" 60 /nonexistent extra

[ $failures = 0 ] && echo "all cases passed" || echo "$failures cases failed"
[ $failures = 0 ]
