#!/usr/bin/python3
"""An HTTPS server for HLS upload that checks what it is sent, the way a WebDAV store
answers (201 for a new file, 204 for one replaced).

  hls_check_server.py FOLDER CERT KEY PORT REFUSE_EVERY [AUTHORIZATION]

Stores each PUT body under the base name of its path in FOLDER. Every REFUSE_EVERY-th
new segment (0: none) is answered 500 and not stored. With AUTHORIZATION, a request
whose Authorization header is not exactly that is answered 401 and not stored. Each playlist is kept as
list-NNNN.m3u8 and checked against what the server holds. Writes to FOLDER/check.log:
  SEG name status            a segment PUT and the answer
  OVERWRITE name             a segment PUT over one that was stored before
  LIST n sequence            playlist n and its media sequence
  MISSING n name             playlist n names a segment that is not stored
  UNAUTHORIZED path          a request without the expected Authorization
"""
import http.server
import os
import ssl
import sys

folder, cert, key, port, refuse_every = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
authorization = sys.argv[6] if len(sys.argv) > 6 else None
log = open(os.path.join(folder, "check.log"), "a", buffering=1)
stored = set(n for n in os.listdir(folder) if n.endswith(".ts"))
state = {"segments": 0, "lists": len([n for n in os.listdir(folder) if n.startswith("list-")])}


class handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        name = os.path.basename(self.path.split("?")[0])
        if authorization is not None and self.headers.get("Authorization") != authorization:
            log.write("UNAUTHORIZED %s\n" % name)
            return self.answer(401)
        if name.endswith(".ts"):
            if name in stored:
                log.write("OVERWRITE %s\n" % name)
                status = 204
            else:
                state["segments"] += 1
                status = 500 if refuse_every and state["segments"] % refuse_every == 0 else 201
            if status != 500:
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(body)
                stored.add(name)
            log.write("SEG %s %d\n" % (name, status))
            return self.answer(status)
        text = body.decode(errors="replace")
        n = state["lists"]
        state["lists"] += 1
        with open(os.path.join(folder, "list-%04d.m3u8" % n), "w") as f:
            f.write(text)
        sequence = -1
        for line in text.splitlines():
            if line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
                sequence = int(line.split(":")[1])
            elif line and not line.startswith("#") and line not in stored:
                log.write("MISSING %d %s\n" % (n, line))
        log.write("LIST %d %d\n" % (n, sequence))
        self.answer(204 if os.path.exists(os.path.join(folder, name)) else 201)
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)

    def log_message(self, *args):
        pass


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server = http.server.ThreadingHTTPServer(("0.0.0.0", port), handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
