#!/bin/sh
# Runs a libFuzzer binary briefly on a fresh corpus directory seeded with a few
# requests; any crash, leak or sanitizer report fails the run.
set -e
fuzzer=$1
shift
corpus=$(mktemp -d "${TMPDIR:-/tmp}/web_fuzz.XXXXXX")
trap 'rm -rf "$corpus"' EXIT
trap 'exit 143' TERM INT
printf 'GET /a?x=1&user=admin&pass=tulip HTTP/1.1\r\nHost: h\r\nAuthorization: Basic YWRtaW46dHVsaXA=\r\n\r\n' > "$corpus/get"
printf 'POST /set_sys?id=4 HTTP/1.1\r\nContent-Length: 10\r\nContent-Type: multipart/form-data; boundary=XYZ\r\n\r\na=1&b=%%41+c' > "$corpus/post"
printf 'GET / HTTP/1.1\r\nAuthorization: Digest username="admin", realm="qarn", nonce="x", uri="/", cnonce="c", nc=00000001, qop=auth, response="r"\r\n\r\n' > "$corpus/digest"
printf 'POST /onvif/device_service HTTP/1.1\r\nA: b\r\n\r\n<?xml version="1.0"?>' > "$corpus/soap"
# Not exec: the trap must still remove the corpus when the fuzzer ends.
status=0
"$fuzzer" "$@" "$corpus" || status=$?
exit "$status"
