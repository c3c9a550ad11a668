# shellcheck shell=bash
# Sourced by the whole-program benches inside the sandbox (bash): their actions on the
# unit, each with the reply it must get, and a table of what they got. A change that
# the unit refused is not counted as exercised: the table says how many of each
# action got the reply expected and which other replies came.
#
# Needs: web (the unit's base URL), auth (curl's login options), action_table (a file).

# api_expect NAME EXPECT PATH: asks PATH and notes the reply: "succeed" (every value
# stored), "refused" (the setter's "failed", some value kept back) or "http_CODE".
# EXPECT is the reply the action must get, or the replies it may get joined by "|"
# ("succeed|refused" where docs/api.md documents a refusal that depends on what another
# driver set meanwhile). Prints the reply's lines when it is not one expected; the
# status is 0 when it is.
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
  expected "$expect" "$got" && return 0
  printf '    %s\n' "$reply"
  return 1
}

# expected EXPECT GOT: whether GOT is one of the replies EXPECT allows.
expected() {
  [[ "|$1|" == *"|$2|"* ]]
}

# note_action NAME EXPECT GOT: one line of the table (appends are whole lines, so two
# drivers may note at once).
note_action() {
  echo "$1 $2 $3" >>"$action_table"
}

# print_action_table [TABLE]: per action, how often it ran, how often it got a reply
# it must get, and how often each reply came; then the actions that got another reply.
# The status is 1 when any action got another reply (or none ran).
print_action_table() {
  local table=${1:-$action_table}
  [ -s "$table" ] || { echo "no action ran"; return 1; }
  awk '
    function allowed(expect, got,   a, i, k) { k = split(expect, a, "|"); for (i = 1; i <= k; i++) if (a[i] == got) return 1; return 0 }
    { key = $1 " " $2; n[key]++; seen[key, $3]++; if (!((key, $3) in first)) { first[key, $3] = 1; replies[key] = replies[key] " " $3 }
      if (allowed($2, $3)) ok[key]++; else { bad[key]++; failed = 1 } }
    END {
      printf "%-30s %-16s %6s %8s  %s\n", "action", "must get", "runs", "as must", "replies"
      for (k in n) {
        split(k, p, " "); m = split(substr(replies[k], 2), r, " "); line = ""
        for (i = 1; i <= m; i++) line = line (i > 1 ? ", " : "") r[i] " " seen[k, r[i]]
        printf "%-30s %-16s %6d %8d  %s%s\n", p[1], p[2], n[k], ok[k], line, bad[k] ? "  <- OTHER REPLY" : ""
      }
      exit failed
    }' "$table" | { read -r header; echo "$header"; sort; }
  return "${PIPESTATUS[0]}"
}
