#!/usr/bin/python3
"""Reads the unit's status and stream URL pages in headless Chromium while the unit's
streams are stopped (debug_off_stream): prints one JSON object with the status page's
text, the rows it marks as failed, and for each stream of the URL page whether it is
marked stopped and which URLs it lists as live. Exits non-zero when a step fails."""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import headless_chromium  # noqa: E402
from webui_driver import devtools, end_browser, open_page, open_unit  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base", default="http://127.0.0.1")
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", required=True)
    parser.add_argument("--profile", required=True, help="a fresh folder for the browser profile")
    args = parser.parse_args()

    browser, ws_url = headless_chromium.start(args.profile, ["--window-size=1200,1400"])
    seen = {}
    try:
        dt = devtools(ws_url, args.user, args.password)
        open_unit(dt, args.base)
        dt.click("#tabs button[data-page=status]")
        dt.wait_for("(() => { const b = document.querySelector('#status-report');"
                    " return b && b.dataset.updated; })()", timeout=60)
        seen["status_text"] = dt.evaluate("document.querySelector('#status-report').textContent")
        seen["failed_rows"] = dt.evaluate(
            "[...document.querySelectorAll('#status-report tr.failed')].map(r => r.textContent)")
        open_page(dt, "urls")
        seen["urls"] = dt.evaluate("""Object.fromEntries([...document.querySelectorAll('#page fieldset[data-stream]')]
            .map(f => [f.dataset.stream, {stopped: f.dataset.stopped === 'yes',
                                          live: [...f.querySelectorAll('tr[data-kind]')].map(r => r.dataset.kind),
                                          text: f.textContent}]))""")
    except Exception as error:  # report what was seen so far, then fail
        seen["error"] = str(error)
    finally:
        end_browser(browser)
    print(json.dumps(seen))
    return 1 if "error" in seen else 0


if __name__ == "__main__":
    sys.exit(main())
