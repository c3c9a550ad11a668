# shellcheck shell=bash
# Sourced by the benches that measure in rounds (bash): each round's figures are noted
# in a file, a round that measured nothing is noted as failed with its reason and
# gives no figure, and the summary counts the failed rounds beside the median of the
# others (bench/lib/rounds-summary.sh). With them, the clock helpers the rounds time
# their steps with, in whole microseconds (no program run, no locale involved).
#
# Needs: round_file (a file; the caller empties it at the start).

# bench_number VALUE: prints VALUE as a plain decimal number (an optional minus,
# digits, a point and digits) and succeeds, or fails printing nothing when VALUE is
# no number. Accepted as the tools write numbers: a value below 1 without its
# leading 0 (bc's ".256"), leading zeros ("007", never octal), a comma for the
# decimal point (a locale that writes one) and a leading plus.
bench_number() {
  local v=${1-} sign int frac
  v=${v/,/.}
  [[ $v =~ ^([+-]?)([0-9]*)([.]([0-9]*))?$ ]] || return 1
  sign=${BASH_REMATCH[1]} int=${BASH_REMATCH[2]} frac=${BASH_REMATCH[4]}
  [ -n "$int$frac" ] || return 1
  while [[ $int == 0?* ]]; do int=${int#0}; done
  int=${int:-0}
  [ "$sign" = - ] && [[ $int$frac =~ ^0*$ ]] && sign=
  echo "${sign#+}$int${frac:+.$frac}"
}

# bench_now_us: the wall clock in whole microseconds.
bench_now_us() { echo "${EPOCHREALTIME/[.,]/}"; }

# bench_since START_US: seconds from START_US (bench_now_us) until now, with six
# decimals and the leading 0 ("0.256000"); "none" and status 1 when START_US is no
# whole number of microseconds.
bench_since() {
  local start=${1-} d
  [[ $start =~ ^[0-9]+$ ]] || { echo none; return 1; }
  d=$(($(bench_now_us) - 10#$start))
  local sign=
  [ $d -lt 0 ] && { sign=-; d=$((-d)); }
  printf '%s%d.%06d\n' "$sign" $((d / 1000000)) $((d % 1000000))
}

# bench_past START_US SECONDS: true once more than SECONDS have passed since START_US
# (a START_US that is no time counts as past: a wait on it ends).
bench_past() {
  [[ ${1-} =~ ^[0-9]+$ ]] || return 0
  (($(bench_now_us) - 10#$1 > $2 * 1000000))
}

# bench_ms SECONDS: SECONDS rounded to milliseconds, for a line a user reads; what is
# no number shows as "none".
bench_ms() {
  local v
  v=$(bench_number "${1-}") || { echo none; return; }
  LC_ALL=C printf '%.3f' "$v"
}

# round_figure NAME VALUE [WHY...]: notes one round's figure of NAME. A VALUE that is
# no number ("none", empty, malformed) marks that round of NAME failed: prints
# "NAME: FAILED: WHY" and notes no figure.
round_figure() {
  local name=$1 value
  if value=$(bench_number "${2-}"); then
    echo "$name $value" >>"$round_file"
  else
    echo "$name none" >>"$round_file"
    shift 2
    echo "$name: FAILED: ${*:-nothing measured}"
  fi
}

# rounds_summary UNIT: the summary of the noted rounds; its status is 1 when any
# round failed or none was noted.
rounds_summary() {
  "$(dirname "${BASH_SOURCE[0]}")/rounds-summary.sh" "$round_file" "$1"
}
