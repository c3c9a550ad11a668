#!/usr/bin/python3
"""Drives the unit's web UI in headless Chromium on a 1366x768 screen and on a
390-pixel phone screen: a refused value is shown next to its field after the page
was read again; the codec list offers what the unit encodes; the status page shows
readable names with units; a stream whose encoder failed is not listed as live; no
page scrolls sideways on the phone and its pickers stay on screen; and a reboot shows
its progress and the page reloads by itself once the unit is back (the test restarts
the unit when the reboot is asked for). Keeps a screenshot of each step. Prints one
JSON object with what it saw; exits non-zero when a step fails."""

import json
import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import headless_chromium  # noqa: E402
from devtools_session import devtools, end_browser, session_arguments  # noqa: E402
from webui_driver import open_page  # noqa: E402


class browser_page(devtools):
    """The shared DevTools client; it also accepts the page's confirmation questions."""

    requested = []

    def handle_event(self, message):
        if message.get("method") == "Page.javascriptDialogOpening":
            self.send("Page.handleJavaScriptDialog", {"accept": True}, wait=False)
            return
        if message.get("method") == "Fetch.requestPaused":
            self.requested.append(message["params"]["request"]["url"])
        super().handle_event(message)

    def fetches_of(self, path):
        return sum(1 for url in self.requested if url.split("?")[0].endswith(path))

    def evaluate(self, expression):
        """The value of the expression; an exception thrown in the page is raised here."""
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise RuntimeError("page: " + details.get("exception", {}).get("description", details.get("text", "")))
        return result.get("result", {}).get("value")

    def evaluate_quietly(self, expression):
        """None while the page is being replaced (its context is gone for a moment)."""
        try:
            return self.evaluate(expression)
        except RuntimeError:
            return None

    def wait_quietly(self, expression, timeout):
        end = time.time() + timeout
        while time.time() < end:
            if self.evaluate_quietly(expression):
                return True
            self.pump(0.2)
        raise RuntimeError("timed out waiting for " + expression)


def refused_value_inline(dt, args, seen):
    """A host name the unit refuses: the reply is shown beside the field, which shows
    the stored name again."""
    open_page(dt, "system")
    dt.type_into("#page input[name=hostname]", args.bad_hostname)
    dt.click("#page button.save")
    dt.wait_for("(() => { const m = document.querySelector('#page .field[data-field=hostname] .message');"
                " return document.querySelector('#page').dataset.ready === 'yes' && m && !m.hidden; })()")
    seen["refused"] = dt.evaluate("""(() => {
        const box = document.querySelector('#page .field[data-field=hostname]');
        const input = box.querySelector('input'), message = box.querySelector('.message');
        const i = input.getBoundingClientRect(), m = message.getBoundingClientRect();
        const save = document.querySelector('#page .save-message');
        return {message: message.textContent, kind: message.className, shown_value: input.value,
                gap: Math.round(m.top - i.bottom), in_view: m.top >= 0 && m.bottom <= innerHeight,
                save_message: save.textContent, status: document.querySelector('#status').textContent,
                status_top: Math.round(document.querySelector('#status').getBoundingClientRect().top)};
    })()""")
    dt.screenshot(os.path.join(args.artifacts, "webui_refused_inline.png"), beyond=False)
    # The key table marks the fields that apply at the next start and offers the restart.
    seen["next_start"] = dt.evaluate("""(() => ({
        ip: document.querySelector('#page input[name=ip]').classList.contains('next-start'),
        udp_ttl: document.querySelector('#page input[name=udp_ttl]').classList.contains('next-start'),
        restart_offered: !document.querySelector('#page .restart-now').hidden}))()""")


def codec_choices(dt, seen):
    open_page(dt, "streams")
    seen["codec_choices"] = dt.evaluate(
        "[...document.querySelectorAll('#page select[name=venc_codec] option')].map(o => o.textContent)")
    seen["profile_choices"] = dt.evaluate(
        "[...document.querySelectorAll('#page select[name=venc_profile] option')].map(o => o.textContent)")
    open_page(dt, "overlays")
    seen["overlay_controls"] = dt.evaluate("""(() => {
        const type = document.querySelector('#page select[name=type]');
        const colour = document.querySelector('#page .field[data-field=color] input[type=color]');
        return {type: type ? [...type.options].map(o => o.textContent) : null,
                colour_picker: colour ? colour.value : null,
                colour_sent: document.querySelector('#page input[name=color]').value};
    })()""")


def status_and_urls(dt, args, seen):
    dt.click("#tabs button[data-page=status]")
    dt.wait_for("(() => { const b = document.querySelector('#status-report');"
                " return b && b.dataset.updated; })()", timeout=60)
    seen["status_rows"] = dt.evaluate("""Object.fromEntries([...document.querySelectorAll(
        '#status-report fieldset:first-child tr')].map(r => [r.cells[0].textContent, r.cells[1].textContent]))""")
    seen["status_failed_rows"] = dt.evaluate(
        "[...document.querySelectorAll('#status-report tr.failed')].map(r => r.textContent)")
    open_page(dt, "urls")
    seen["url_streams"] = dt.evaluate("""Object.fromEntries([...document.querySelectorAll('#page fieldset[data-stream]')]
        .map(f => [f.dataset.stream, {failed: f.dataset.failed === 'yes',
                                      live: f.querySelectorAll('tr[data-kind]').length}]))""")
    dt.screenshot(os.path.join(args.artifacts, "webui_urls_failed_stream.png"))


def phone_width(dt, args, seen):
    """Every page at 390 pixels: nothing wider than the screen, the pickers on it."""
    dt.send("Emulation.setDeviceMetricsOverride", {"width": 390, "height": 844, "deviceScaleFactor": 1,
                                                    "mobile": True})
    seen["phone"] = {}
    for page in ("status", "system", "input", "streams", "overlays", "advanced", "urls"):
        open_page(dt, page)
        seen["phone"][page] = dt.evaluate("""(() => {
            const width = document.documentElement.clientWidth;
            const off = [...document.querySelectorAll('#page *, #tabs button')].filter(e => {
                const r = e.getBoundingClientRect();
                return r.width > 0 && (r.right > width + 1 || r.left < -1);
            }).map(e => e.tagName + (e.name ? '[' + e.name + ']' : ''));
            const pickers = [...document.querySelectorAll('#page .selectors select')];
            const on = pickers.filter(s => { const r = s.getBoundingClientRect(); return r.left >= 0 && r.right <= width; });
            return {scroll_width: document.documentElement.scrollWidth, width, off: off.slice(0, 5),
                    pickers_off: pickers.length - on.length, pickers: pickers.length};
        })()""")
        dt.screenshot(os.path.join(args.artifacts, f"webui_phone_{page}.png"))
    dt.send("Emulation.clearDeviceMetricsOverride")


def reboot_comes_back(dt, args, seen):
    """Reboot from the status page: progress while the unit is away, then a reload."""
    dt.click("#tabs button[data-page=status]")
    dt.wait_for("document.querySelector('#page').dataset.ready === 'yes'")
    dt.evaluate("window.before_reboot = true")
    dt.click(".actions button:nth-of-type(1)")
    dt.wait_for("(() => { const m = document.querySelector('.actions .message');"
                " return m && /waiting for the unit/.test(m.textContent); })()", timeout=60)
    seen["reboot_progress"] = dt.evaluate("document.querySelector('.actions .message').textContent")
    seen["reboot_bar_shown"] = dt.evaluate("!document.querySelector('.actions progress').hidden")
    dt.screenshot(os.path.join(args.artifacts, "webui_reboot_progress.png"), beyond=False)
    # The unit goes down only after its reply (a real reboot waits some seconds): the
    # test restarts it once this line is out.
    print("reboot progress shown", flush=True)
    # The test restarts the unit; the page reloads once the unit answers again.
    dt.wait_quietly("window.before_reboot === undefined && document.readyState === 'complete' &&"
                    " document.querySelector('#page').dataset.ready === 'yes'", timeout=args.reboot_wait)
    seen["reloaded_page"] = dt.evaluate("document.querySelector('#page').dataset.page")
    dt.screenshot(os.path.join(args.artifacts, "webui_after_reboot.png"), beyond=False)


def main():
    parser = session_arguments()
    parser.add_argument("--base", default="http://127.0.0.1")
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--bad-hostname", default="unit;reboot")
    parser.add_argument("--reboot-wait", type=float, default=400)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    browser, ws_url = headless_chromium.start(args.profile, ["--window-size=1366,768"])
    seen = {}
    try:
        dt = browser_page(ws_url, args.user, args.password)
        dt.send("Page.enable")
        dt.send("Runtime.enable")
        dt.send("Fetch.enable", {"handleAuthRequests": True, "patterns": [{"urlPattern": "*"}]})
        dt.send("Emulation.setDeviceMetricsOverride", {"width": 1366, "height": 768, "deviceScaleFactor": 1,
                                                        "mobile": False})
        dt.send("Page.navigate", {"url": args.base + "/indexE.html"}, wait=True)
        dt.wait_for("document.readyState === 'complete' && document.querySelectorAll('#tabs button').length === 7"
                    " && document.querySelector('#page').dataset.ready === 'yes'", timeout=60)
        refused_value_inline(dt, args, seen)
        codec_choices(dt, seen)
        status_and_urls(dt, args, seen)
        phone_width(dt, args, seen)
        dt.send("Emulation.setDeviceMetricsOverride", {"width": 1366, "height": 768, "deviceScaleFactor": 1,
                                                        "mobile": False})
        # One page load asks for the key table once, however many pages it opened.
        seen["key_table_fetches"] = dt.fetches_of("/get_keys")
        reboot_comes_back(dt, args, seen)
    except Exception as error:  # report what was seen so far and where it stopped, then fail
        seen["error"] = str(error)
        seen["error_at"] = traceback.format_exc().splitlines()[-14:]
    finally:
        end_browser(browser)
    print(json.dumps(seen), flush=True)
    return 1 if "error" in seen else 0


if __name__ == "__main__":
    sys.exit(main())
