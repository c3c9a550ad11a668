#!/usr/bin/env python3
"""A multicast receiver on the LAN side, as a peer's program holds one: a UDP socket
bound to the interface (SO_BINDTODEVICE) and to the group's port, joined once to the
group on that interface and never again. Prints "joined IFINDEX" once, then
"received N" (datagrams so far) at most twice a second while datagrams come."""
import argparse
import socket
import struct
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--interface", default="lan0")
parser.add_argument("--group", default="238.0.0.1")
parser.add_argument("--port", type=int, default=1234)
args = parser.parse_args()

index = socket.if_nametoindex(args.interface)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, args.interface.encode())
s.bind((args.group, args.port))
# struct ip_mreqn: group, local address (any), interface index.
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton(args.group) + socket.inet_aton("0.0.0.0") + struct.pack("=i", index))
print("joined %d" % index, flush=True)
count = 0
shown = 0.0
while True:
    s.recv(65536)
    count += 1
    now = time.monotonic()
    if now - shown >= 0.5:
        print("received %d" % count, flush=True)
        shown = now
