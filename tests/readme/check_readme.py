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

check_readme.py --host SOURCE_DIR BINARY_DIR (on this machine, as root): the first-steps
section as a user types it beside ./run.sh: the unit started by sandbox/unit with the
section's ENCODERD_DISK and an @FILE input list, then each curl, `sandbox/lan ffprobe` and
receiver (`sandbox/lan ...` that runs until stopped, its output file checked with ffprobe
once the settings that follow it are in) in the section's order.

check_readme.py --self-test: checks the extraction on a small text.
"""
import glob
import os
import re
import shlex
import shutil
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
    section = "\n".join([
        "## First steps",
        "- `sandbox/lan CMD` runs CMD; `ENCODERD_DISK=FOLDER ./run.sh`",
        "        curl -u admin:tulip 'http://127.0.0.1:8080/set_output?input=0&output=0&srt_enable=1'",
        "  `sandbox/lan srt-live-transmit srt://:9000 file://con > build/srt.ts`, and",
        "  `srt_publish_enable=1&srt_publish_uri=srt://192.168.1.1:9000`; start it",
        "  once the log shows `BlkTotalSize`: `sandbox/lan ffprobe udp://@238.0.0.1:1234`",
        "## Where things live",
        "  `sandbox/lan sh -c 'true'`",
    ])
    expected = [
        ("start", "ENCODERD_DISK=FOLDER ./run.sh", 2),
        ("command", "curl -u admin:tulip 'http://127.0.0.1:8080/set_output?input=0&output=0&srt_enable=1'", 3),
        ("receiver", "sandbox/lan srt-live-transmit srt://:9000 file://con > build/srt.ts", 4),
        ("settings", "srt_publish_enable=1&srt_publish_uri=srt://192.168.1.1:9000", 5),
        ("log", "BlkTotalSize", 6),
        ("command", "sandbox/lan ffprobe udp://@238.0.0.1:1234", 6),
    ]
    steps = host_steps(section)
    if steps != expected:
        print("first steps differ:\n got      %s\n expected %s" % (steps, expected))
        return 1
    table = "\n".join([
        "| line | when | what it means | what to do |",
        "|---|---|---|---|",
        "| `http:80`, `on_tcp_accept N, port:80` | at start | x | nothing |",
        "| `[libx264 @ 0x...] ...`, `refused request PATH: WHY` | x | x | x |",
        "| a listing of `/` (`bin`, ...) | x | x | x |",
        "",
    ])
    log = "\n".join(["http:8554", "on_tcp_accept 12, port:80", "on_tcp_accept x, port:80",
                     "[libx264 @ 0x55aa] frame I:1", "refused request /set_sys?a=1: a: refused: unknown key",
                     "bin", "lib64", "roon in", "roon in", "Lib"])
    expected = ["2x roon in", "1x on_tcp_accept x, port:N", "1x Lib"]
    if unexplained_lines(table, log) != expected:
        print("log lines differ:\n got      %s\n expected %s" % (unexplained_lines(table, log), expected))
        return 1
    print("extraction as expected: %d items, %d first steps" % (len(got), len(steps)))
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


# --- The first steps from this machine's side (--host): one unit started as ./run.sh starts
# it (sandbox/unit, with the README's ENCODERD_DISK and an @FILE input list), and the
# section's commands typed in a shell beside it, from a folder of the project tree.
SECTION = re.compile(r"^## First steps\n(.*?)^## ", re.S | re.M)
LOG_WAIT = re.compile(r"once the log shows\s+`([^`]+)`")
SETTINGS = re.compile(r"^[a-z0-9_]+=[^&\s]+(?:&[a-z0-9_]+=[^&\s]+)+$")
# A receiver's output file; one named with a shell variable ($n) is one of a series
# that a loop writes, a file per connection.
OUTPUT_FILE = re.compile(r"(?<![\w/])build/[\w./$-]+\.\w+")
SHELL_VARIABLE = re.compile(r"\$\w+")


def host_steps(text):
    """The first-steps section's steps in order, (kind, text, line number): "start"
    (ENCODERD_DISK=... ./run.sh), "log" (a line the unit's log must show before the next
    receiver starts), "command" (curl, mkdir, `sandbox/lan ffprobe`), "receiver"
    (any other `sandbox/lan` command: it runs until stopped) and "settings" (a bare
    `key=value&...` list, the output settings that go with the receiver before it)."""
    match = SECTION.search(text)
    if not match:
        return []
    first = text[:match.start(1)].count("\n") + 1
    steps = []
    for number, line in enumerate(match.group(1).splitlines(), first):
        for wait in LOG_WAIT.findall(line):
            steps.append(("log", wait, number))
        candidates = [line.strip()] if line.startswith("    ") else []
        candidates += SPAN.findall(line)
        for c in candidates:
            words = c.split()
            if not words:
                continue
            if words[0].startswith("ENCODERD_DISK=") and words[1:] == ["./run.sh"]:
                steps.append(("start", c, number))
            elif words[0] == "sandbox/lan" and len(words) > 1 and words[1] != "ffprobe" and \
                    not PLACEHOLDER.search(c):
                steps.append(("receiver", c, number))
            elif words[0] in ("curl", "mkdir", "sandbox/lan") and is_command(c) and runnable(c):
                steps.append(("command", c, number))
            elif SETTINGS.match(c):
                steps.append(("settings", c, number))
    return steps


# --- The README's table of log lines against a run's log: every line the unit (and the
# launcher) printed must be one that a row of the table names.
LOG_TABLE = re.compile(r"^\| line \| when \| what it means \| what to do \|\n\|[-|]+\|\n((?:\|.*\n)+)", re.M)
# The words that stand for a value in the table (the others, EXOSIP_CALL_ACK or ABC,
# are printed as they are): numbers, then any text.
LOG_NUMBER_WORDS = ("N", "YYYY", "MM", "DD", "HH", "SS")
# (N may be glued to a unit: `=Nms`, `NMbyte`.)
LOG_PLACEHOLDER = re.compile(r"(?<![A-Za-z_])(?:N(?:(?=ms)|(?=Mbyte)|(?![A-Za-z_]))|(?:G|P|YYYY|MM|DD|HH|SS|PATH|NAME|WHY|HOST|"
                             r"ADDRESS|PORT|TEXT|KEY|URL)(?![A-Za-z_]))")


def log_line_patterns(readme):
    """A pattern for each line a row's first column names (in backticks): numbers stand
    for any number, an upper-case word (N, PATH, WHY) or "..." for any text; a line
    matches when it begins with what the row shows. "a listing of `/`" stands for the
    names of the root folder's entries."""
    table = LOG_TABLE.search(readme)
    if not table:
        return []
    patterns = []
    for row in table.group(1).splitlines():
        first = row.split(" | ")[0].lstrip("| ")
        if first.startswith("a listing of"):
            patterns.append(re.compile(r"[a-z][a-z0-9+]*$"))
        for item in SPAN.findall(first):
            text = re.sub(r"\d+", "0", item)
            parts = []
            for piece in re.split(r"(\.\.\.|\d+|%s)" % LOG_PLACEHOLDER.pattern, text):
                if piece is None or piece == "":
                    continue
                if piece == "...":
                    parts.append(".*")
                elif piece.isdigit():
                    parts.append(r"-?\d+")
                elif re.fullmatch(r"[A-Z]+", piece) and LOG_PLACEHOLDER.match(piece + " "):
                    parts.append(r"\d+" if piece in LOG_NUMBER_WORDS else ".*?")
                else:
                    parts.append(re.escape(piece))
            patterns.append(re.compile("".join(parts)))
    return patterns


def unexplained_lines(readme, log):
    """The log's lines that no row of the README's table names, each shape once
    (numbers shown as N), with how often it came."""
    patterns = log_line_patterns(readme)
    shapes = {}
    for line in log.splitlines():
        line = line.strip()
        if line and not any(p.match(line) for p in patterns):
            shape = re.sub(r"\d+", "N", line)[:160]
            shapes[shape] = shapes.get(shape, 0) + 1
    return ["%dx %s" % (n, shape) for shape, n in sorted(shapes.items(), key=lambda i: -i[1])]


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class host_run(unit_run):
    """The unit as sandbox/unit runs it, on ports of this machine that are free; the
    scratch folder lies in the build folder (a folder of the project tree, which the
    unit's sandbox shows at its own path) and holds what the commands name relative to
    the project folder: sandbox/, tests/ (links) and build/ (their output)."""

    def __init__(self, source_dir, binary_dir):
        super().__init__(source_dir, binary_dir)
        os.rmdir(self.scratch)  # the base's folder in /tmp, which on this machine is the host's
        self.scratch = tempfile.mkdtemp(prefix="readme-host-", dir=binary_dir)
        self.log_path = os.path.join(self.scratch, "unit.log")
        for name in ("sandbox", "tests"):
            os.symlink(os.path.join(source_dir, name), os.path.join(self.scratch, name))
        os.mkdir(os.path.join(self.scratch, "build"))
        self.web_port, self.rtsp_port, self.http_port = free_port(), free_port(), free_port()
        self.web = "127.0.0.1:%d" % self.web_port
        self.env = dict(os.environ, ENCODERD_WEB_PORT=str(self.web_port))
        self.receivers = []
        self.inputs_file = os.path.join(self.scratch, "inputs.txt")

    def start_unit(self, disk_text):
        unit_build = os.path.join(self.scratch, "unit")
        os.makedirs(os.path.join(unit_build, "nodu"))
        for name in ("encoderd", "web"):
            os.symlink(os.path.join(self.binary_dir, name), os.path.join(unit_build, name))
        settings = "http_port:%d\n" % self.http_port
        for g in range(4):
            for s in range(4):
                settings += "g%d_s%d_venc_width:320\ng%d_s%d_venc_height:180\n" % (g, s, g, s)
        with open(os.path.join(unit_build, "nodu", "nodu.ini"), "w") as f:
            f.write(settings)
        # The fourth input without a signal: the unit reading the list is seen in its status.
        with open(self.inputs_file, "w") as f:
            f.write("320x180@25,320x180@25,320x180@25,off\n")
        env = dict(self.env, ENCODERD_BUILD_DIR=unit_build, ENCODERD_RTSP_PORT=str(self.rtsp_port),
                   ENCODERD_UP_TIMEOUT="120", ENCODERD_SIM_INPUTS="@inputs.txt")
        # The README's ENCODERD_DISK=FOLDER: the recordings folder its commands name.
        disk = shlex.split(disk_text)[0].split("=", 1)[1].replace("FOLDER", "build/recordings")
        self.disk_folder = os.path.join(self.scratch, disk.split(":")[0])
        os.makedirs(self.disk_folder, exist_ok=True)
        env["ENCODERD_DISK"] = disk
        log = open(self.log_path, "w")
        self.process = subprocess.Popen([os.path.join(self.source_dir, "sandbox/unit")], cwd=self.scratch,
                                        env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if "web: http://%s/" % self.web in self.log() and self.http_status("/0.ts") == "200":
                return True
            time.sleep(0.5)
        return False

    def run(self, argv, timeout=90):
        try:
            r = subprocess.run(argv, cwd=self.scratch, env=self.env, capture_output=True, text=True,
                               errors="replace", timeout=timeout)
            return r.returncode, r.stdout, r.stderr
        except subprocess.TimeoutExpired:
            return -1, "", "timed out after %d s" % timeout

    def http_status(self, path):
        return super().http_status("http://%s%s" % (self.web, path))

    def status_framerate(self, group):
        _, out, _ = self.run(["curl", "-s", "-m", "10", "-u", "%s:%s" % (USER, PASSWORD),
                              "http://%s/get_status" % self.web], timeout=30)
        m = re.search(r"<vi id='%d'>.*?<framerate>(\d+)<" % group, out, re.S)
        return int(m.group(1)) if m else None

    def check_inputs_file(self, number):
        if not self.wait_for(lambda: self.status_framerate(0) and self.status_framerate(3) == 0, 60):
            return self.fail(number, "ENCODERD_SIM_INPUTS=@inputs.txt (input 4 off): /get_status shows "
                             "input 1 at %s fps, input 4 at %s fps" % (self.status_framerate(0),
                                                                        self.status_framerate(3)))
        # Read again when it changes: input 3 switched off while the unit runs.
        with open(self.inputs_file + ".new", "w") as f:
            f.write("320x180@25,320x180@25,off,off\n")
        os.rename(self.inputs_file + ".new", self.inputs_file)
        if not self.wait_for(lambda: self.status_framerate(2) == 0, 60):
            self.fail(number, "input 3 switched off in the @FILE list: /get_status still shows %s fps"
                      % self.status_framerate(2))

    @staticmethod
    def wait_for(condition, seconds):
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                return False
            time.sleep(1)
        return True

    def command(self, number, text):
        text = text.replace(HOST_WEB, self.web)
        if text.startswith("sandbox/lan ffprobe"):
            words = shlex.split(text)
            return self.probe(number, words[:1], words[2:-1], words[-1], text)
        self.check_command(number, text)

    def start_receiver(self, number, text):
        log = open(os.path.join(self.scratch, "receiver-%d.log" % number), "w")
        process = subprocess.Popen(["bash", "-c", text], cwd=self.scratch, env=self.env, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        found = OUTPUT_FILE.search(text)
        self.receivers.append((number, text, process, log.name, found.group(0) if found else None))

    def check_receiver(self, number, text, process, log_path, output):
        """What the receiver got once its settings are in: a file ffprobe reads video from,
        and for the GB28181 platform a registration and the call's media."""
        if output is None:
            return self.fail(number, "%s: names no file to check" % text)
        path = os.path.join(self.scratch, output)
        ok = self.wait_for(lambda: process.poll() is not None or self.video_in(path), 120)
        if not ok or process.poll() is not None:
            with open(log_path, errors="replace") as f:
                said = f.read()[-600:]
            return self.fail(number, "%s: no video in %s (receiver %s; it said: %s)" % (
                text, output, "ended" if process.poll() is not None else "running", said.strip()))
        if "platform.py" in text:
            with open(log_path, errors="replace") as f:
                said = f.read()
            if "REGISTER" not in said or "media ssrc=" not in said:
                self.fail(number, "%s: the platform saw no registration and media:\n%s" % (text, said[-600:]))

    def series(self, output):
        """The files a receiver's output names: one, or those of its series so far."""
        return set(glob.glob(os.path.join(self.scratch, SHELL_VARIABLE.sub("*", output))))

    def video_in(self, path):
        if SHELL_VARIABLE.search(path):
            return any(self.video_in(f) for f in self.series(os.path.relpath(path, self.scratch)))
        if not os.path.exists(path) or os.path.getsize(path) < 20000:
            return False
        rc, out, _ = self.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                               "csv=p=0", path], timeout=60)
        return rc == 0 and "video" in out.split()

    def check_still_receiving(self, later):
        """Receivers keep listening through the steps after them: each still runs, and one
        that writes a file per connection has recorded a new one, with video, since the
        first setting after its own step ended the connection it had (later: the files of
        its series at that setting, by receiver)."""
        for number, text, process, log_path, output in self.receivers:
            if process.poll() is not None:
                with open(log_path, errors="replace") as f:
                    said = f.read()[-600:]
                self.fail(number, "%s ended (status %s) before the last step (it said: %s)" % (
                    text, process.returncode, said.strip()))
            elif number in later:
                before = later[number]
                if not self.wait_for(lambda: any(self.video_in(f) for f in self.series(output) - before), 180):
                    self.fail(number, "%s: no new file with video after the settings that followed it (%s)" % (
                        text, ", ".join(sorted(os.path.basename(f) for f in self.series(output)))))

    def stop(self):
        for _, _, process, _, _ in self.receivers:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
        super().stop()
        for _, _, process, _, _ in self.receivers:
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)


def host_main(source_dir, binary_dir):
    with open(os.path.join(source_dir, "README.md")) as f:
        steps = host_steps(f.read())
    starts = [s for s in steps if s[0] == "start"]
    if not starts:
        print("README.md: the first steps name no ENCODERD_DISK=... ./run.sh")
        return 1
    unit = host_run(source_dir, binary_dir)
    if not unit.start_unit(starts[0][1]):
        unit.stop()
        print("the unit did not start:\n" + unit.log()[-3000:])
        return 1
    set_output = None
    try:
        unit.check_inputs_file(starts[0][2])
        index, command_offset, log_wait = 0, 0, None
        later = {}
        while index < len(steps):
            kind, text, number = steps[index]
            index += 1
            print("README.md:%d: %s %s" % (number, kind, text), flush=True)
            if kind == "command":
                command_offset = len(unit.log())
                if "/set_" in text:
                    # The first setting after a series receiver's step ends its connection.
                    for r in unit.receivers:
                        if r[4] and SHELL_VARIABLE.search(r[4]) and r[0] not in later:
                            later[r[0]] = unit.series(r[4])
                unit.command(number, text)
                found = re.search(r"'(http://[^']*/set_output\?input=\d+&output=\d+&)", text)
                set_output = set_output or (found and found.group(1))
            elif kind == "settings":
                unit.fail(number, "%s: settings with no receiver before them" % text)
            elif kind == "log":
                log_wait = (number, text)
            elif kind == "receiver":
                if log_wait:
                    # As the user is told: once the unit's log shows that line (after the
                    # last command).
                    if not unit.wait_for(lambda: log_wait[1] in unit.log()[command_offset:], 120):
                        unit.fail(log_wait[0], "the log did not show %r" % log_wait[1])
                    log_wait = None
                unit.start_receiver(number, text)
                # The settings that make the unit send to it, when they follow it.
                if index < len(steps) and (steps[index][0] == "settings" or
                                           (steps[index][0] == "command" and "/set_" in steps[index][1])):
                    kind, text, number = steps[index]
                    index += 1
                    print("README.md:%d: %s %s" % (number, kind, text), flush=True)
                    if kind == "command":
                        unit.command(number, text)
                    elif not set_output:
                        unit.fail(number, "no set_output example before %s" % text)
                    else:
                        # The stream the section's own examples set (input 1's first).
                        unit.command(number, "curl -u %s:%s '%s%s'" % (USER, PASSWORD, set_output, text))
                unit.check_receiver(*unit.receivers[-1])
        unit.check_recording()
        unit.check_still_receiving(later)
        # Every line printed meanwhile (a start, settings changes, pushes, a GB28181 call,
        # a recording) is one the README's table of log lines explains.
        with open(os.path.join(source_dir, "README.md")) as f:
            unexplained = unexplained_lines(f.read(), unit.log())
        if unexplained:
            unit.failures.append("log lines the README's table does not explain:\n  " +
                                 "\n  ".join(unexplained[:60]))
        if unit.process.poll() is not None:
            unit.failures.append("the unit ended (status %s)" % unit.process.returncode)
    finally:
        unit.stop()
    print("%d first steps checked" % len(steps))
    if not unit.failures:
        shutil.rmtree(unit.scratch, ignore_errors=True)
    if unit.failures:
        print("README lines that do not hold:\n" + "\n".join(unit.failures))
        return 1
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) == 4 and sys.argv[1] == "--host":
        return host_main(*sys.argv[2:])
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
