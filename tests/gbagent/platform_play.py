#!/usr/bin/env python3
"""A GB28181 platform that plays a random sequence against a running unit and
checks what the unit tells it, for the generated whole-unit test.

    platform_play.py SEED STEPS GO_FILE

It listens at 192.168.1.1:5060 and answers the unit's REGISTERs by a policy that
the sequence changes (ok: 200 granting a few seconds; 401: a digest challenge
with a new nonce; 403; 500; silence: no answer), and its Keepalives alike. Once
a REGISTER was accepted it prints "ready" and waits until GO_FILE exists. Then
it plays STEPS random steps: INVITE for the device's own id (the one channel its
Catalog lists) or an id it does not have, with RTP over UDP or TCP (a few
offers that cannot be served), ACK or none, BYE, CANCEL,
re-INVITE, silence, a new policy, a restart of its SIP socket that forgets the
dialogs. After the steps it waits for every call's media, ends the calls it
still holds, prints "done" and goes on answering until SIGTERM ("end").

Invariants, each broken one printed as a line "VIOLATION ...":
- an INVITE gets a final answer; one for an id the device does not have gets
  404, an offer that cannot be served 488;
- a call answered 200 gets RTP or a BYE of the unit; when a new call of a channel
  is answered, no other call of that channel is still live (the unit ended it
  first); no RTP reaches a call's media later than a second after the unit's BYE
  or after a re-INVITE moved it;
- the unit reads registered (its status page) exactly when the platform's last
  answer to its REGISTER was a 200 whose grant has not run out (checked where
  that is known: no REGISTER waiting for an answer, none answered just now);
- after a REGISTER with Expires 0, no REGISTER with Expires above 0.
"""
import base64
import os
import random
import re
import select
import signal
import socket
import sys
import time
import http.client
import importlib.util

HOST, PORT = '192.168.1.1', 5060
UNIT = '192.168.1.100'
DEVICE = '34020000001320000001'
CHANNELS = [DEVICE, DEVICE, '34020000001310000001']   # the device's own id, and one it does not have
GRANT = 6


# The SIP helpers of the registration platform beside this file (loaded by path:
# its name is also that of a standard module).
_spec = importlib.util.spec_from_file_location(
    'gb_platform', os.path.join(os.path.dirname(os.path.abspath(__file__)), 'platform.py'))
gb_platform = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(gb_platform)
header = gb_platform.header


def answer(request, status, reason, extra=''):
    return gb_platform.answer(request, status, reason, extra, tag='play')


def say(*words):
    print(' '.join(str(w) for w in words), flush=True)


class call:
    def __init__(self, call_id, channel, tcp):
        self.call_id, self.channel, self.tcp = call_id, channel, tcp
        self.endpoints = []      # media sockets (UDP) or listeners (TCP), the last one current
        self.connections = []    # accepted TCP connections
        self.stopped = {}        # endpoint or connection -> when it stopped being the call's media
        self.drained = set()     # stopped ones emptied a while after that: nothing more may come
        self.cseq = 1
        self.branch = ''
        self.ok = None           # the 200 that made the dialog
        self.answered_at = None
        self.rtp = False
        self.unit_bye = None     # when the unit's BYE came
        self.ended = False       # by the platform (BYE, CANCEL)
        self.forgotten = False   # by a restart of the platform: it sends the call nothing more
        self.final = None        # status of the last INVITE's final answer

    def held(self):
        """Answered 200 and ended by neither side: the unit keeps its session."""
        return self.ok is not None and self.unit_bye is None and not self.ended

    def live(self):
        return self.held() and not self.forgotten


class platform:
    def __init__(self, seed, steps, go_file):
        self.random = random.Random(seed)
        self.steps, self.go_file = steps, go_file
        self.sip = None
        self.open_sip()
        self.device = None       # where the unit's REGISTERs come from
        self.policy = 'ok'
        self.calls = {}
        self.register_waiting = False
        self.last_register_answer = None   # (when, accepted)
        self.grant_end = 0.0
        self.goodbye = False
        self.violations = 0
        self.nonce = 0
        self.seen_registers = set()

    def open_sip(self):
        if self.sip:
            self.sip.close()
        self.sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sip.bind((HOST, PORT))

    def violation(self, text):
        self.violations += 1
        say('VIOLATION', text)

    # --- the event loop -------------------------------------------------------

    def media_sockets(self):
        out = []
        for c in self.calls.values():
            out += c.endpoints + c.connections
        return out

    def drain_stopped(self):
        """Empties what a stopped media socket got until a moment after it
        stopped: anything it reads later came that much too late."""
        now = time.monotonic()
        for c in self.calls.values():
            for s in c.endpoints + c.connections:
                when = c.stopped.get(s)
                when = c.unit_bye if when is None else when
                if when is None or s in c.drained or now < when + 1.5:
                    continue
                c.drained.add(s)
                if s.type == socket.SOCK_STREAM and s in c.endpoints:
                    continue
                s.setblocking(False)
                try:
                    while s.recv(65536):
                        pass
                except OSError:
                    pass
                s.setblocking(True)

    def pump(self, seconds, until=None):
        end = time.monotonic() + seconds
        while True:
            self.drain_stopped()
            if until and until():
                return True
            left = end - time.monotonic()
            if left <= 0:
                return False
            readable = select.select([self.sip] + self.media_sockets(), [], [], min(left, 0.1))[0]
            for s in readable:
                if s is self.sip:
                    data, source = self.sip.recvfrom(65536)
                    self.on_sip(data.decode('latin-1'), source)
                else:
                    self.on_media(s)

    def owner(self, s):
        for c in self.calls.values():
            if s in c.endpoints or s in c.connections:
                return c
        return None

    def on_media(self, s):
        c = self.owner(s)
        if s in c.drained:
            self.violation('media for call %s more than a second after it stopped' % c.call_id)
            c.drained.discard(s)
            c.stopped[s] = time.monotonic()  # reported again a while later at most
        if s.type == socket.SOCK_STREAM and s in c.endpoints:
            conn, _ = s.accept()
            c.connections.append(conn)
            if s in c.stopped:
                c.stopped[conn] = c.stopped[s]
            return
        try:
            data = s.recv(65536)
        except OSError:
            data = b''
        if not data:
            c.connections.remove(s)
            s.close()
            return
        c.rtp = True

    def on_sip(self, text, source):
        first = text.split('\r\n', 1)[0]
        method = first.split(' ', 1)[0]
        call_id = header(text, 'Call-ID')
        if method == 'SIP/2.0':
            c = self.calls.get(call_id)
            status = int(first.split(' ')[1])
            if c and header(text, 'CSeq').endswith('INVITE') and status >= 200 and c.final is None:
                c.final = status
                if status == 200:
                    self.on_invite_ok(c, text)
            return
        if method == 'REGISTER':
            self.on_register(text, source)
            return
        if method == 'BYE':
            c = self.calls.get(call_id)
            if c and c.unit_bye is None:
                c.unit_bye = time.monotonic()
            self.sip.sendto(answer(text, 200, 'OK'), source)
            return
        if method == 'ACK':
            return
        if method == 'OPTIONS':
            say('OPTIONS callid=%s' % call_id)
        if method == 'MESSAGE' and '<CmdType>Keepalive</CmdType>' in text:
            if self.policy == 'silence':
                return
            if self.policy == '403':
                self.sip.sendto(answer(text, 403, 'Forbidden'), source)
                return
        self.sip.sendto(answer(text, 200, 'OK'), source)

    def on_invite_ok(self, c, text):
        now = time.monotonic()
        if c.ok is None:
            c.ok = text
            c.answered_at = now
            for other in self.calls.values():
                if other is not c and other.channel == c.channel and other.held():
                    self.violation('call %s answered while call %s of channel %s is live' %
                                   (c.call_id, other.call_id, c.channel))

    def on_register(self, text, source):
        self.device = source
        expires = header(text, 'Expires')
        key = (header(text, 'Call-ID'), header(text, 'CSeq'))
        new = key not in self.seen_registers
        self.seen_registers.add(key)
        if new:
            say('REGISTER expires=%s policy=%s' % (expires, self.policy))
        if expires == '0':
            self.goodbye = True
        elif self.goodbye and new:
            self.violation('REGISTER with Expires %s after the goodbye' % expires)
        now = time.monotonic()
        if self.policy == 'silence':
            self.register_waiting = True
            return
        self.register_waiting = False
        if self.policy == 'ok':
            grant = 0 if expires == '0' else min(int(expires or GRANT), GRANT)
            contact = header(text, 'Contact')
            self.last_register_answer = (now, grant > 0)
            self.grant_end = now + grant
            self.sip.sendto(answer(text, 200, 'OK', 'Contact: %s;expires=%d\r\nExpires: %d\r\n' %
                                   (contact, grant, grant)), source)
            return
        self.last_register_answer = (now, False)
        if self.policy == '401':
            self.nonce += 1
            self.sip.sendto(answer(text, 401, 'Unauthorized', 'WWW-Authenticate: Digest realm="3402000000", '
                                   'nonce="%08x%d", algorithm=MD5\r\n' % (self.random.getrandbits(32), self.nonce)),
                            source)
            return
        self.sip.sendto(answer(text, int(self.policy), 'Refused'), source)

    # --- requests of the platform --------------------------------------------

    def request(self, method, c, body='', in_dialog=True, branch=None):
        uri = 'sip:%s@%s:%d' % (c.channel, self.device[0], self.device[1])
        to = header(c.ok, 'To') if in_dialog and c.ok else '<%s>' % uri
        c.branch = branch or 'z9hG4bK%d' % self.random.getrandbits(40)
        text = ('%s %s SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;rport;branch=%s\r\n'
                'From: <sip:34020000002000000001@%s>;tag=play%s\r\nTo: %s\r\nCall-ID: %s\r\n'
                'CSeq: %d %s\r\nContact: <sip:34020000002000000001@%s:%d>\r\nMax-Forwards: 70\r\n' %
                (method, uri, HOST, PORT, c.branch, HOST, c.call_id[-6:], to, c.call_id, c.cseq, method, HOST, PORT))
        if body:
            text += 'Content-Type: application/sdp\r\n'
        self.sip.sendto((text + 'Content-Length: %d\r\n\r\n%s' % (len(body), body)).encode(), self.device)

    def offer(self, c, servable=True):
        if c.tcp:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((HOST, 0))
            s.listen(4)
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((HOST, 0))
        port = s.getsockname()[1]
        address = HOST
        if not servable:
            s.close()
            kind = self.random.choice(['port0', 'port-1', 'address', 'audio', 'pcma-video'])
            port = {'port0': 0, 'port-1': -1}.get(kind, port)
            address = '999.1.1.1' if kind == 'address' else HOST
            if kind in ('audio', 'pcma-video'):
                # PCMA alone, on an audio line or on the video line: no PS offered.
                return ('v=0\r\no=34020000002000000001 0 0 IN IP4 %s\r\ns=Play\r\nc=IN IP4 %s\r\nt=0 0\r\n'
                        'm=%s %d RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n' %
                        (HOST, HOST, 'audio' if kind == 'audio' else 'video', port))
        else:
            for old in c.endpoints + c.connections:
                c.stopped.setdefault(old, None)
            c.endpoints.append(s)
        return ('v=0\r\no=34020000002000000001 0 0 IN IP4 %s\r\ns=Play\r\nc=IN IP4 %s\r\nt=0 0\r\n'
                'm=video %d %sRTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\n%sy=0%09d\r\n' %
                (address, address, port, 'TCP/' if c.tcp else '', 'a=setup:passive\r\n' if c.tcp else '',
                 self.random.randrange(10 ** 9)))

    def final_answer(self, c, what):
        if not self.pump(8.0, lambda: c.final is not None):
            self.violation('%s of call %s got no final answer' % (what, c.call_id))
            return None
        return c.final

    def step_invite(self):
        c = call('play%d' % self.random.getrandbits(48), self.random.choice(CHANNELS), self.random.random() < 0.4)
        servable = self.random.random() > 0.15
        body = self.offer(c, servable)
        self.calls[c.call_id] = c
        say('step invite', c.call_id, c.channel, 'tcp' if c.tcp else 'udp', 'servable' if servable else 'refusable')
        self.request('INVITE', c, body, in_dialog=False)
        status = self.final_answer(c, 'INVITE')
        if status is None:
            return
        expected = 404 if c.channel != DEVICE else 200 if servable else 488
        if status != expected:
            self.violation('INVITE of call %s (%s, %s) answered %d' %
                           (c.call_id, c.channel, 'servable' if servable else 'not servable', status))
        if status == 200 and self.random.random() < 0.8:
            self.request('ACK', c)

    def live_call(self):
        live = [c for c in self.calls.values() if c.live()]
        return self.random.choice(live) if live else None

    def step_bye(self, c=None):
        c = c or self.live_call()
        if not c:
            return
        say('step bye', c.call_id)
        c.cseq += 1
        c.ended = True
        self.stop_media(c)
        self.request('BYE', c)

    def stop_media(self, c, when=None):
        for s in c.endpoints + c.connections:
            if c.stopped.get(s) is None:
                c.stopped[s] = when or time.monotonic()

    def step_cancel(self):
        c = call('play%d' % self.random.getrandbits(48), DEVICE, False)
        body = self.offer(c)
        self.calls[c.call_id] = c
        say('step cancel', c.call_id, c.channel)
        self.request('INVITE', c, body, in_dialog=False)
        branch = c.branch
        self.pump(self.random.choice([0, 0.001, 0.01]))
        self.request('CANCEL', c, in_dialog=False, branch=branch)
        status = self.final_answer(c, 'cancelled INVITE')
        if status == 200:
            self.request('ACK', c)   # too late: the call stands
        elif status is not None:
            c.ended = True
            self.stop_media(c)

    def step_reinvite(self):
        c = self.live_call()
        if not c or c.final != 200:
            return
        servable = self.random.random() > 0.3
        say('step reinvite', c.call_id, 'servable' if servable else 'refusable')
        c.cseq += 1
        c.final = None
        body = self.offer(c, servable)
        moved = time.monotonic()
        self.request('INVITE', c, body)
        status = self.final_answer(c, 're-INVITE')
        if status is None:
            return
        if status != (200 if servable else 488):
            self.violation('re-INVITE of call %s answered %d' % (c.call_id, status))
        if status == 200:
            for s, t in list(c.stopped.items()):
                if t is None:
                    c.stopped[s] = moved
            self.request('ACK', c)
        else:
            for s, t in list(c.stopped.items()):
                if t is None:
                    del c.stopped[s]
        # The call goes on either way: its last 200 stands.
        c.final = 200

    def step_silence(self):
        seconds = self.random.uniform(0.2, 1.5)
        say('step silence %.1f' % seconds)
        self.pump(seconds)
        self.check_registration()

    def step_policy(self):
        self.policy = self.random.choice(['ok', 'ok', 'ok', '401', '403', '500', 'silence'])
        say('step policy', self.policy)

    def step_restart(self):
        say('step restart')
        self.open_sip()
        for c in self.calls.values():
            c.forgotten = True
        self.register_waiting = False

    # --- checks ----------------------------------------------------------------

    def expected_registered(self, now):
        """1 or 0 where the platform's answers decide it, None where they do not."""
        if self.register_waiting or self.last_register_answer is None:
            return None
        when, accepted = self.last_register_answer
        if now - when < 1.5:
            return None
        if not accepted:
            return 0
        if now < self.grant_end - 1.5:
            return 1
        return 0 if now > self.grant_end + 1.5 else None

    def check_registration(self):
        before = self.expected_registered(time.monotonic())
        if before is None:
            return
        # HTTP/1.1, closed by this side first: the unit's port 80 keeps no
        # TIME_WAIT connection that would stop the next start of the unit binding it.
        connection = http.client.HTTPConnection(UNIT, 80, timeout=20)
        try:
            connection.request('GET', '/get_status', headers={
                'Authorization': 'Basic ' + base64.b64encode(b'admin:tulip').decode()})
            status = connection.getresponse().read().decode('latin-1')
        except (OSError, http.client.HTTPException) as e:
            self.violation('status page: %s' % e)
            return
        finally:
            connection.close()
        after = self.expected_registered(time.monotonic())
        m = re.search(r'<gb28181_publish_status>(\d+)<', status)
        if after != before or not m:
            return
        if int(m.group(1)) != before:
            self.violation('the unit reads registered=%s, the platform last %s' %
                           (m.group(1), 'accepted it' if before else 'refused or lost it'))

    def check_calls(self, final=False):
        now = time.monotonic()
        for c in self.calls.values():
            if c.ok is None or c.rtp or c.unit_bye is not None:
                continue
            if c.ended and not final:
                continue
            if final or now - c.answered_at > 15:
                if not c.ended:
                    self.violation('call %s answered 200 got neither RTP nor BYE' % c.call_id)

    def run(self):
        say('listening')
        if not self.pump(600, lambda: self.last_register_answer and self.last_register_answer[1]):
            self.violation('no REGISTER accepted')
            return
        self.pump(1.0)
        say('ready')
        self.pump(60, lambda: os.path.exists(self.go_file))
        steps = [(self.step_invite, 5), (self.step_bye, 2), (self.step_cancel, 1), (self.step_reinvite, 1),
                 (self.step_silence, 3), (self.step_policy, 1), (self.step_restart, 0.4)]
        for _ in range(self.steps):
            step = self.random.choices([s for s, _ in steps], [w for _, w in steps])[0]
            step()
            self.check_calls()
        # Every call answered 200 has its media or the unit's BYE by now.
        self.pump(20, lambda: all(c.ok is None or c.rtp or c.unit_bye is not None or c.ended
                                  for c in self.calls.values()))
        self.check_calls(final=True)
        # The calls the unit still holds end, also those a restart forgot (their
        # dialogs are still known here): the unit is then idle again.
        for c in self.calls.values():
            if c.held():
                self.step_bye(c)
        self.pump(1.0)
        calls = self.calls.values()
        say('done violations=%d calls=%d answered=%d with_rtp=%d unit_byes=%d registers=%d' %
            (self.violations, len(calls), sum(1 for c in calls if c.ok), sum(1 for c in calls if c.rtp),
             sum(1 for c in calls if c.unit_bye is not None), len(self.seen_registers)))
        while True:
            self.pump(3600)


def main():
    seed, steps, go_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

    def end(*_):
        say('end')
        sys.exit(0)
    signal.signal(signal.SIGTERM, end)
    platform(seed, steps, go_file).run()


if __name__ == '__main__':
    main()
