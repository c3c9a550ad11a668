#!/usr/bin/env python3
"""check_readme.py SOURCE_DIR BINARY_DIR (inside sandbox/run): the README against a running unit.

Starts the built encoderd with its factory settings (small pictures only, for the test
machine) and checks, in the README's own order, what README.md names:
  - each command line it gives (indented in a code block, or in backticks) whose program
    is curl, ffprobe, ffplay, mpv, mkdir, sandbox/disk or `sandbox/lan ffprobe` and that
    holds no placeholder (an upper-case word such as PATH, N, FOLDER): curl must succeed
    and a setter answer "succeed"; a player's URL must give ffprobe a video stream;
  - each URL of the forwarded ports (http://127.0.0.1:8080/..., rtsp://127.0.0.1:8554/...)
    outside those commands: an HTTP URL answers 200 (logged in), an RTSP URL plays;
  - each live path in backticks (`/0.ts`): it answers 200;
  - each API request in backticks (`/get_status`, `/set_sys?language=english`; a setter
    named without its parameters is no request): a getter answers 200, a setter
    "succeed"; one that stops every stream (debug_off_stream=1) runs last.
Host ports are those ./run.sh forwards: 8080 is the unit's port 80; 8554 and 8086 are the
unit's own numbers. A recording started by the commands must leave a file on the disk
they plugged in, and the unit's log must not show "cannot remove" (the fragment folder's
clean-up). Receivers that run until stopped (`sandbox/lan srt-live-transmit ...`) are not
run. Exit status 0 when everything holds; each failure is printed.

check_readme.py --self-test: checks the extraction on a small text.
"""
import glob
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

USER, PASSWORD = "admin", "tulip"
HOST_WEB, UNIT_WEB = "127.0.0.1:8080", "127.0.0.1:80"
URL = re.compile(r"(?:https?|rtsp)://127\.0\.0\.1:(?:8080|8554|8086)/[^\s`'\")]*")
# An upper-case word not glued to lower-case letters (PATH, N, ID; not indexE.html).
PLACEHOLDER = re.compile(r"(?<![A-Za-z])[A-Z]+(?![a-z])")
LIVE_PATH = re.compile(r"^/\d+\.[a-z0-9]+$")
API_REQUEST = re.compile(r"^/(?:get|set)_[a-z_]+(?:\?\S+)?$")
COMMANDS = ("curl", "ffprobe", "ffplay", "mpv", "mkdir", "sandbox/disk", "sandbox/lan")
SPAN = re.compile(r"`([^`]+)`")


def is_command(text):
    words = text.split()
    if not words or words[0] not in COMMANDS:
        return False
    if words[0] == "sandbox/lan":
        return len(words) > 2 and words[1] == "ffprobe"
    if words[0] == "sandbox/disk":
        return len(words) > 2 and words[1] in ("insert", "remove")
    return len(words) > 1


def runnable(text):
    """A command as written: no placeholder, no elision, no shell plumbing."""
    if PLACEHOLDER.search(text) or "..." in text:
        return False
    try:
        words = shlex.split(text)
    except ValueError:
        return False
    return not any(w.startswith(">") or "|" in w or w in ("&&", ";", "&") for w in words)


def extract(text):
    """The README's items in order: (kind, text, line number), kind one of command,
    url, path, api; commands that cannot be run as written are left out."""
    items = []
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        taken = []
        if line.startswith("    ") and is_command(stripped):
            taken.append(stripped)
        for span in SPAN.findall(line):
            if is_command(span):
                taken.append(span)
            elif LIVE_PATH.match(span):
                items.append(("path", span, number))
            elif API_REQUEST.match(span) and not PLACEHOLDER.search(span) and (
                    "?" in span or span.startswith("/get_")):
                items.append(("api", span, number))
        rest = line
        for command in taken:
            rest = rest.replace(command, "")
            if runnable(command):
                items.append(("command", command, number))
        for url in URL.findall(rest):
            url = url.rstrip(".,;:")
            if not PLACEHOLDER.search(url):
                items.append(("url", url, number))
    return items


def self_test():
    sample = "\n".join([
        "    ./run.sh",
        "    web: http://127.0.0.1:8080/",
        "- The UI: http://127.0.0.1:8080/indexE.html, or http://127.0.0.1:8080/PATH.",
        "      curl -u admin:tulip 'http://127.0.0.1:8080/set_sys?language=english'",
        "  `ffplay -rtsp_transport tcp rtsp://127.0.0.1:8554/0` and `/0.ts` `/N.flv`",
        "  `sandbox/lan srt-live-transmit srt://:9000 file://con > build/srt.ts`, `sandbox/lan ffprobe udp://@238.0.0.1:1234`",
        "  `/set_misc?file_record=1` `/up_progress?id=ID` `/get_status` `/set_time` `ENCODERD_DISK=FOLDER ./run.sh`",
        "  `sandbox/disk insert|remove` `sandbox/disk` `curl --digest -u admin:PASS 'http://UNIT/upload?id=1'`",
    ])
    expected = [
        ("url", "http://127.0.0.1:8080/", 2),
        ("url", "http://127.0.0.1:8080/indexE.html", 3),
        ("command", "curl -u admin:tulip 'http://127.0.0.1:8080/set_sys?language=english'", 4),
        ("path", "/0.ts", 5),
        ("command", "ffplay -rtsp_transport tcp rtsp://127.0.0.1:8554/0", 5),
        ("command", "sandbox/lan ffprobe udp://@238.0.0.1:1234", 6),
        ("api", "/set_misc?file_record=1", 7),
        ("api", "/get_status", 7),
    ]
    got = extract(sample)
    if got != expected:
        print("extraction differs:\n got      %s\n expected %s" % (got, expected))
        return 1
    print("extraction as expected: %d items" % len(got))
    return 0


class unit_run:
    def __init__(self, source_dir, binary_dir):
        self.source_dir = source_dir
        self.binary_dir = binary_dir
        self.scratch = tempfile.mkdtemp(prefix="readme-")
        self.log_path = os.path.join(self.scratch, "unit.log")
        self.failures = []
        self.disk_folder = None
        self.recording = False
        self.process = None

    def fail(self, number, what):
        self.failures.append("README.md:%d: %s" % (number, what))
        print("FAIL README.md:%d: %s" % (number, what), flush=True)

    def start(self):
        # Factory settings but for the picture sizes, which the test machine encodes
        # in software: every input 320x180, every stream at most that.
        settings = ""
        for g in range(4):
            settings += "g%d_vi_cap_width:320\ng%d_vi_cap_height:180\ng%d_vi_cap_framerate:25\n" % (g, g, g)
            for s in range(4):
                settings += "g%d_s%d_venc_width:320\ng%d_s%d_venc_height:180\n" % (g, s, g, s)
        with open("/nodu/nodu.ini", "w") as f:
            f.write(settings)
        env = dict(os.environ, ENCODERD_SIM_INPUTS="320x180@25,320x180@25,320x180@25,320x180@25")
        log = open(self.log_path, "w")
        self.process = subprocess.Popen(["./encoderd"], cwd=self.binary_dir, env=env, stdout=log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if self.http_status("/0.ts") == "200":
                return True
            time.sleep(0.5)
        return False

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def run(self, argv, timeout=90):
        try:
            r = subprocess.run(argv, cwd=self.scratch, capture_output=True, text=True, errors="replace",
                               timeout=timeout)
            return r.returncode, r.stdout, r.stderr
        except subprocess.TimeoutExpired:
            return -1, "", "timed out after %d s" % timeout

    def http_status(self, path_or_url):
        url = path_or_url if "://" in path_or_url else "http://%s%s" % (UNIT_WEB, path_or_url)
        _, out, _ = self.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5",
                              "-u", "%s:%s" % (USER, PASSWORD), url], timeout=30)
        return out.strip()

    # A URL or live path answers 200 (a stream restarting after a change may take a while).
    def check_http(self, number, what):
        deadline = time.monotonic() + 60
        while True:
            status = self.http_status(what.replace(HOST_WEB, UNIT_WEB))
            if status == "200":
                return
            if time.monotonic() > deadline:
                return self.fail(number, "%s answers %s, not 200" % (what, status or "nothing"))
            time.sleep(1)

    def probe(self, number, prefix, options, url, as_written):
        argv = prefix + ["ffprobe", "-v", "error"] + options + ["-show_entries", "stream=codec_type", "-of",
                                                                "csv=p=0", url.replace(HOST_WEB, UNIT_WEB)]
        for _ in range(3):
            rc, out, err = self.run(argv)
            if rc == 0 and "video" in out.split():
                return
        self.fail(number, "%s: ffprobe found no video stream (%s)" % (as_written, err.strip()[-300:]))

    def check_command(self, number, text):
        words = [w.replace(HOST_WEB, UNIT_WEB) for w in shlex.split(text)]
        program = words[0]
        if program in ("ffprobe", "ffplay", "mpv"):
            url = words[-1]
            options = [w for w in words[1:-1] if program != "mpv"]
            return self.probe(number, [], options, url, text)
        if program == "sandbox/lan":
            return self.probe(number, [os.path.join(self.source_dir, "sandbox/lan")], words[2:-1], words[-1], text)
        if program == "sandbox/disk":
            words[0] = os.path.join(self.source_dir, "sandbox/disk")
            if "--folder" in words:
                self.disk_folder = os.path.join(self.scratch, words[words.index("--folder") + 1])
        rc, out, err = self.run(words)
        if rc != 0:
            return self.fail(number, "%s: exit status %d (%s)" % (text, rc, (out + err).strip()[-300:]))
        if program == "curl" and "/set_" in text:
            if not out.startswith("succeed"):
                return self.fail(number, "%s: answered %r, not succeed" % (text, out.strip()))
            if re.search(r"[?&]file_record=1\b", text):
                self.recording = True

    def check_api(self, number, request):
        _, out, err = self.run(["curl", "-s", "-m", "30", "-u", "%s:%s" % (USER, PASSWORD), "-w",
                                "\n%{http_code}", "http://%s%s" % (UNIT_WEB, request)], timeout=60)
        body, _, status = out.rpartition("\n")
        if status != "200":
            return self.fail(number, "%s answers %s, not 200" % (request, status or "nothing"))
        if request.startswith("/set_") and not body.startswith("succeed"):
            self.fail(number, "%s answered %r, not succeed" % (request, body.strip()))

    def check_recording(self):
        if not self.recording or not self.disk_folder:
            return
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if any(os.path.getsize(f) > 0 for f in glob.glob(os.path.join(self.disk_folder, "*.ts"))):
                return
            time.sleep(1)
        self.failures.append("a recording was started but %s holds no .ts file" % self.disk_folder)


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 3:
        sys.stderr.write("usage: check_readme.py SOURCE_DIR BINARY_DIR | --self-test\n")
        return 2
    source_dir, binary_dir = sys.argv[1:]
    if not os.path.exists("/run/encoderd-sandbox"):
        sys.stderr.write("check_readme.py: run it under sandbox/run\n")
        return 2
    with open(os.path.join(source_dir, "README.md")) as f:
        items = extract(f.read())
    unit = unit_run(source_dir, binary_dir)
    if not unit.start():
        unit.stop()
        print("the unit did not start:\n" + unit.log()[-3000:])
        return 1
    try:
        stopping = [item for item in items if item[0] == "api" and "debug_off_stream=1" in item[1]]
        for kind, text, number in [item for item in items if item not in stopping] + stopping:
            print("README.md:%d: %s %s" % (number, kind, text), flush=True)
            if kind == "api":
                unit.check_api(number, text)
            elif kind == "command":
                unit.check_command(number, text)
            elif kind == "path":
                unit.check_http(number, text)
            elif kind == "url":
                if text.startswith("rtsp:"):
                    unit.probe(number, [], ["-rtsp_transport", "tcp"], text, text)
                else:
                    unit.check_http(number, text)
        unit.check_recording()
        if unit.process.poll() is not None:
            unit.failures.append("the unit ended (status %s)" % unit.process.returncode)
    finally:
        unit.stop()
    if "cannot remove" in unit.log():
        unit.failures.append("the unit's log shows a failed removal:\n" +
                             "\n".join(l for l in unit.log().splitlines() if "cannot remove" in l)[:1000])
    print("%d README items checked" % len(items))
    if unit.failures:
        print("README lines that do not hold:\n" + "\n".join(unit.failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
