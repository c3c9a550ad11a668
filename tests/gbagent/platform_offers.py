#!/usr/bin/env python3
"""A GB28181 platform that plays offers from the format space against a running
unit, for the whole-unit offer test.

    platform_offers.py SEED CASES GO_FILE

It listens at 192.168.1.1:5060, accepts the unit's REGISTERs and Keepalives,
asks the unit's Catalog for its channels once a REGISTER was accepted, prints
"ready" and waits until GO_FILE exists. Then it plays CASES cases: a call in
place (PS on 96, ACKed, its RTP seen), then one offer of the format space (a
subset of 96 PS, 97 MPEG-4, 98 H.264, 8 PCMA, 0 PCMU and 100, without rtpmaps,
with them or with rtpmaps that contradict the numbers, on the video line, the
audio line or both) to the device id, a catalog channel or an unknown id, as a
new INVITE or a re-INVITE of the call in place, over UDP or TCP; then a BYE of
the call left. Last, a call whose 200 it never ACKs, while 100 INVITEs for
unknown ids come within a second. It prints "done violations=N" and answers on
until SIGTERM.

Invariants, each broken one printed as "VIOLATION ...":
- a 200 names only offered formats (each stream in its place, the video one with
  the first PS payload type of the offer) and is followed by RTP of that payload
  type carrying PS to the offer's port; a new call's 200 comes after the unit's
  BYE of the call in place;
- anything else is 404 (an unknown id) or 488 (no PS offered), opens nothing at
  the offer's port and leaves the call in place streaming;
- the unACKed call gets the unit's BYE within 64*T1 (32 s) plus 6 s, and no RTP
  reaches it a second after that BYE; every unknown id gets 404.
"""
import os
import random
import re
import select
import signal
import socket
import struct
import sys
import time
import importlib.util

HOST, PORT = '192.168.1.1', 5060
PLATFORM = '34020000002000000001'
UNKNOWN = '34020000001310009999'
FORMATS = [(96, 'PS/90000', 'H264/90000'), (97, 'MPEG4/90000', 'PS/90000'), (98, 'H264/90000', 'MPEG4/90000'),
           (8, 'PCMA/8000', 'PS/90000'), (0, 'PCMU/8000', 'PCMA/8000'), (100, 'X-UNKNOWN/90000', 'PS/90000')]

_spec = importlib.util.spec_from_file_location(
    'gb_platform', os.path.join(os.path.dirname(os.path.abspath(__file__)), 'platform.py'))
gb_platform = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(gb_platform)
header = gb_platform.header


def say(*words):
    print(' '.join(str(w) for w in words), flush=True)


class offer:
    """One offer of the format space."""

    def __init__(self, rnd):
        self.formats = [f for f in FORMATS if rnd.random() < 0.5]
        rnd.shuffle(self.formats)
        self.maps = rnd.choice(['none', 'matching', 'contrary'])
        self.where = rnd.choice(['video', 'audio', 'both'])

    def name(self):
        return '{%s} %s %s' % (' '.join(str(f[0]) for f in self.formats), self.maps, self.where)

    def line(self, media, port, proto, extra):
        text = 'm=%s %d %s %s\r\na=recvonly\r\n' % (media, port, proto, ' '.join(str(f[0]) for f in self.formats))
        if self.maps != 'none':
            for f in self.formats:
                text += 'a=rtpmap:%d %s\r\n' % (f[0], f[1] if self.maps == 'matching' else f[2])
        return text + extra

    def body(self, port, tcp):
        text = 'v=0\r\no=%s 0 0 IN IP4 %s\r\ns=Play\r\nc=IN IP4 %s\r\nt=0 0\r\n' % (PLATFORM, HOST, HOST)
        if self.formats and self.where != 'audio':
            text += self.line('video', port, 'TCP/RTP/AVP' if tcp else 'RTP/AVP', 'a=setup:passive\r\n' if tcp else '')
        if self.formats and self.where != 'video':
            text += self.line('audio', 9, 'RTP/AVP', '')
        return text + 'y=0100000077\r\n'

    def served(self):
        """The PS payload type RFC 3264 and GB28181's numbering allow; 0: none."""
        if self.where == 'audio':
            return 0
        for number, right, contrary in self.formats:
            named = {'matching': right, 'contrary': contrary}.get(self.maps)
            if number >= 96 and (number == 96 if named is None else named == 'PS/90000'):
                return number
        return 0


def media_lines(sdp):
    return [l.split() for l in re.findall(r'^m=(.*?)\r?$', sdp, re.M)]


class endpoint:
    """Where a call's RTP arrives: a UDP socket or a TCP listener."""

    def __init__(self, tcp):
        self.tcp = tcp
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM)
        self.s.bind((HOST, 0))
        if tcp:
            self.s.listen(2)
        self.conn = None
        self.buffer = b''
        self.port = self.s.getsockname()[1]

    def packet(self, seconds):
        """The next RTP packet within seconds, or None."""
        end = time.monotonic() + seconds
        while True:
            if not self.tcp:
                if select.select([self.s], [], [], max(0, end - time.monotonic()))[0]:
                    return self.s.recv(65536)
                return None
            if len(self.buffer) >= 2 and len(self.buffer) >= 2 + struct.unpack('>H', self.buffer[:2])[0]:
                n = struct.unpack('>H', self.buffer[:2])[0]
                out, self.buffer = self.buffer[2:2 + n], self.buffer[2 + n:]
                return out
            waiting = self.conn or self.s
            if not select.select([waiting], [], [], max(0, end - time.monotonic()))[0]:
                return None
            if self.conn is None:
                self.conn = self.s.accept()[0]
                continue
            data = self.conn.recv(65536)
            if not data:
                return None
            self.buffer += data

    def touched(self):
        """Anything reached it: a connection or a datagram."""
        return bool(select.select([self.conn or self.s], [], [], 0)[0]) or self.conn is not None

    def drain(self, seconds=0.0):
        """Reads what came, and what comes until seconds pass without a packet
        (0: only what waits now; a live stream never leaves a longer gap)."""
        while self.packet(seconds) is not None:
            pass

    def close(self):
        for s in (self.conn, self.s):
            if s:
                s.close()


class platform:
    def __init__(self, seed, cases, go_file):
        self.rnd = random.Random(seed)
        self.cases, self.go_file = cases, go_file
        self.sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sip.bind((HOST, PORT))
        self.device = None
        self.device_id = None
        self.channels = []
        self.registered = False
        self.messages = []        # answers and requests of the unit not yet taken
        self.violations = 0
        self.cseq = 0

    def violation(self, text):
        self.violations += 1
        say('VIOLATION', text)

    def pump(self, seconds, until=None):
        end = time.monotonic() + seconds
        while True:
            if until and until():
                return True
            left = end - time.monotonic()
            if left <= 0:
                return False
            if select.select([self.sip], [], [], min(left, 0.1))[0]:
                data, source = self.sip.recvfrom(65536)
                self.on_sip(data.decode('latin-1'), source)

    def on_sip(self, text, source):
        method = text.split(' ', 1)[0]
        if method == 'REGISTER':
            self.device = source
            user = re.search(r'sip:([^@>;]+)@', header(text, 'From'))
            self.device_id = user.group(1) if user else None
            expires = header(text, 'Expires') or '3600'
            self.sip.sendto(gb_platform.answer(text, 200, 'OK', 'Expires: %s\r\n' % expires, 'offers'), source)
            self.registered = self.registered or expires != '0'
            return
        if method not in ('SIP/2.0', 'ACK'):
            self.sip.sendto(gb_platform.answer(text, 200, 'OK', '', 'offers'), source)
        if method == 'MESSAGE' and '<CmdType>Catalog</CmdType>' in text:
            self.channels = re.findall(r'<Item><DeviceID>([^<]*)</DeviceID>', text)
        self.messages.append(text)

    def take(self, test, seconds=8.0):
        """The first message of the unit that test accepts, or None."""
        found = []

        def look():
            for m in self.messages:
                if test(m):
                    self.messages.remove(m)
                    found.append(m)
                    return True
            return False
        self.pump(seconds, look)
        return found[0] if found else None

    def request(self, method, user, call_id, body='', to=None, tag='o', cseq=None, branch=None,
                ctype='application/sdp'):
        if cseq is None:
            self.cseq += 1
            cseq = self.cseq
        uri = 'sip:%s@%s:%d' % (user, self.device[0], self.device[1])
        text = ('%s %s SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;rport;branch=%s\r\n'
                'From: <sip:%s@%s>;tag=%s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %d %s\r\n'
                'Contact: <sip:%s@%s:%d>\r\nMax-Forwards: 70\r\n' %
                (method, uri, HOST, PORT, branch or 'z9hG4bK%d' % self.rnd.getrandbits(40), PLATFORM, HOST, tag,
                 to or '<%s>' % uri, call_id, cseq, method, PLATFORM, HOST, PORT))
        if body:
            text += 'Content-Type: %s\r\n' % ctype
        self.sip.sendto((text + 'Content-Length: %d\r\n\r\n%s' % (len(body), body)).encode(), self.device)
        return '%d %s' % (cseq, method)

    def final(self, call_id, cseq):
        return self.take(lambda m: m.startswith('SIP/2.0 ') and int(m.split(' ')[1]) >= 200 and
                         header(m, 'Call-ID') == call_id and header(m, 'CSeq') == cseq)

    def ack(self, answer, user):
        status = int(answer.split(' ')[1])
        branch = re.search(r'branch=([^;\s]+)', header(answer, 'Via'))
        self.request('ACK', user, header(answer, 'Call-ID'), to=header(answer, 'To'),
                     tag=re.search(r'tag=([^;\s>]+)', header(answer, 'From')).group(1),
                     cseq=int(header(answer, 'CSeq').split(' ')[0]),
                     branch=branch.group(1) if status >= 300 and branch else None)

    def bye(self, ok, user):
        cseq = self.request('BYE', user, header(ok, 'Call-ID'), to=header(ok, 'To'),
                            tag=re.search(r'tag=([^;\s>]+)', header(ok, 'From')).group(1))
        return self.final(header(ok, 'Call-ID'), cseq)

    def base_call(self, tcp):
        media = endpoint(tcp)
        call_id = 'base%d' % self.rnd.getrandbits(40)
        body = ('v=0\r\no=%s 0 0 IN IP4 %s\r\ns=Play\r\nc=IN IP4 %s\r\nt=0 0\r\nm=video %d %sRTP/AVP 96\r\n'
                'a=recvonly\r\na=rtpmap:96 PS/90000\r\n%sy=0100000001\r\n' %
                (PLATFORM, HOST, HOST, media.port, 'TCP/' if tcp else '', 'a=setup:passive\r\n' if tcp else ''))
        ok = self.final(call_id, self.request('INVITE', self.device_id, call_id, body, tag=call_id))
        return media, ok

    def check_answer(self, answer, body, payload, what):
        offered, answered = media_lines(body), media_lines(answer)
        if len(offered) != len(answered):
            self.violation('%s: answer with %d streams for %d offered' % (what, len(answered), len(offered)))
            return
        for i, (o, a) in enumerate(zip(offered, answered)):
            if a[0] != o[0] or any(f not in o[3:] for f in a[3:]) or not a[3:]:
                self.violation('%s: stream %d answered %s for %s' % (what, i, a, o))
            if i == 0 and a[0] == 'video' and (a[3:] != [str(payload)] or a[1] == '0'):
                self.violation('%s: video answered %s, expected payload %d' % (what, a, payload))
            if i > 0 and a[1] != '0':
                self.violation('%s: stream %d not refused: %s' % (what, i, a))

    def play_case(self, n):
        o = offer(self.rnd)
        kind = self.rnd.choice(['device', 'channel', 'unknown'])
        user = {'device': self.device_id, 'channel': self.rnd.choice(self.channels), 'unknown': UNKNOWN}[kind]
        reinvite, tcp = self.rnd.random() < 0.5, self.rnd.random() < 0.5
        what = 'case %d: %s to the %s %s as %s over %s' % (n, o.name(), kind, user, 're-INVITE' if reinvite else
                                                          'INVITE', 'TCP' if tcp else 'UDP')
        say(what)
        base, base_ok = self.base_call(tcp)
        if not base_ok or not base_ok.startswith('SIP/2.0 200'):
            self.violation('%s: the call in place got %s' % (what, base_ok and base_ok.split('\r\n')[0]))
            base.close()
            return
        self.ack(base_ok, self.device_id)
        if base.packet(20) is None:
            self.violation('%s: no RTP for the call in place' % what)
        payload = o.served()
        expected = 404 if user not in [self.device_id] + self.channels else 200 if payload else 488
        media = endpoint(tcp)
        body = o.body(media.port, tcp)
        if reinvite:
            call_id = header(base_ok, 'Call-ID')
            cseq = self.request('INVITE', user, call_id, body, to=header(base_ok, 'To'), tag=call_id)
        else:
            call_id = 'case%d' % self.rnd.getrandbits(40)
            cseq = self.request('INVITE', user, call_id, body, tag=call_id)
        answer = self.final(call_id, cseq)
        status = int(answer.split(' ')[1]) if answer else 0
        live = base_ok
        if status != expected:
            self.violation('%s: answered %d, expected %d' % (what, status, expected))
        elif status == 200:
            self.check_answer(answer.split('\r\n\r\n', 1)[1], body, payload, what)
            self.ack(answer, user)
            if not reinvite and not self.take(lambda m: m.startswith('BYE ') and
                                              header(m, 'Call-ID') == header(base_ok, 'Call-ID'), 0.5):
                self.violation('%s: the call in place got no BYE' % what)
            packet = media.packet(20)
            if packet is None or packet[1] & 0x7F != payload or packet[12:16] != b'\x00\x00\x01\xba':
                self.violation('%s: no PS in payload type %d at the offer\'s port' % (what, payload))
            live = answer
        elif answer:
            self.ack(answer, user)
            base.drain()
            if base.packet(20) is None:
                self.violation('%s: the call in place stopped after a %d' % (what, status))
            if media.touched():
                self.violation('%s: a refused offer\'s port got media' % what)
        end = self.bye(live, self.device_id if live is base_ok or user == UNKNOWN else user)
        if not end or not end.startswith('SIP/2.0 200'):
            self.violation('%s: BYE of the call left answered %s' % (what, end and end.split('\r\n')[0]))
        base.close()
        media.close()

    def play_no_ack(self):
        say('no ACK')
        media = endpoint(False)
        call_id = 'noack%d' % self.rnd.getrandbits(40)
        body = ('v=0\r\no=%s 0 0 IN IP4 %s\r\ns=Play\r\nc=IN IP4 %s\r\nt=0 0\r\nm=video %d RTP/AVP 96\r\n'
                'a=rtpmap:96 PS/90000\r\ny=0100000088\r\n' % (PLATFORM, HOST, HOST, media.port))
        ok = self.final(call_id, self.request('INVITE', self.device_id, call_id, body, tag=call_id))
        answered = time.monotonic()
        if not ok or not ok.startswith('SIP/2.0 200') or media.packet(20) is None:
            self.violation('no-ACK call: not answered 200 with RTP')
            return
        # 100 INVITEs for unknown ids within a second, each refused with 404; the
        # call in place goes on.
        refusals = {}
        for k in range(100):
            cid = 'unknown%d' % k
            refusals[cid] = self.request('INVITE', '3402000000131%07d' % (1000000 + k), cid, body, tag=cid)
            time.sleep(0.008)
        for cid, cseq in refusals.items():
            answer = self.final(cid, cseq)
            if not answer or not answer.startswith('SIP/2.0 404'):
                self.violation('INVITE %s for an unknown id answered %s' % (cid, answer and answer.split('\r\n')[0]))
            elif answer:
                self.ack(answer, UNKNOWN)
        media.drain()
        if media.packet(15) is None:
            self.violation('no-ACK call: RTP stopped before 64*T1')
        bye = self.take(lambda m: m.startswith('BYE ') and header(m, 'Call-ID') == call_id, 40)
        after = time.monotonic() - answered
        say('no-ACK call: BYE after %.1f s' % after)
        if not bye or after < 30 or after > 38:
            self.violation('no-ACK call: BYE %s' % ('after %.1f s' % after if bye else 'never came'))
            return
        media.drain(1.0)
        if media.packet(1.5) is not None:
            self.violation('no-ACK call: RTP a second after the unit\'s BYE')
        media.close()

    def run(self):
        say('listening')
        if not self.pump(600, lambda: self.registered):
            self.violation('no REGISTER')
            return
        self.request('MESSAGE', self.device_id, 'catalog1', tag='cat', ctype='Application/MANSCDP+xml',
                     body='<?xml version="1.0"?><Query><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>%s'
                          '</DeviceID></Query>' % self.device_id)
        self.pump(10, lambda: self.channels)
        say('channels', ' '.join(self.channels))
        if not self.channels:
            self.violation('no Catalog channel')
        say('ready')
        self.pump(60, lambda: os.path.exists(self.go_file))
        for n in range(self.cases):
            self.play_case(n)
        self.play_no_ack()
        self.pump(1.0)
        say('done violations=%d' % self.violations)
        while True:
            self.pump(3600)


def main():
    seed, cases, go_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

    def end(*_):
        say('end')
        sys.exit(0)
    signal.signal(signal.SIGTERM, end)
    platform(seed, cases, go_file).run()


if __name__ == '__main__':
    main()
