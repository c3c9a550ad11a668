#!/usr/bin/env bash
# Summary of a bench's rounds: FILE holds lines "NAME VALUE", one per round and
# figure, VALUE "none" for a round that measured nothing; a VALUE that is missing or
# no number counts as such a round too. A number may lack its leading 0 (".256"),
# have leading zeros or a comma for its decimal point. Prints per NAME, in the order
# first noted, the median, lowest and highest of its figures, how many rounds gave
# one and how many failed; a NAME whose rounds all failed gets no figure.
# The status is 1 when any round failed or FILE holds no round (nothing measured).
#
#   rounds-summary.sh FILE [UNIT]
file=$1
unit=${2:-}
[ -s "$file" ] || { echo "no round measured anything"; exit 1; }
LC_ALL=C awk -v unit="$unit" '
  NF < 1 { next }
  !($1 in rounds) { order[++names] = $1 }
  { rounds[$1]++ }
  { sub(/,/, ".", $2) }
  NF != 2 || $2 !~ /^[+-]?([0-9]+([.][0-9]*)?|[.][0-9]+)$/ { failed[$1]++; bad = 1; next }
  { n[$1]++; v[$1, n[$1]] = $2 + 0 }
  END {
    if (!names) { print "no round measured anything"; exit 1 }
    for (i = 1; i <= names; i++) {
      k = order[i]; m = n[k]
      # Insertion sort of the few figures of one name.
      for (a = 2; a <= m; a++) {
        x = v[k, a]
        for (b = a - 1; b >= 1 && v[k, b] > x; b--) v[k, b + 1] = v[k, b]
        v[k, b + 1] = x
      }
      if (m == 0)
        printf "%s: no figure, all %d rounds failed\n", k, rounds[k]
      else {
        median = m % 2 ? v[k, (m + 1) / 2] : (v[k, m / 2] + v[k, m / 2 + 1]) / 2
        printf "%s: median %.3f%s (%.3f-%.3f) from %d of %d rounds, %d failed\n", k, median, unit, v[k, 1], v[k, m], m, rounds[k], failed[k]
      }
    }
    exit bad
  }' "$file"
