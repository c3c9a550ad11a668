#!/bin/sh
# Runs the BMP reader's libFuzzer binary briefly on a fresh corpus seeded with a
# few files (24- and 32-bit, padded rows, a truncated one); any crash, leak or
# sanitizer report fails the run. The target works in a folder of its own.
set -e
fuzzer=$1
shift
corpus=$(mktemp -d /tmp/bmp_fuzz_corpus.XXXXXX)
work=$(mktemp -d /tmp/bmp_fuzz_work.XXXXXX)
trap 'rm -rf "$corpus" "$work"' EXIT
# header: "BM", size, 0, offset 54, 40, width, height, planes 1, bits, compression 0, ...
header() { # width height bits
  printf 'BM\066\000\000\000\000\000\000\000\066\000\000\000\050\000\000\000'
  printf "\\$(printf %03o "$1")\\000\\000\\000\\$(printf %03o "$2")\\000\\000\\000\\001\\000\\$(printf %03o "$3")\\000"
  head -c 24 /dev/zero
}
{ header 3 2 24; head -c 24 /dev/zero | tr '\000' '\125'; } > "$corpus/rgb"
{ header 2 2 32; head -c 16 /dev/zero | tr '\000' '\125'; } > "$corpus/argb"
{ header 9 9 24; head -c 7 /dev/zero | tr '\000' '\125'; } > "$corpus/cut"
# The target writes each input as f.bmp into its working directory.
cd "$work"
"$fuzzer" "$@" "$corpus"
