"""Starts Debian's Chromium headless with its DevTools endpoint on a free loopback port,
so that browser tests can run side by side, and returns the process and the WebSocket
address of its first page.

Chromium refuses a DevTools WebSocket whose Origin it was not told to allow ("403
Forbidden"; some of the versions Debian 12 ships do, later ones let a loopback origin
through): the drivers' WebSocket client sends the endpoint's own origin, which is
allowed here."""

import json
import socket
import subprocess
import time
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start(profile, extra_args=(), timeout=60):
    port = free_port()
    browser = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
         f"--remote-debugging-port={port}", f"--remote-allow-origins=http://127.0.0.1:{port}",
         "--user-data-dir=" + profile, *extra_args, "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.time() + timeout
    while time.time() < end:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list") as reply:
                pages = [t for t in json.load(reply) if t["type"] == "page"]
            if pages:
                return browser, pages[0]["webSocketDebuggerUrl"]
        except OSError:
            pass
        time.sleep(0.2)
    browser.kill()
    raise RuntimeError("chromium did not start")
