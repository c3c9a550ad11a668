"""The web UI drivers' browser session: a headless Chromium (headless_chromium) with
a DevTools client on its first page that answers the unit's authentication
challenges with the given account, and the frame every driver runs its steps in:
start the browser, connect, run the steps, end the browser, print what was seen."""

import argparse
import base64
import json
import subprocess
import time

import websocket

import headless_chromium


class devtools:
    """A DevTools connection to one page: commands with their replies, events served
    while waiting (paused requests go on, authentication challenges are answered and
    their schemes kept in auth_schemes), and the page actions the drivers use."""

    def __init__(self, ws_url, user, password):
        self.ws = websocket.create_connection(ws_url, timeout=30)
        self.next_id = 0
        self.user = user
        self.password = password
        self.auth_schemes = []

    def handle_event(self, message):
        method = message.get("method")
        params = message.get("params", {})
        if method == "Fetch.requestPaused":
            self.send("Fetch.continueRequest", {"requestId": params["requestId"]}, wait=False)
        elif method == "Fetch.authRequired":
            self.auth_schemes.append(params["authChallenge"]["scheme"])
            self.send("Fetch.continueWithAuth", {
                "requestId": params["requestId"],
                "authChallengeResponse": {"response": "ProvideCredentials", "username": self.user,
                                          "password": self.password}}, wait=False)

    def send(self, method, params=None, wait=True):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params or {}}))
        if not wait:
            return None
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == my_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            self.handle_event(message)

    def pump(self, seconds):
        """Serves events for a while (requests paused for authentication go on)."""
        end = time.time() + seconds
        self.ws.settimeout(0.05)
        try:
            while time.time() < end:
                try:
                    self.handle_event(json.loads(self.ws.recv()))
                except websocket.WebSocketTimeoutException:
                    pass
        finally:
            self.ws.settimeout(30)

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        return result.get("result", {}).get("value")

    def wait_for(self, expression, timeout=20):
        """The expression's first truthy value, read again until the timeout."""
        end = time.time() + timeout
        while time.time() < end:
            value = self.evaluate(expression)
            if value:
                return value
            self.pump(0.1)
        raise RuntimeError("timed out waiting for " + expression)

    def click(self, selector):
        box = self.evaluate(f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
                            " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
                            " return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        for kind in ("mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1], "button": "left",
                                                   "clickCount": 1})

    def type_into(self, selector, text):
        self.click(selector)
        self.evaluate(f"document.querySelector({json.dumps(selector)}).select()")
        self.send("Input.insertText", {"text": text})

    def screenshot(self, path, beyond=True):
        """The whole page, or with beyond=False what the screen shows."""
        data = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": beyond})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


def end_browser(browser):
    """Asks Chromium to quit, and kills it when it has not within ten seconds."""
    browser.terminate()
    try:
        browser.wait(10)
    except subprocess.TimeoutExpired:
        browser.kill()


def session_arguments():
    """A parser of the options every session takes (the unit's account and a fresh
    profile folder), for a driver to add its own to."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", required=True)
    parser.add_argument("--profile", required=True, help="a fresh folder for the browser profile")
    return parser


def run(args, steps, browser_args=(), indent=None):
    """Starts Chromium with the profile folder of args (session_arguments) and
    browser_args, connects a devtools client with the account of args and calls
    steps(client, seen), seen being a dict the steps fill; then ends the browser. A
    step that fails leaves its error in seen. Prints seen as one JSON object (indented
    by indent) and gives the exit status: 1 after an error, else 0."""
    browser, ws_url = headless_chromium.start(args.profile, browser_args)
    seen = {}
    try:
        steps(devtools(ws_url, args.user, args.password), seen)
    except Exception as error:  # report what was seen so far, then fail
        seen["error"] = str(error)
    finally:
        end_browser(browser)
    print(json.dumps(seen, indent=indent))
    return 1 if "error" in seen else 0
