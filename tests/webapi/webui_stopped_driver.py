#!/usr/bin/python3
"""Reads the unit's status and stream URL pages in headless Chromium while the unit's
streams are stopped (debug_off_stream): prints one JSON object with the status page's
text, the rows it marks as failed, and for each stream of the URL page whether it is
marked stopped and which URLs it lists as live. Exits non-zero when a step fails."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import devtools_session  # noqa: E402
from webui_driver import open_page, open_unit  # noqa: E402


def main():
    parser = devtools_session.session_arguments()
    parser.add_argument("--base", default="http://127.0.0.1")
    args = parser.parse_args()

    def steps(dt, seen):
        # The start page is the status page: it is drawn again, and read once that
        # drawing is done (a box of the first drawing may still be in the page).
        open_unit(dt, args.base)
        open_page(dt, "status", timeout=60)
        seen["status_text"] = dt.evaluate("document.querySelector('#status-report').textContent")
        seen["failed_rows"] = dt.evaluate(
            "[...document.querySelectorAll('#status-report tr.failed')].map(r => r.textContent)")
        open_page(dt, "urls")
        seen["urls"] = dt.evaluate("""Object.fromEntries([...document.querySelectorAll('#page fieldset[data-stream]')]
            .map(f => [f.dataset.stream, {stopped: f.dataset.stopped === 'yes',
                                          live: [...f.querySelectorAll('tr[data-kind]')].map(r => r.dataset.kind),
                                          text: f.textContent}]))""")

    return devtools_session.run(args, steps, ["--window-size=1200,1400"])


if __name__ == "__main__":
    sys.exit(main())
