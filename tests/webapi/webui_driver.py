#!/usr/bin/python3
"""Drives the unit's web UI in headless Chromium over the DevTools protocol: logs in
with the unit's Digest challenge, opens every page (keeping a screenshot of each),
changes a stream's bitrate, an overlay text and a choice (the recording type) through
the forms and saves them, and reads the choice back from a fresh page; on the status
page waits for live figures, sets the clock and uploads a file with the progress bar;
on the stream URL page collects every listed URL and waits for the snapshot preview.
With --clear it only empties an overlay text and a stream's push URL and SRT key with
their "Clear" buttons, saves each page and reads the fields of the pages read again.
Prints one JSON object with what it saw; exits non-zero when a step fails."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import devtools_session  # noqa: E402


def status_page(dt, args, seen):
    """Live figures, the clock button and an upload with its progress bar."""
    dt.click("#tabs button[data-page=status]")
    dt.wait_for("(() => { const b = document.querySelector('#status-report');"
                " return b && b.dataset.updated && /[1-9]\\d* fps/.test(b.textContent); })()", timeout=60)
    seen["status_text"] = dt.evaluate("document.querySelector('#status-report').textContent")
    dt.screenshot(os.path.join(args.artifacts, "webui_status.png"))
    dt.click(".actions button:nth-of-type(3)")
    dt.wait_for("document.querySelector('#status').textContent !== ''")
    seen["replies"]["set_time"] = dt.evaluate("document.querySelector('#status').textContent")
    if not args.upload_file:
        return
    root = dt.send("DOM.getDocument")["root"]["nodeId"]
    node = dt.send("DOM.querySelector", {"nodeId": root, "selector": ".upload input[type=file]"})["nodeId"]
    dt.send("DOM.setFileInputFiles", {"nodeId": node, "files": [args.upload_file]})
    dt.click(".upload button")
    dt.wait_for("/upload (done|failed)/.test(document.querySelector('#status').textContent)", timeout=60)
    seen["replies"]["upload"] = dt.evaluate("document.querySelector('#status').textContent")
    seen["upload_bar"] = dt.evaluate("document.querySelector('.upload progress').value")
    dt.screenshot(os.path.join(args.artifacts, "webui_upload.png"))


def open_unit(dt, base):
    """The unit's English start page, with every request's credentials answered."""
    dt.send("Page.enable")
    dt.send("Runtime.enable")
    dt.send("Fetch.enable", {"handleAuthRequests": True, "patterns": [{"urlPattern": "*"}]})
    dt.send("Page.navigate", {"url": base + "/indexE.html"}, wait=True)
    dt.wait_for("document.readyState === 'complete' && document.querySelectorAll('#tabs button').length === 7"
                " && document.querySelector('#page').dataset.ready === 'yes'", timeout=60)


def open_page(dt, page, timeout=20):
    dt.click(f"#tabs button[data-page={page}]")
    dt.wait_for(f"document.querySelector('#page').dataset.page === '{page}' &&"
                " document.querySelector('#page').dataset.ready === 'yes'", timeout=timeout)


def form_facts(dt):
    """The labels, selects and units a user sees on the open page."""
    return dt.evaluate("""(() => {
        const label = (name) => { const c = document.querySelector(`#page [name=${name}][data-original]`);
            return c ? [c.tagName.toLowerCase(), c.closest('label').textContent] : null; };
        return {selects: document.querySelectorAll('#page select[data-original]').length,
                fields: document.querySelectorAll('#page [data-original]').length,
                venc_codec: label('venc_codec'), venc_rc_mode: label('venc_rc_mode'),
                aenc_codec: label('aenc_codec'), venc_bitrate: label('venc_bitrate'),
                file_record_type: label('file_record_type'), language: label('language'),
                selectors: [...document.querySelectorAll('#page .selectors option:checked')].map(o => o.textContent)};
    })()""")


def choose(dt, name, value):
    """Picks a value of a select as a user's choice does: the value, then a change event."""
    dt.evaluate(f"(() => {{ const s = document.querySelector('#page select[name={name}][data-original]');"
                f" s.focus(); s.value = {json.dumps(value)}; s.dispatchEvent(new Event('change')); }})()")


def url_page(dt, args, seen):
    """The URLs of every enabled stream and the snapshot preview of a picture stream."""
    open_page(dt, "urls")
    seen["urls"] = dt.evaluate("""Object.fromEntries([...document.querySelectorAll('#page fieldset[data-stream]')]
        .map(f => [f.dataset.stream, Object.fromEntries([...f.querySelectorAll('tr[data-kind]')]
            .map(r => [r.dataset.kind, r.querySelector('td').textContent]))]))""")
    if args.snapshot_stream:
        dt.wait_for(f"(() => {{ const i = document.querySelector('#page fieldset[data-stream=\"{args.snapshot_stream}\"]"
                    " img.snapshot'); return i && i.complete && i.naturalWidth > 0; })()", timeout=30)
        seen["snapshot_size"] = dt.evaluate(
            f"(() => {{ const i = document.querySelector('#page fieldset[data-stream=\"{args.snapshot_stream}\"]"
            " img.snapshot'); return [i.naturalWidth, i.naturalHeight]; })()")
    dt.screenshot(os.path.join(args.artifacts, "webui_urls.png"))


def clear_fields(dt, seen):
    """Empties fields with their Clear buttons, saves, and reads the page read again."""
    for page, names in (("overlays", ["txt"]), ("streams", ["rtmp_publish_uri", "srt_key"])):
        open_page(dt, page)
        for name in names:
            dt.wait_for(f"!!document.querySelector('#page input[name={name}][data-original] + button.clear')")
            dt.click(f"#page input[name={name}][data-original] + button.clear")
        dt.evaluate("document.querySelector('#status').textContent = ''")
        dt.click("#page button.save")
        dt.wait_for("['succeed', 'failed'].some(t => document.querySelector('#status').textContent.startsWith(t))")
        seen["replies"][page] = dt.evaluate("document.querySelector('#status').textContent")
        dt.wait_for("document.querySelector('#page').dataset.ready === 'yes'")
        seen["after_clear"][page] = dt.evaluate(
            "Object.fromEntries(%s.map(n => [n, document.querySelector(`#page [name=${n}][data-original]`).value]))"
            % json.dumps(names))
        seen["save_messages"][page] = dt.evaluate("document.querySelector('#page .save-message').textContent")


def main():
    parser = devtools_session.session_arguments()
    parser.add_argument("--base", default="http://127.0.0.1")
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--bitrate", default="1234")
    parser.add_argument("--overlay-text", default="Hello from the browser")
    parser.add_argument("--upload-file", default="")
    parser.add_argument("--record-type", default="0")
    parser.add_argument("--snapshot-stream", default="")
    parser.add_argument("--clear", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    def steps(dt, seen):
        seen.update(pages=[], replies={})
        open_unit(dt, args.base)
        if args.clear:
            seen.update(after_clear={}, save_messages={})
            clear_fields(dt, seen)
            return
        status_page(dt, args, seen)
        for page in ("system", "input", "streams", "overlays", "advanced"):
            open_page(dt, page)
            seen["pages"].append({"page": page, **form_facts(dt)})
            dt.screenshot(os.path.join(args.artifacts, f"webui_{page}.png"))
            if page == "streams":
                dt.type_into("#page input[name=venc_bitrate]", args.bitrate)
            elif page == "overlays":
                dt.type_into("#page input[name=txt]", args.overlay_text)
            elif page == "advanced":
                choose(dt, "file_record_type", args.record_type)
            else:
                continue
            dt.click("#page button.save")
            dt.wait_for("['succeed', 'failed'].some(t => document.querySelector('#status').textContent.startsWith(t))")
            seen["replies"][page] = dt.evaluate("document.querySelector('#status').textContent")
            dt.screenshot(os.path.join(args.artifacts, f"webui_{page}_saved.png"))
        # The saved choice as a freshly loaded page shows it.
        url_page(dt, args, seen)
        open_page(dt, "advanced")
        seen["record_type_shown"] = dt.evaluate(
            "(() => { const s = document.querySelector('#page select[name=file_record_type]');"
            " return [s.value, s.selectedOptions[0].textContent]; })()")
        seen["auth_schemes"] = sorted(set(dt.auth_schemes))

    return devtools_session.run(args, steps, ["--window-size=1200,1400"])


if __name__ == "__main__":
    sys.exit(main())
