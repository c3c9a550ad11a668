#!/usr/bin/python3
"""Opens the unit's status page in headless Chromium and waits until its table has a
row named NAME whose value holds TEXT (the page reads /get_status every two seconds).
Prints one JSON object with every row of the stream tables as name: value; exits
non-zero when the row does not come.

  status_rows_driver.py --password P --profile DIR --row NAME=TEXT [--row ...]"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import headless_chromium  # noqa: E402
from devtools_session import devtools, end_browser  # noqa: E402

ROWS = ("JSON.stringify(Object.fromEntries([...document.querySelectorAll('#status-report tr')]"
        ".map(r => [r.querySelector('th') ? r.querySelector('th').textContent : '',"
        " r.querySelector('td') ? r.querySelector('td').textContent : ''])))")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base", default="http://127.0.0.1")
    parser.add_argument("--password", required=True)
    parser.add_argument("--profile", required=True)
    parser.add_argument("--row", action="append", default=[])
    args = parser.parse_args()
    browser, ws_url = headless_chromium.start(args.profile, ["--window-size=1200,1400"])
    seen = {}
    try:
        dt = devtools(ws_url, "admin", args.password)
        dt.send("Page.enable")
        dt.send("Runtime.enable")
        dt.send("Fetch.enable", {"handleAuthRequests": True, "patterns": [{"urlPattern": "*"}]})
        dt.send("Page.navigate", {"url": args.base + "/indexE.html"}, wait=True)
        # The first page drawn is the status page: the tab is pressed once it is done, so
        # that the rows are read from the page that the press draws again.
        dt.wait_for("document.readyState === 'complete' && document.querySelectorAll('#tabs button').length === 7"
                    " && document.querySelector('#page').dataset.ready === 'yes'", timeout=60)
        dt.click("#tabs button[data-page=status]")
        for row in args.row:
            name, text = row.split("=", 1)
            # The table as it stood when the row came: the page draws it again every two seconds.
            seen["rows"] = json.loads(dt.wait_for(
                f"(() => {{ const r = JSON.parse({ROWS}); return ({json.dumps(name)} in r) &&"
                f" r[{json.dumps(name)}].includes({json.dumps(text)}) ? JSON.stringify(r) : false; }})()",
                timeout=60))
    except Exception as error:  # report what was seen, then fail
        seen["error"] = str(error)
        try:
            seen["rows"] = json.loads(dt.evaluate(ROWS))
        except Exception:
            pass
    end_browser(browser)
    print(json.dumps(seen))
    return 1 if "error" in seen else 0


if __name__ == "__main__":
    sys.exit(main())
