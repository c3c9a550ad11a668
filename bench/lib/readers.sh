# shellcheck shell=bash
# Sourced by the whole-program benches inside the sandbox (bash): the clients they
# keep on the unit, each started as the leader of a process group of its own, so
# that the bench can end it with everything it started (curl, ffmpeg, a `cat` under
# `timeout`, a pipe's `wc`) and never waits on one for ever.
#
# A reader runs until the caller's stop file appears; readers_stop waits a bounded
# time for them to see it and then ends the rest, group and all.

readers=()

# reader_start CMD...: starts CMD (a function or a program) in the background in a
# process group of its own.
reader_start() {
  set -m
  "$@" &
  readers+=($!)
  set +m
}

# readers_stop SECONDS: waits up to SECONDS for the readers to end, then sends each
# group that is left SIGTERM and, 2 s later, SIGKILL. Prints how many had to be
# ended; returns once all are gone.
readers_stop() {
  local bound=$1 deadline pid left forced=0
  deadline=$((SECONDS + bound))
  while [ $SECONDS -lt $deadline ]; do
    left=0
    for pid in "${readers[@]}"; do kill -0 "$pid" 2>/dev/null && left=1 && break; done
    [ $left = 0 ] && break
    sleep 0.5
  done
  for pid in "${readers[@]}"; do
    kill -0 "$pid" 2>/dev/null || continue
    forced=$((forced + 1))
    kill -TERM -- "-$pid" 2>/dev/null
  done
  if [ $forced -gt 0 ]; then
    sleep 2
    for pid in "${readers[@]}"; do kill -KILL -- "-$pid" 2>/dev/null; done
    echo "readers: $forced of ${#readers[@]} still running ${bound} s after the stop, ended with their process groups"
  fi
  wait "${readers[@]}" 2>/dev/null
  readers=()
}

# answers_text NAME: the tally in the associative array NAME as "CODE xN, ..." (000:
# no HTTP answer at all).
answers_text() {
  local -n tally=$1
  local code out=
  for code in $(printf '%s\n' "${!tally[@]}" | sort); do out+="${out:+, }$code x${tally[$code]}"; done
  echo "${out:-none}"
}
# count_answer CODE SIZE: one connection's answer, into the calling reader's answers (an
# associative array)
# (by status), served and bytes (SIZE counts only on a 200).
count_answer() {
  local code=$1 size=$2
  [[ $code =~ ^[0-9]{3}$ ]] || code=000
  answers[$code]=$((${answers[$code]:-0} + 1))
  if [ "$code" = 200 ] && [[ $size =~ ^[0-9]+$ ]]; then
    served=$((served + 1))
    bytes=$((bytes + 10#$size))
  fi
}

# served_bytes URL SECONDS: the bytes of URL read for at most SECONDS when it was
# answered 200, else 0 (an error answer's body is not the stream).
served_bytes() {
  local code size
  read -r code size <<<"$(curl -s -N -o /dev/null -m "$2" -w '%{http_code} %{size_download}' "$1")"
  [ "$code" = 200 ] && [[ $size =~ ^[0-9]+$ ]] && echo "$size" || echo 0
}

# wait_until SECONDS CMD...: runs CMD until it succeeds, for at most SECONDS of the
# clock (not a count of tries: on a loaded machine each try takes longer).
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  while :; do
    "$@" && return 0
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}

# unit_wait_web PID URL SECONDS: waits until the unit answers URL; fails at once when
# the unit's process PID has ended and after SECONDS otherwise, saying which.
unit_wait_web() {
  local pid=$1 url=$2 limit=$3 deadline
  deadline=$((SECONDS + limit))
  while :; do
    curl -s -o /dev/null -m 1 "$url" && return 0
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; echo "the unit did not start: it ended with status $? before its web port answered"; return 1; }
    [ $SECONDS -ge $deadline ] && { echo "the unit did not start: no answer on its web port within $limit s"; return 1; }
    sleep 0.1
  done
}
