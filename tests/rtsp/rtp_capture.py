#!/usr/bin/env python3
"""Plays an RTSP stream and prints one line per RTP or RTCP packet it receives.

usage: rtp_capture.py URL tcp|udp [PACKETS [garbage|stall]]

DESCRIBE ("described track1:PT track2:PT", then "clock TRACK RATE" per track),
SETUP of every track the description
lists (interleaved channels 0-1, 2-3, ... or client ports), PLAY; then, until it
is stopped, the server closes, or (PACKETS > 0) every track brought that many RTP
packets, for each packet:
    rtp TRACK PT SSRC SEQ TIMESTAMP
    rtcp TRACK TYPE SSRC [RTPTIME PACKETS NTP_US]     (per part of a compound packet)
and "closed" when the server ends the connection. Lines are flushed at once so
that a test can read them while it runs. Like a player, it keeps its session
with a GET_PARAMETER every half of the session's announced timeout. "garbage"
sends bytes that are no RTCP on an interleaved channel after PLAY and then reads
on; "stall" never reads after PLAY (with a small receive buffer).
"""
import re
import select
import socket
import struct
import sys
import time
from urllib.parse import urlparse


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Connection:
    def __init__(self, url, small_buffer=False):
        u = urlparse(url)
        self.url = url
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if small_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(30)
        self.sock.connect((u.hostname, u.port or 554))
        self.buffer = b""
        self.cseq = 0
        self.session = None
        self.timeout = 60

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buffer += data

    def request(self, method, url, headers=""):
        self.cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s" % (method, url, self.cseq, headers)
        if self.session:
            text += "Session: %s\r\n" % self.session
        self.sock.sendall((text + "\r\n").encode())
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if self.buffer[:1] != b"$" and end >= 0:
                break
            if self.buffer[:1] == b"$" and len(self.buffer) >= 4:
                size = struct.unpack(">H", self.buffer[2:4])[0]
                if len(self.buffer) >= 4 + size:
                    self.buffer = self.buffer[4 + size:]
                    continue
            self.fill()
        head = self.buffer[:end].decode("latin-1")
        self.buffer = self.buffer[end + 4:]
        length = re.search(r"Content-Length:\s*(\d+)", head, re.I)
        body = b""
        if length:
            while len(self.buffer) < int(length.group(1)):
                self.fill()
            body = self.buffer[: int(length.group(1))]
            self.buffer = self.buffer[int(length.group(1)):]
        if not head.startswith("RTSP/1.0 200"):
            raise RuntimeError(head)
        session = re.search(r"Session:\s*([^;\r\n]+)(?:;\s*timeout=(\d+))?", head, re.I)
        if session:
            self.session = session.group(1).strip()
            if session.group(2):
                self.timeout = int(session.group(2))
        return head, body.decode("latin-1")


def report(track, packet):
    if len(packet) < 8 or packet[0] >> 6 != 2:
        return
    if 200 <= packet[1] <= 204:
        at = 0
        while at + 8 <= len(packet):
            kind = packet[at + 1]
            size = 4 * (struct.unpack(">H", packet[at + 2:at + 4])[0] + 1)
            ssrc = struct.unpack(">I", packet[at + 4:at + 8])[0]
            if kind == 200 and at + 28 <= len(packet):
                seconds, fraction, rtp_time, count = struct.unpack(">IIII", packet[at + 8:at + 24])
                ntp_us = seconds * 1000000 + fraction * 1000000 // (1 << 32)
                out("rtcp %d %d %d %d %d %d" % (track, kind, ssrc, rtp_time, count, ntp_us))
            else:
                out("rtcp %d %d %d" % (track, kind, ssrc))
            at += size
        return
    if len(packet) < 12:
        return
    seq, ts, ssrc = struct.unpack(">HII", packet[2:12])
    out("rtp %d %d %d %d %d" % (track, packet[1] & 0x7F, ssrc, seq, ts))


def main():
    url, transport = sys.argv[1], sys.argv[2]
    wanted = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    mode = sys.argv[4] if len(sys.argv) > 4 else ""
    c = Connection(url, mode == "stall")
    _, sdp = c.request("DESCRIBE", url, "Accept: application/sdp\r\n")
    tracks = re.findall(r"m=\w+ \d+ [A-Z/]+ (\d+)\s+(?:[^m].*\s+)*?a=control:(track\d+)", sdp)
    controls = [control for _, control in tracks]
    out("described " + " ".join("%s:%s" % (control, pt) for pt, control in tracks))
    for i, (pt, _) in enumerate(tracks):
        rate = re.search(r"a=rtpmap:%s [^/\s]+/(\d+)" % pt, sdp)
        out("clock %d %s" % (i, rate.group(1) if rate else "90000"))
    sockets = []
    for i, control in enumerate(controls):
        if transport == "tcp":
            spec = "RTP/AVP/TCP;unicast;interleaved=%d-%d" % (2 * i, 2 * i + 1)
        else:
            rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rtp.bind(("0.0.0.0", 0))
            port = rtp.getsockname()[1]
            rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                rtcp.bind(("0.0.0.0", port + 1))
            except OSError:
                rtcp.bind(("0.0.0.0", 0))
            sockets += [(rtp, i), (rtcp, i)]
            spec = "RTP/AVP;unicast;client_port=%d-%d" % (port, rtcp.getsockname()[1])
        c.request("SETUP", url.rstrip("/") + "/" + control, "Transport: %s\r\n" % spec)
    c.request("PLAY", url, "Range: npt=0.000-\r\n")
    out("playing")
    if mode == "stall":
        while True:
            time.sleep(3600)
    if mode == "garbage":
        c.sock.sendall(b"$\x01\x00\x08" + b"\x47junk!!!")
    counts = {}

    def counted(track, packet):
        report(track, packet)
        if len(packet) >= 12 and not 200 <= packet[1] <= 204:
            counts[track] = counts.get(track, 0) + 1

    def done():
        return wanted > 0 and len(counts) >= len(controls) and min(counts.values()) >= wanted

    def keep_alive():
        # The reply comes among the media and is skipped there.
        c.cseq += 1
        c.sock.sendall(("GET_PARAMETER %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n"
                        % (url, c.cseq, c.session)).encode())

    last_sent = time.monotonic()
    try:
        while not done():
            if time.monotonic() - last_sent >= c.timeout / 2:
                keep_alive()
                last_sent = time.monotonic()
            readable, _, _ = select.select([c.sock] + [s for s, _ in sockets], [], [], 1)
            if not readable:
                continue
            for s in readable:
                if s is c.sock:
                    c.fill()
                    while True:
                        if c.buffer[:5] == b"RTSP/":
                            # A reply to a keep-alive: not media.
                            end = c.buffer.find(b"\r\n\r\n")
                            if end < 0:
                                break
                            length = re.search(rb"Content-Length:\s*(\d+)", c.buffer[:end], re.I)
                            skip = end + 4 + (int(length.group(1)) if length else 0)
                            if len(c.buffer) < skip:
                                break
                            c.buffer = c.buffer[skip:]
                            continue
                        if len(c.buffer) < 4 or c.buffer[:1] != b"$":
                            break
                        size = struct.unpack(">H", c.buffer[2:4])[0]
                        if len(c.buffer) < 4 + size:
                            break
                        counted(c.buffer[1] // 2, c.buffer[4:4 + size])
                        c.buffer = c.buffer[4 + size:]
                    if c.buffer[:1] not in (b"", b"$", b"R"):
                        c.buffer = b""  # a request of the server: not media
                else:
                    data = s.recv(65536)
                    counted(dict(sockets)[s], data)
    except (EOFError, ConnectionError):
        out("closed")


if __name__ == "__main__":
    main()
