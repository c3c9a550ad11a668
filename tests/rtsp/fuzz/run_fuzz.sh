#!/bin/sh
# Runs the RTSP request fuzz target briefly on a fresh corpus directory seeded with
# a client's usual requests; any crash, leak or sanitizer report fails the run.
set -e
fuzzer=$1
shift
corpus=$(mktemp -d /tmp/rtsp_fuzz.XXXXXX)
trap 'rm -rf "$corpus"' EXIT
printf '\000OPTIONS rtsp://10.0.0.1:554/0 RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: x\r\n\r\n' > "$corpus/options"
printf '\020DESCRIBE rtsp://10.0.0.1/0 RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Basic YWRtaW46dHVsaXA=\r\n\r\n' > "$corpus/describe"
printf '\010SETUP rtsp://10.0.0.1/0/track2 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=5002-5003\r\n\r\n' > "$corpus/setup"
printf '\004$\001\000\010abcdefghPLAY rtsp://h/0 RTSP/1.0\r\nSession: 5;timeout=60\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n' > "$corpus/frame"
# Not exec: the trap must still remove the corpus when the fuzzer ends.
status=0
"$fuzzer" "$@" "$corpus" || status=$?
exit "$status"
