#!/usr/bin/env python3
"""Clients of the unit on the LAN side, each on a kept connection, sending setters
while the unit's connections are closed after pipeline restarts (kick_all), and while
it is rebooted (/reboot, /reset), stopped (SIGTERM: the sandbox's normal reboot) and
reset at once (SIGKILL: the sandbox's forced reboot, as its watchdog does), each at a
random moment from a printed seed.

Each client owns one setting (the TS service name of one stream of input 0) and gives
it a new value with every request, never sending one again. Once the unit is back
after each reboot, the clients pause and every setting is read back through the
getter and from the settings file. The rule checked: a request changed the settings
exactly when its "succeed" reply arrived. So the stored value is that of the client's
last acknowledged request (the factory value after an acknowledged /reset, unless a
request after the restart was acknowledged), and a request that got no reply, or a
refusal, was never carried out: its value is read back at once and must not be
there. One exception: SIGKILL gives the unit no time to answer, so the one request
on its way at that moment may have been carried out without its reply.

Prints a summary and "answered requests: ok", or every finding; exit status 1 then.
Usage: answered_requests_driver.py --seed N --events N --supervisor PID --source DIR
"""
import argparse
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time

UNIT = "192.168.1.100"
CREDENTIALS = "user=admin&pass=tulip"
CLIENTS = 4
REPLY_BOUND_S = 60
BACK_BOUND_S = 400
BOOT = "/run/sandbox/boot"
SETTINGS_FILE = "/nodu/nodu.ini"

log_lock = threading.Lock()


def say(*parts):
    with log_lock:
        print("%8.3f" % time.monotonic(), *parts, flush=True)


def boot_count():
    try:
        with open(BOOT + "/count") as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def connect():
    """A connection to the unit's web server, or None."""
    try:
        return socket.create_connection((UNIT, 80), timeout=5)
    except OSError:
        return None


def read_reply(sock):
    """(status, head, body) of one reply; status 0 when the connection ended (or
    failed) before the reply was whole."""
    sock.settimeout(REPLY_BOUND_S)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return 0, "ended after %d bytes" % len(data), ""
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        head = head.decode("latin-1")
        match = re.search(r"(?im)^content-length:\s*(\d+)", head)
        length = int(match.group(1)) if match else 0
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return 0, "ended in the body: " + head.splitlines()[0], ""
            body += chunk
        status = int(head.split(" ", 2)[1])
        return status, head, body[:length].decode("utf-8", "replace")
    except socket.timeout:
        return 0, "no reply within %d s" % REPLY_BOUND_S, ""
    except (OSError, ValueError, IndexError) as e:
        return 0, "failed: %s" % e, ""


def request_line(path):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, UNIT)).encode()


def ask_once(path):
    """One request on a connection of its own: (status, head, body); status -1 when
    no connection could be made (nothing was sent)."""
    sock = connect()
    if sock is None:
        return -1, "no connection", ""
    try:
        sock.sendall(request_line(path))
    except OSError as e:
        sock.close()
        return 0, "send failed: %s" % e, ""
    reply = read_reply(sock)
    sock.close()
    return reply


def read_setting(k, bound_s=BACK_BOUND_S):
    """The client's setting as the getter shows it (asked until answered)."""
    end = time.monotonic() + bound_s
    while time.monotonic() < end:
        status, _, body = ask_once("/get_output?%s&input=0&output=%d" % (CREDENTIALS, k))
        match = re.search(r"<ts_service_name>(.*?)</ts_service_name>", body) if status == 200 else None
        if match:
            return match.group(1)
        time.sleep(0.2)
    return None


def file_setting(k):
    try:
        with open(SETTINGS_FILE) as f:
            text = f.read()
    except OSError:
        return None
    match = re.search(r"(?m)^g0_s%d_venc_ts_service_name:(.*)$" % k, text)
    return match.group(1) if match else None


class client(threading.Thread):
    """Sends setters of its own setting on a kept connection, one at a time."""

    def __init__(self, k, go):
        super().__init__(daemon=True)
        self.k = k
        self.go = go
        self.idle = threading.Event()
        self.stop = False
        self.sock = None
        self.connected_at = 0.0
        self.sequence = 0
        self.records = []   # every request of the current round, in order
        self.readbacks = []  # (record, value read back right after it)
        self.totals = {"succeed": 0, "refused": 0, "none": 0}

    def drop_connection(self):
        if self.sock:
            self.sock.close()
        self.sock = None

    def run(self):
        while not self.stop:
            if not self.go.is_set():
                self.idle.set()
                self.go.wait()
                self.idle.clear()
                continue
            if self.sock is None:
                self.sock = connect()
                if self.sock is None:
                    time.sleep(0.2)
                    continue
                self.connected_at = time.monotonic()
            self.sequence += 1
            value = "c%dv%d" % (self.k, self.sequence)
            record = {"value": value, "connected": self.connected_at, "sent": time.monotonic()}
            path = "/set_output?%s&input=0&output=%d&ts_service_name=%s" % (CREDENTIALS, self.k, value)
            try:
                self.sock.sendall(request_line(path))
                status, head, body = read_reply(self.sock)
            except OSError as e:
                status, head, body = 0, "send failed: %s" % e, ""
            record["done"] = time.monotonic()
            record["status"] = status
            record["said"] = (body.splitlines() or [head.splitlines()[0] if head else ""])[0][:80]
            if status == 200 and body.startswith("succeed"):
                record["outcome"] = "succeed"
            elif status != 0:
                record["outcome"] = "refused"
            else:
                record["outcome"] = "none"
                record["said"] = head
            self.records.append(record)
            self.totals[record["outcome"]] += 1
            if status == 0 or re.search(r"(?im)^connection:\s*close", head):
                self.drop_connection()
            if record["outcome"] != "succeed":
                # Not carried out: the value must not be stored now.
                self.readbacks.append((record, read_setting(self.k)))
        self.drop_connection()
        self.idle.set()


def restarts(go, stop, rng, counter):
    """Pipeline restarts (each closing every connection: kick_all) at random moments."""
    while not stop.is_set():
        go.wait()
        status, _, _ = ask_once("/set_input?%s&input=0&vi_cap_framerate=10" % CREDENTIALS)
        if status == 200:
            counter[0] += 1
        stop.wait(rng.uniform(0.2, 1.5))


def sandbox_reboot(args, forced):
    """The sandbox's reboot of the current run, at once: normal (SIGTERM to the unit)
    or forced (SIGKILL, as the watchdog's reset)."""
    run = "%d.%d" % (args.supervisor, boot_count())
    env = dict(os.environ, SANDBOX_BOOT_PID=str(args.supervisor), SANDBOX_BOOT_RUN=run)
    argv = [args.source + "/sandbox/bin/reboot"] + (["-f"] if forced else [])
    subprocess.run(argv, env=env, check=False)


def encoderd_pid():
    """The PID of the unit's encoderd (the current run's: the earlier ones are gone)."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                program = f.read().split(b"\0")[0]
        except OSError:
            continue
        if program.endswith(b"/encoderd"):
            return int(name)
    return None


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def unit_answers():
    status, _, body = ask_once("/get_status?" + CREDENTIALS)
    return status == 200 and "<runtime>" in body


def wait_for(condition, bound_s, step_s=0.25):
    end = time.monotonic() + bound_s
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(step_s)
    return False


def describe(record):
    return "%s (%s, sent at %.3f, done at %.3f: %s)" % (
        record["value"], record["outcome"], record["sent"], record["done"], record.get("said", ""))


def check_round(c, event, base, factory, findings):
    """Checks one client after one event; returns the value now stored."""
    records = c.records
    kept_base = base
    succeeded = [r for r in records if r["outcome"] == "succeed"]
    if event["kind"] == "reset" and event.get("answered_at"):
        # The reset wiped what was acknowledged before it; only requests on
        # connections made after its reply can have reached the new run.
        succeeded = [r for r in succeeded if r["connected"] > event["answered_at"]]
        kept_base = factory
    expected = succeeded[-1]["value"] if succeeded else kept_base
    allowed = {expected: "the last acknowledged request"}
    # SIGKILL: the last request sent before the unit's end was seen may have been on
    # its way then, and carried out without its reply.
    in_flight = None
    if event["kind"] == "forced":
        before = [r for r in records if r["sent"] < event["at"]]
        if before and before[-1]["outcome"] != "succeed":
            in_flight = before[-1]
            if not any(r["outcome"] == "succeed" for r in records[len(before):]):
                allowed[in_flight["value"]] = "on its way when the unit was killed"
    by_value = {r["value"]: r for r in records}
    shown = read_setting(c.k)
    stored = file_setting(c.k)
    for where, value in (("getter", shown), ("settings file", stored)):
        if value not in allowed:
            why = describe(by_value[value]) if value in by_value else "no request of this round"
            findings.append("client %d after %s: the %s shows %r, expected %r; %r was %s" % (
                c.k, event["kind"], where, value, expected, value, why))
    for record, seen in c.readbacks:
        if seen == record["value"] and record is not in_flight:
            findings.append("client %d: request %s was carried out without its reply" % (c.k, describe(record)))
    return shown if shown in allowed else expected


def ask_for_restart(path, findings):
    """/reboot or /reset until one is answered; an earlier one that got no reply must
    not have been carried out (the server would refuse the next then). The time its
    reply arrived, or None."""
    unanswered = False
    for _ in range(20):
        status, head, body = ask_once("/%s?%s" % (path, CREDENTIALS))
        if status == 200 and body.startswith("succeed"):
            return time.monotonic()
        if status == 0:
            unanswered = True
            say("/%s: no reply (%s); again" % (path, head))
        elif status > 0 and unanswered:
            findings.append("/%s: carried out without a reply (the next one got %d)" % (path, status))
            return None
        time.sleep(0.2)
    findings.append("/%s was never answered" % path)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--events", type=int, required=True)
    parser.add_argument("--supervisor", type=int, required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    print("seed %d, %d events" % (args.seed, args.events), flush=True)
    kinds = ["reboot", "reset", "sigterm", "forced"]
    if args.events <= len(kinds):
        events = rng.sample(kinds, args.events)
    else:
        events = kinds + [rng.choice(kinds) for _ in range(args.events - len(kinds))]
        rng.shuffle(events)

    if not wait_for(unit_answers, BACK_BOUND_S):
        print("the unit does not answer")
        return 1
    factory = [read_setting(k) for k in range(CLIENTS)]
    stored = list(factory)
    go = threading.Event()
    stop = threading.Event()
    go.set()
    clients = [client(k, go) for k in range(CLIENTS)]
    for c in clients:
        c.start()
    restarted = [0]
    restarter = threading.Thread(target=restarts, args=(go, stop, random.Random(args.seed + 1), restarted),
                                 daemon=True)
    restarter.start()
    findings = []
    for number, kind in enumerate(events):
        time.sleep(rng.uniform(1.0, 4.0))
        start = boot_count()
        event = {"kind": kind, "at": time.monotonic()}
        say("event %d: %s (run %d)" % (number, kind, start))
        if kind in ("reboot", "reset"):
            event["answered_at"] = ask_for_restart(kind, findings)
            if event["answered_at"] is None:
                break
        else:
            pid = encoderd_pid()
            sandbox_reboot(args, kind == "forced")
            # The sandbox kills the unit a moment later: a request sent before its
            # end was seen may have been on its way then.
            if pid and not wait_for(lambda: ended(pid), BACK_BOUND_S, 0.01):
                findings.append("the unit was not ended after %s" % kind)
                break
            event["at"] = time.monotonic()
        if not wait_for(lambda: boot_count() == start + 1 and unit_answers(), BACK_BOUND_S):
            findings.append("after %s the unit did not come back (run %d)" % (kind, boot_count()))
            break
        say("run %d answers" % (start + 1))
        # Requests to the new run too, then a pause to read the settings back.
        time.sleep(rng.uniform(0.5, 2.0))
        go.clear()
        for c in clients:
            c.idle.wait(REPLY_BOUND_S + BACK_BOUND_S)
        if boot_count() != start + 1:
            findings.append("the unit restarted by itself after %s (run %d)" % (kind, boot_count()))
            break
        for c in clients:
            stored[c.k] = check_round(c, event, stored[c.k], factory[c.k], findings)
            outcomes = {}
            for r in c.records:
                outcomes[r["outcome"]] = outcomes.get(r["outcome"], 0) + 1
            say("  client %d: %s, stored %s" % (c.k, outcomes, stored[c.k]))
            c.records = []
            c.readbacks = []
        go.set()
    stop.set()
    go.set()
    for c in clients:
        c.stop = True
    for c in clients:
        c.join(REPLY_BOUND_S + BACK_BOUND_S)
    totals = {}
    for c in clients:
        for outcome, n in c.totals.items():
            totals[outcome] = totals.get(outcome, 0) + n
    print("requests: %s; pipeline restarts asked for: %d" % (totals, restarted[0]), flush=True)
    for finding in findings:
        print("FINDING: " + finding, flush=True)
    if findings:
        return 1
    print("answered requests: ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
