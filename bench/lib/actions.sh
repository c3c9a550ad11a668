# shellcheck shell=bash
# Sourced by the whole-program benches inside the sandbox (bash): their actions on the
# unit, each with the reply it must get, and a table of what they got. A change that
# the unit refused is not counted as exercised: the table says how many of each
# action got the reply expected and which other replies came.
#
# Needs: web (the unit's base URL), auth (curl's login options), action_table (a file).

# api_expect NAME EXPECT PATH: asks PATH and notes the reply: "succeed" (every value
# stored), "refused" (the setter's "failed", some value kept back) or "http_CODE".
# EXPECT is the reply the action must get. Prints the reply's lines when it is not the
# one expected; the status is 0 when it is.
api_expect() {
  local name=$1 expect=$2 path=$3 reply code got
  reply=$(curl -s -m 30 -w '\n%{http_code}' "${auth[@]}" "$web$path")
  code=${reply##*$'\n'}
  reply=${reply%$'\n'*}
  case "$code:${reply%%$'\n'*}" in
    200:succeed) got=succeed ;;
    200:failed) got=refused ;;
    *) got=http_$code ;;
  esac
  note_action "$name" "$expect" "$got"
  echo "$name: $got (must be $expect) <- $path"
  [ "$got" = "$expect" ] && return 0
  printf '    %s\n' "$reply"
  return 1
}

# note_action NAME EXPECT GOT: one line of the table (appends are whole lines, so two
# drivers may note at once).
note_action() {
  echo "$1 $2 $3" >>"$action_table"
}

# print_action_table: per action, how often it ran, how often it got the reply it
# must get and the other replies; the status is 1 when any action got another reply
# (or none ran).
print_action_table() {
  [ -s "$action_table" ] || { echo "no action ran"; return 1; }
  awk '
    { key = $1 " " $2; n[key]++; if ($2 == $3) ok[key]++; else { bad = 1; other[key] = other[key] " " $3 } }
    END {
      printf "%-30s %-8s %6s %8s  %s\n", "action", "must get", "runs", "as must", "other replies"
      for (k in n) { split(k, p, " "); printf "%-30s %-8s %6d %8d  %s\n", p[1], p[2], n[k], ok[k], other[k] }
      exit bad
    }' "$action_table" | { read -r header; echo "$header"; sort; }
  return "${PIPESTATUS[0]}"
}
