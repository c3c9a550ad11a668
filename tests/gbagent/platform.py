#!/usr/bin/env python3
"""A small GB28181 platform for the registration tests: a UDP SIP registrar that
answers each new REGISTER (a new CSeq; its repeats get the same treatment) by the
next step of a plan, answers or ignores MESSAGEs, and answers a device's BYE.

    platform.py IP PORT PLAN [--keepalive answer|drop]

PLAN is a comma list used in order, its last step for every later REGISTER:
  ok        200 that repeats the request's Expires
  ok:N      200 granting N seconds (Expires header and the Contact's expires)
  ok-none   200 without any expires
  ok-huge   200 granting more seconds than any counter holds
  drop      no answer at all
  garbage   bytes that are no SIP message
  NNN       that status code (a 3xx names this platform again as the Contact)

Every request is printed as one line on standard output, for example
  REGISTER cseq=3 port=40312 callid=abc uri=sip:... expires=120 step=403 lapsed=0
where lapsed=1 says that the binding granted before had already run out.
"""
import re
import socket
import sys
import time


def header(text, name):
    m = re.search(r'^' + name + r'\s*:\s*(.*?)\r?$', text, re.I | re.M)
    return m.group(1).strip() if m else ''


def answer(request, status, reason, extra=''):
    lines = ['SIP/2.0 %d %s' % (status, reason)]
    for name in ('Via', 'From', 'To', 'Call-ID', 'CSeq'):
        value = header(request, name)
        if name == 'To' and status > 100 and 'tag=' not in value:
            value += ';tag=platform'
        lines.append('%s: %s' % (name, value))
    return ('\r\n'.join(lines) + '\r\n' + extra + 'Content-Length: 0\r\n\r\n').encode()


def main():
    ip, port, plan = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(',')
    keepalive = 'answer'
    if '--keepalive' in sys.argv:
        keepalive = sys.argv[sys.argv.index('--keepalive') + 1]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, port))
    print('listening', flush=True)
    steps = {}            # (Call-ID, CSeq) of a REGISTER -> its step
    binding_end = None    # when the granted registration runs out
    seen = set()          # other requests already printed
    while True:
        data, source = s.recvfrom(65536)
        text = data.decode('latin-1')
        first = text.split('\r\n', 1)[0]
        method = first.split(' ', 1)[0]
        if method == 'SIP/2.0':
            continue
        cseq = header(text, 'CSeq').split(' ')[0]
        key = (header(text, 'Call-ID'), cseq)
        if method == 'REGISTER':
            new = key not in steps
            if new:
                steps[key] = plan[min(len(steps), len(plan) - 1)]
            step = steps[key]
            now = time.monotonic()
            if new:
                lapsed = 1 if binding_end is not None and now > binding_end else 0
                print('REGISTER cseq=%s port=%d callid=%s uri=%s expires=%s step=%s lapsed=%d' %
                      (cseq, source[1], key[0], first.split(' ')[1], header(text, 'Expires'), step, lapsed),
                      flush=True)
            if step == 'drop':
                continue
            if step == 'garbage':
                s.sendto(b'\x00\xffnot a SIP answer\r\n\r\n', source)
                continue
            if step.startswith('ok'):
                asked = header(text, 'Expires') or '3600'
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
                    binding_end = now + granted if granted > 0 else None
                s.sendto(answer(text, 200, 'OK', extra), source)
                continue
            status = int(step)
            extra = 'Contact: <sip:%s:%d>\r\n' % (ip, port) if 300 <= status < 400 else ''
            s.sendto(answer(text, status, 'Refused', extra), source)
            continue
        body = text.split('\r\n\r\n', 1)[1] if '\r\n\r\n' in text else ''
        if (method, key) not in seen:
            seen.add((method, key))
            print('%s cseq=%s port=%d callid=%s keepalive=%d' %
                  (method, cseq, source[1], key[0], 1 if '<CmdType>Keepalive</CmdType>' in body else 0),
                  flush=True)
        if method == 'MESSAGE' and keepalive == 'drop':
            continue
        s.sendto(answer(text, 200, 'OK'), source)


if __name__ == '__main__':
    main()
