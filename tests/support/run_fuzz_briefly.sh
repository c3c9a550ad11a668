#!/bin/sh
# Runs a libFuzzer binary: first once on every file of the cases folder (seeds and
# the inputs of faults found earlier), then briefly on a fresh corpus seeded with
# them. Any crash, leak or sanitizer report fails the run.
# Usage: run_fuzz_briefly.sh FUZZER CASES_FOLDER [libFuzzer options...]
set -e
fuzzer=$1
cases=$2
shift 2
corpus=$(mktemp -d "${TMPDIR:-/tmp}/fuzz_corpus.XXXXXX")
# The fuzzer's own temporary files go to a scratch folder (its TMPDIR), removed with
# the corpus however the run ends; not inside the corpus, which libFuzzer reads whole.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz_scratch.XXXXXX")
trap 'rm -rf "$corpus" "$scratch"' EXIT
export TMPDIR="$scratch"
trap 'exit 143' TERM INT
status=0
if [ -n "$cases" ] && [ -d "$cases" ]; then
  # The regression cases on their own: a failure names the case.
  for case in "$cases"/*; do
    [ -f "$case" ] || continue
    "$fuzzer" "$case" >/dev/null 2>"$corpus/.log" || { cat "$corpus/.log"; echo "case $case failed"; exit 1; }
    cp "$case" "$corpus/"
  done
fi
rm -f "$corpus/.log"
# Not exec: the trap must still remove the corpus when the fuzzer ends.
"$fuzzer" "$@" "$corpus" || status=$?
exit "$status"
