#!/usr/bin/env python3
"""Listens for SAP announcements (224.2.127.254:9875) and prints one line per packet:

    announce ID SDP-LINES     (the SDP's lines joined by "|")
    delete ID SDP-LINES

ID is the message identifier hash. Lines are flushed at once so that a test can
read them while it runs; it runs until it is stopped.
"""
import socket
import struct
import sys


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("224.2.127.254", 9875))
    membership = struct.pack("4s4s", socket.inet_aton("224.2.127.254"), socket.inet_aton("0.0.0.0"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    sys.stdout.write("listening\n")
    sys.stdout.flush()
    while True:
        packet = sock.recv(65536)
        if len(packet) < 8 or packet[0] >> 5 != 1:
            continue
        kind = "delete" if packet[0] & 0x04 else "announce"
        ident = struct.unpack("<H", packet[2:4])[0]
        body = packet[8 + 4 * packet[1]:]
        if body.startswith(b"application/sdp\0"):
            body = body[16:]
        sdp = body.decode("utf-8", "replace").strip().replace("\r\n", "|")
        sys.stdout.write("%s %d %s\n" % (kind, ident, sdp))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
