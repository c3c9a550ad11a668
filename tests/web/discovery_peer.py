#!/usr/bin/env python3
"""Peers of the unit's discovery services, run on the sandbox's LAN side.

  discovery_peer.py probe MESSAGE_ID       multicast a WS-Discovery Probe, print the answers
  discovery_peer.py datagram HEX           multicast any datagram to port 3702, print the answers
  discovery_peer.py finder-probe LENGTH    broadcast a finder probe of LENGTH bytes, print the answers
  discovery_peer.py finder-send HEX        send a finder record to the unit, print the answers

Answers are collected for a few seconds and printed one a line: the sender
("address:port"), a blank, and the payload (WS-Discovery answers as text, finder
records in hex).
"""
import socket
import sys
import time

UNIT = "192.168.1.100"
GROUP = "239.255.255.250"

PROBE = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
    'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
    'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
    'xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
    "<s:Header><a:MessageID>{id}</a:MessageID>"
    "<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
    "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header>"
    "<s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body></s:Envelope>"
)


def collect(sock, seconds, as_text):
    answers = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            data, sender = sock.recvfrom(65536)
        except socket.timeout:
            break
        payload = data.decode("utf-8", "replace").replace("\n", " ") if as_text else data.hex()
        answers.append("%s:%d %s" % (sender[0], sender[1], payload))
    return answers


def multicast(payload):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    sock.sendto(payload, (GROUP, 3702))
    return collect(sock, 3, True)


def finder(payload, destination):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", 40000))
    sock.sendto(payload, (destination, 34462))
    return collect(sock, 3, False)


def main():
    what, arg = sys.argv[1], sys.argv[2]
    if what == "probe":
        answers = multicast(PROBE.format(id=arg).encode())
    elif what == "datagram":
        answers = multicast(bytes.fromhex(arg))
    elif what == "finder-probe":
        record = (100).to_bytes(4, "little") + bytes(int(arg) - 4)
        answers = finder(record, "192.168.1.255")
    elif what == "finder-send":
        answers = finder(bytes.fromhex(arg), UNIT)
    else:
        sys.exit("unknown request " + what)
    for answer in answers:
        print(answer)


if __name__ == "__main__":
    main()
