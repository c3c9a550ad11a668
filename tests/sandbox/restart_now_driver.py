#!/usr/bin/python3
"""Drives the unit's web UI in headless Chromium through a restart that applies a
next-start setting: on the system page the second web port gets a new value and is
saved, "Restart now" is pressed (its question accepted), and the page follows the
unit down and back by itself. Then the system page shows the stored port again.
Prints one JSON object with what it saw; exits non-zero when a step fails."""

import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "webapi"))
sys.path.insert(0, os.path.join(here, "..", "support"))
from devtools_session import run, session_arguments  # noqa: E402
from webui_driver import open_unit, open_page  # noqa: E402

PORT_FIELD = "#page [name=http_port][data-original]"


def reloaded_yet(dt, expression):
    """Whether the expression holds; no while the page is being replaced."""
    try:
        return dt.evaluate(expression)
    except RuntimeError:
        return False


def restart_applies_the_port(dt, args, seen):
    open_page(dt, "system")
    seen["port_before"] = dt.evaluate(f"document.querySelector('{PORT_FIELD}').value")
    dt.type_into(PORT_FIELD, args.new_port)
    dt.click("#page .save-bar button.save")
    # The save's outcome is shown on the page drawn again after it (whose buttons are new).
    dt.wait_for("(() => { const m = document.querySelector('#page .save-message'),"
                " b = document.querySelector('#page .restart-now');"
                " return document.querySelector('#page').dataset.ready === 'yes' && m && !m.hidden &&"
                " !/Saving/.test(m.textContent) && b && !b.hidden; })()", timeout=60)
    seen["save_message"] = dt.evaluate("document.querySelector('#page .save-message').textContent")
    seen["saved_value"] = dt.evaluate(f"document.querySelector('{PORT_FIELD}').value")
    # The page's question before the restart is answered yes.
    dt.evaluate("window.before_restart = true; window.confirm = () => true")
    dt.click("#page .restart-now button")
    dt.wait_for("(() => { const m = document.querySelector('#page .restart-now .message');"
                " return m && /waiting for the unit/.test(m.textContent); })()", timeout=60)
    seen["progress"] = dt.evaluate("document.querySelector('#page .restart-now .message').textContent")
    print("restart asked", flush=True)
    # The page reloads by itself once the unit answers again.
    reloaded = ("window.before_restart === undefined && document.readyState === 'complete' &&"
                " document.querySelectorAll('#tabs button').length === 7")
    end = time.time() + args.wait
    while not reloaded_yet(dt, reloaded):
        if time.time() > end:
            raise RuntimeError("the page did not reload after the restart")
        dt.pump(0.5)
    open_page(dt, "system", timeout=60)
    seen["port_after"] = dt.evaluate(f"document.querySelector('{PORT_FIELD}').value")
    seen["address"] = dt.evaluate("location.origin")
    dt.screenshot(os.path.join(args.artifacts, "webui_after_restart_now.png"), beyond=False)


def main():
    parser = session_arguments()
    parser.add_argument("--base", required=True)
    parser.add_argument("--new-port", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--wait", type=float, default=300)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    def steps(dt, seen):
        open_unit(dt, args.base)
        restart_applies_the_port(dt, args, seen)

    return run(args, steps, ["--window-size=1366,768"])


if __name__ == "__main__":
    sys.exit(main())
