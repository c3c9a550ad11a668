#!/bin/sh
# Runs the SIP message fuzz target briefly on a fresh corpus seeded with the
# requests a platform sends; any crash, leak or sanitizer report fails the run.
set -e
fuzzer=$1
shift
corpus=$(mktemp -d /tmp/sip_fuzz.XXXXXX)
trap 'rm -rf "$corpus"' EXIT
head='Via: SIP/2.0/UDP 127.0.0.1:5060;rport;branch=z9hG4bK1\r\nFrom: <sip:34020000002000000001@127.0.0.1>;tag=a\r\nTo: <sip:34020000001320000001@127.0.0.1>\r\nCall-ID: c1\r\n'
printf "MESSAGE sip:34020000001320000001@127.0.0.1 SIP/2.0\r\n${head}CSeq: 1 MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\nContent-Length: 60\r\n\r\n<Query><CmdType>Catalog</CmdType><SN>17</SN></Query>        " > "$corpus/catalog"
printf "OPTIONS sip:34020000001320000001@127.0.0.1 SIP/2.0\r\n${head}CSeq: 2 OPTIONS\r\nContent-Length: 0\r\n\r\n" > "$corpus/options"
printf "INVITE sip:34020000001320000001@127.0.0.1 SIP/2.0\r\n${head}CSeq: 3 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: 118\r\n\r\nv=0\r\no=x 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 9 TCP/RTP/AVP 96\r\na=rtpmap:96 PS/90000\r\ny=1\r\n" > "$corpus/invite"
printf "BYE sip:34020000001320000001@127.0.0.1 SIP/2.0\r\n${head}CSeq: 4 BYE\r\nContent-Length: 0\r\n\r\n" > "$corpus/bye"
printf "SIP/2.0 401 Unauthorized\r\n${head}CSeq: 1 REGISTER\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n" > "$corpus/challenge"
# Inputs that once crashed stay in the corpus as regression cases.
cp "$(dirname "$0")"/cases/* "$corpus"/
# Not exec: the trap must still remove the corpus when the fuzzer ends.
status=0
"$fuzzer" "$@" "$corpus" || status=$?
exit "$status"
