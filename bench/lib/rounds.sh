# shellcheck shell=bash
# Sourced by the benches that measure in rounds (bash): each round's figures are noted
# in a file, a round that measured nothing is noted as failed with its reason and
# gives no figure, and the summary counts the failed rounds beside the median of the
# others (bench/lib/rounds-summary.sh).
#
# Needs: round_file (a file; the caller empties it at the start).

# round_figure NAME VALUE [WHY...]: notes one round's figure of NAME. A VALUE that is
# no number ("none", empty) marks that round of NAME failed: prints "NAME: FAILED: WHY"
# and notes no figure.
round_figure() {
  local name=$1 value=$2
  shift 2
  if [[ $value =~ ^-?[0-9]+([.][0-9]+)?$ ]]; then
    echo "$name $value" >>"$round_file"
  else
    echo "$name none" >>"$round_file"
    echo "$name: FAILED: ${*:-nothing measured}"
  fi
}

# rounds_summary UNIT: the summary of the noted rounds; its status is 1 when any
# round failed or none was noted.
rounds_summary() {
  "$(dirname "${BASH_SOURCE[0]}")/rounds-summary.sh" "$round_file" "$1"
}
