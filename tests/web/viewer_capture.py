#!/usr/bin/python3
"""Stays connected to a stream of the unit the way a viewer does and keeps what it gets.

  viewer_capture.py raw URL FILE     the response body of a live stream (HTTP-TS, FLV,
                                     private packets), until terminated
  viewer_capture.py hls URL FOLDER   the playlist, reloaded every half second (each new
                                     text kept as playlist-N.m3u8) and every listed segment
                                     once (as the name it is listed under)
"""
import os
import signal
import socket
import sys
import time
import urllib.parse
import urllib.request

stop = False


def on_term(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)


def raw(url, path):
    u = urllib.parse.urlsplit(url)
    s = socket.create_connection((u.hostname, u.port or 80), timeout=60)
    s.sendall(f"GET {u.path} HTTP/1.1\r\nHost: unit\r\n\r\n".encode())
    s.settimeout(0.5)
    head = b""
    with open(path, "wb") as out:
        while not stop:
            try:
                data = s.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            if head is not None:
                head += data
                end = head.find(b"\r\n\r\n")
                if end < 0:
                    continue
                data, head = head[end + 4:], None
            out.write(data)
            out.flush()


def hls(url, folder):
    base = url.rsplit("/", 1)[0] + "/"
    seen_text, fetched, n = None, set(), 0
    while not stop:
        try:
            text = urllib.request.urlopen(url, timeout=10).read().decode()
        except Exception:
            time.sleep(0.5)
            continue
        if text != seen_text:
            seen_text = text
            with open(os.path.join(folder, f"playlist-{n:04d}.m3u8"), "w") as f:
                f.write(text)
            n += 1
            for line in text.splitlines():
                if line and not line.startswith("#") and line not in fetched:
                    try:
                        data = urllib.request.urlopen(base + line, timeout=10).read()
                    except Exception:
                        continue
                    fetched.add(line)
                    with open(os.path.join(folder, line), "wb") as f:
                        f.write(data)
        time.sleep(0.5)


if __name__ == "__main__":
    {"raw": raw, "hls": hls}[sys.argv[1]](sys.argv[2], sys.argv[3])
