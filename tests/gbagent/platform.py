#!/usr/bin/env python3
"""A small GB28181 platform for the registration and whole-unit tests: a UDP SIP
registrar that answers each new REGISTER (a new CSeq; its repeats get the same
treatment) by the next step of a plan, answers, refuses or ignores MESSAGEs, and
answers a device's BYE. It can challenge with digest authentication, and call the
device once it registered, keeping the call's RTP payload in a file.

    platform.py IP PORT PLAN [--keepalive answer|drop|known|NNN] [--auth PASSWORD]
                [--nonce fresh|fixed] [--unknown-nonce 401|403]
                [--unregister-challenge 401|407|every] [--unregister answer|drop]
                [--call MEDIA_PATH]

PLAN is a comma list used in order, its last step for every later REGISTER:
  ok        200 that repeats the request's Expires
  ok:N      200 granting N seconds (Expires header and the Contact's expires)
  ok-none   200 without any expires
  ok-huge   200 granting more seconds than any counter holds
  drop      no answer at all
  garbage   bytes that are no SIP message
  NNN       that status code (a 3xx names this platform again as the Contact)
An un-REGISTER (Expires 0) is answered 200 (with --unregister drop: nothing, as a
platform whose answer is lost) and takes no step.

--keepalive: Keepalive MESSAGEs are answered 200, ignored, refused with NNN, or
  (known) answered 200 once a REGISTER of this run was accepted and refused with
  403 before, as a platform that does not know the device.
--auth: a REGISTER is taken only with digest credentials (MD5, qop auth) for a
  nonce that this platform issued and the password; without them it gets a 401
  with a new nonce (--nonce fresh, the default) or always the same one (fixed).
  Credentials for a nonce this platform never issued (one of an earlier run of the
  platform) get --unknown-nonce: a 401 with a nonce (the default) or 403. Only
  REGISTERs whose credentials pass take a step of the plan. Credentials may come
  as Authorization or Proxy-Authorization.
--unregister-challenge (with --auth): the first un-REGISTER is challenged whatever
  it carries, with a 401 (or a 407 with Proxy-Authenticate) and a new nonce; the
  next is taken when its credentials pass. With "every", every un-REGISTER gets a
  401 with a new nonce.
--call: after the first accepted REGISTER the platform sends one INVITE to the
  address and port the REGISTER came from, offering RTP/AVP on a UDP port of its
  own; it ACKs the 200 and appends every RTP payload to MEDIA_PATH.

Every request is printed as one line on standard output, for example
  REGISTER cseq=3 port=40312 callid=abc uri=sip:... expires=120 step=403 lapsed=0 auth=1
           latest=0 contact=<sip:...>
where lapsed=1 says that the binding granted before had already run out,
auth=1 that the request carried credentials and latest=1 that they answer the
nonce of the last challenge this platform sent. The call prints "calling",
"answered STATUS" (with " y=SSRC" when the answer's SDP has a y= line) and, at its
first RTP packet, "media ssrc=SSRC".
"""
import hashlib
import random
import re
import select
import socket
import sys
import time


def header(text, name):
    m = re.search(r'^' + name + r'\s*:\s*(.*?)\r?$', text, re.I | re.M)
    return m.group(1).strip() if m else ''


def answer(request, status, reason, extra='', tag='platform'):
    lines = ['SIP/2.0 %d %s' % (status, reason)]
    for name in ('Via', 'From', 'To', 'Call-ID', 'CSeq'):
        value = header(request, name)
        if name == 'To' and status > 100 and 'tag=' not in value:
            value += ';tag=' + tag
        lines.append('%s: %s' % (name, value))
    return ('\r\n'.join(lines) + '\r\n' + extra + 'Content-Length: 0\r\n\r\n').encode()


def option(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_fields(value):
    return dict((k, v1 or v2) for k, v1, v2 in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', value))


class registrar_auth:
    def __init__(self, password, nonce_style, unknown):
        self.password, self.nonce_style, self.unknown = password, nonce_style, unknown
        self.issued = set()
        self.issued_last = None   # the nonce of the last challenge made
        self.latest = None        # and of the last one sent

    def new_nonce(self):
        nonce = 'fixednonce0001' if self.nonce_style == 'fixed' else '%016x' % random.getrandbits(64)
        self.issued.add(nonce)
        self.issued_last = nonce
        return nonce

    def challenge(self, text, status=401):
        name, reason = ('Proxy-Authenticate', 'Proxy Authentication Required') if status == 407 else \
            ('WWW-Authenticate', 'Unauthorized')
        extra = '%s: Digest realm="3402000000", nonce="%s", qop="auth", algorithm=MD5\r\n' % \
            (name, self.new_nonce())
        return answer(text, status, reason, extra)

    def check(self, text, method):
        """None when the credentials pass, else the answer to send."""
        value = header(text, 'Authorization') or header(text, 'Proxy-Authorization')
        if not value.lower().startswith('digest '):
            return self.challenge(text)
        f = digest_fields(value[7:])
        if f.get('nonce') not in self.issued:
            return answer(text, 403, 'Forbidden') if self.unknown == '403' else self.challenge(text)
        ha1 = md5('%s:%s:%s' % (f.get('username', ''), f.get('realm', ''), self.password))
        ha2 = md5('%s:%s' % (method, f.get('uri', '')))
        expected = md5(':'.join([ha1, f['nonce'], f.get('nc', ''), f.get('cnonce', ''), f.get('qop', ''), ha2]))
        return None if f.get('response') == expected else answer(text, 403, 'Forbidden')


class caller:
    """One call to the device, its media kept in a file."""

    def __init__(self, s, ip, path):
        self.s, self.ip, self.path = s, ip, path
        self.media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.media.bind((ip, 0))
        self.device = None
        self.call_id = 'call%d' % random.getrandbits(32)
        self.seen_media = False
        open(path, 'wb').close()

    def invite(self, device, device_user):
        self.device = device
        port = self.media.getsockname()[1]
        sdp = ('v=0\r\no=34020000002000000001 0 0 IN IP4 %s\r\ns=Play\r\nc=IN IP4 %s\r\nt=0 0\r\n'
               'm=video %d RTP/AVP 96 98\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\na=rtpmap:98 H264/90000\r\n'
               'y=0100000001\r\n' % (self.ip, self.ip, port))
        uri = 'sip:%s@%s:%d' % (device_user, device[0], device[1])
        text = ('INVITE %s SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;rport;branch=z9hG4bKinv%s\r\n'
                'From: <sip:34020000002000000001@%s>;tag=caller\r\nTo: <%s>\r\nCall-ID: %s\r\n'
                'CSeq: 1 INVITE\r\nContact: <sip:34020000002000000001@%s:%d>\r\nMax-Forwards: 70\r\n'
                'Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s' %
                (uri, self.ip, self.s.getsockname()[1], self.call_id, self.ip, uri, self.call_id, self.ip,
                 self.s.getsockname()[1], len(sdp), sdp))
        print('calling', flush=True)
        self.s.sendto(text.encode(), device)

    def on_answer(self, text, source):
        status = int(text.split(' ')[1])
        ssrc = re.search(r'^y=(.*?)\r?$', text, re.M)
        print('answered %d%s' % (status, ' y=' + ssrc.group(1) if ssrc else ''), flush=True)
        if status < 200:
            return
        uri = 'sip:%s:%d' % source
        ack = ('ACK %s SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;rport;branch=z9hG4bKack%s\r\nFrom: %s\r\nTo: %s\r\n'
               'Call-ID: %s\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n' %
               (uri, self.ip, self.s.getsockname()[1], self.call_id, header(text, 'From'), header(text, 'To'),
                self.call_id))
        self.s.sendto(ack.encode(), source)

    def on_media(self):
        data = self.media.recv(65536)
        if len(data) > 12:
            if not self.seen_media:
                self.seen_media = True
                print('media ssrc=%d' % int.from_bytes(data[8:12], 'big'), flush=True)
            with open(self.path, 'ab') as f:
                f.write(data[12:])


def main():
    ip, port, plan = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(',')
    keepalive = option('--keepalive', 'answer')
    auth = None
    if '--auth' in sys.argv:
        auth = registrar_auth(option('--auth', ''), option('--nonce', 'fresh'), option('--unknown-nonce', '401'))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, port))
    call = caller(s, ip, option('--call', '')) if '--call' in sys.argv else None
    unregister_challenge = option('--unregister-challenge', '')
    unregister_answer = option('--unregister', 'answer')
    unregisters = 0       # un-REGISTERs seen
    refusals = {}         # (Call-ID, CSeq) of a refused REGISTER -> its answer
    print('listening', flush=True)
    steps = {}            # (Call-ID, CSeq) of a REGISTER -> its step
    binding_end = None    # when the granted registration runs out
    accepted = False      # a REGISTER of this run was accepted
    seen = set()          # other requests already printed
    while True:
        readable = select.select([s] + ([call.media] if call else []), [], [])[0]
        if call and call.media in readable:
            call.on_media()
        if s not in readable:
            continue
        data, source = s.recvfrom(65536)
        text = data.decode('latin-1')
        first = text.split('\r\n', 1)[0]
        method = first.split(' ', 1)[0]
        if method == 'SIP/2.0':
            if call and header(text, 'Call-ID') == call.call_id:
                call.on_answer(text, source)
            continue
        cseq = header(text, 'CSeq').split(' ')[0]
        key = (header(text, 'Call-ID'), cseq)
        if method == 'REGISTER':
            new = key not in steps
            expires = header(text, 'Expires')
            refusal = auth.check(text, method) if auth else None
            if new and expires == '0':
                unregisters += 1
                if unregister_challenge == 'every' or (unregister_challenge and unregisters == 1):
                    refusal = auth.challenge(text, 407 if unregister_challenge == '407' else 401)
            if new:
                now = time.monotonic()
                lapsed = 1 if binding_end is not None and now > binding_end else 0
                step = 'auth' if refusal else 'bye' if expires == '0' else plan[
                    min(sum(1 for v in steps.values() if v not in ('auth', 'bye')), len(plan) - 1)]
                steps[key] = step
                credentials = header(text, 'Authorization') or header(text, 'Proxy-Authorization')
                latest = 1 if auth and auth.latest and digest_fields(credentials).get('nonce') == auth.latest else 0
                print('REGISTER cseq=%s port=%d callid=%s uri=%s expires=%s step=%s lapsed=%d auth=%d latest=%d '
                      'contact=%s' % (cseq, source[1], key[0], first.split(' ')[1], expires, step, lapsed,
                                      1 if credentials else 0, latest, header(text, 'Contact').replace(' ', '')),
                      flush=True)
                if refusal:
                    auth.latest = auth.issued_last
            step = steps[key]
            if step == 'auth':
                # A repeat gets the answer its request got.
                if new:
                    refusals[key] = refusal
                s.sendto(refusals[key], source)
                continue
            if step == 'bye':
                binding_end = None
                if unregister_answer == 'drop':
                    continue
                s.sendto(answer(text, 200, 'OK', 'Expires: 0\r\n'), source)
                continue
            if step == 'drop':
                continue
            if step == 'garbage':
                s.sendto(b'\x00\xffnot a SIP answer\r\n\r\n', source)
                continue
            if step.startswith('ok'):
                asked = expires or '3600'
                contact = header(text, 'Contact')
                if step == 'ok':
                    extra, granted = 'Expires: %s\r\n' % asked, int(asked)
                elif step == 'ok-none':
                    extra, granted = '', int(asked)
                elif step == 'ok-huge':
                    extra, granted = 'Expires: 99999999999999999999\r\n', int(asked)
                else:
                    granted = int(step.split(':')[1])
                    extra = 'Contact: %s;expires=%d\r\nExpires: %d\r\n' % (contact, granted, granted)
                if new:
                    binding_end = time.monotonic() + granted if granted > 0 else None
                accepted = True
                s.sendto(answer(text, 200, 'OK', extra), source)
                if call and call.device is None:
                    user = re.search(r'sip:([^@>;]+)@', header(text, 'From'))
                    call.invite(source, user.group(1) if user else '')
                continue
            status = int(step)
            extra = 'Contact: <sip:%s:%d>\r\n' % (ip, port) if 300 <= status < 400 else ''
            s.sendto(answer(text, status, 'Refused', extra), source)
            continue
        body = text.split('\r\n\r\n', 1)[1] if '\r\n\r\n' in text else ''
        is_keepalive = '<CmdType>Keepalive</CmdType>' in body
        if (method, key) not in seen:
            seen.add((method, key))
            print('%s cseq=%s port=%d callid=%s keepalive=%d' %
                  (method, cseq, source[1], key[0], 1 if is_keepalive else 0), flush=True)
        if method == 'ACK':
            continue
        if method == 'MESSAGE' and is_keepalive and keepalive != 'answer' and not (keepalive == 'known' and accepted):
            if keepalive != 'drop':
                s.sendto(answer(text, 403 if keepalive == 'known' else int(keepalive), 'Refused'), source)
            continue
        s.sendto(answer(text, 200, 'OK'), source)


if __name__ == '__main__':
    main()
