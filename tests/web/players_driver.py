#!/usr/bin/python3
"""Plays the unit's HLS, HTTP-FLV and HTTP-TS streams in headless Chromium (hls.js and
mpegts.js, tests/web/players.html), makes a settings change through the API once every
player is playing, and checks that each video's currentTime keeps advancing after it.
Prints one JSON object; exits non-zero when a player did not play on."""

import argparse
import json
import os
import subprocess
import sys
import time

import websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import headless_chromium  # noqa: E402


class page:
    def __init__(self, ws_url):
        self.ws = websocket.create_connection(ws_url, timeout=30)
        self.next_id = 0

    def send(self, method, params=None):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params or {}}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})

    def state(self):
        r = self.send("Runtime.evaluate", {"expression": "window.players_state ? window.players_state() : ''",
                                           "returnByValue": True})
        value = r.get("result", {}).get("value")
        return json.loads(value) if value else None


def api(base, user, password, path):
    return subprocess.run(["curl", "-s", "-m", "20", "--digest", "-u", f"{user}:{password}", base + path],
                          capture_output=True, text=True).stdout


def wait_for(p, done, timeout):
    end = time.time() + timeout
    state = None
    while time.time() < end:
        state = p.state()
        if state and done(state):
            return state, True
        time.sleep(0.5)
    return state, False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base", default="http://127.0.0.1")
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="tulip")
    parser.add_argument("--change", required=True, help="API path and query of the settings change")
    parser.add_argument("--profile", required=True)
    parser.add_argument("--screenshot", default="")
    args = parser.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    url = "file://" + os.path.join(here, "players.html") + "?base=" + args.base
    browser, ws_url = headless_chromium.start(
        args.profile, ["--autoplay-policy=no-user-gesture-required", "--allow-file-access-from-files"])
    players = ("hls", "flv", "ts")
    report = {}
    try:
        p = page(ws_url)
        p.send("Page.enable")
        p.send("Page.navigate", {"url": url})
        report["before"], playing = wait_for(p, lambda s: all(s[k] > 1.0 for k in players), 120)
        report["playing"] = playing
        if playing:
            report["change"] = api(args.base, args.user, args.password, args.change)
            at = p.state()
            report["at_change"] = at
            report["after"], report["advanced"] = wait_for(
                p, lambda s: all(s[k] > at[k] + 4.0 for k in players), 120)
        if args.screenshot:
            import base64
            shot = p.send("Page.captureScreenshot", {"format": "png"})
            with open(args.screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
    finally:
        browser.kill()
        browser.wait()
    print(json.dumps(report))
    return 0 if report.get("advanced") else 1


if __name__ == "__main__":
    sys.exit(main())
