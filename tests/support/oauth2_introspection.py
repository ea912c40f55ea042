"""The token introspection endpoint of a test's OAuth2 provider, on loopback.

Usage: oauth2_introspection.py READY_FILE LOG_FILE TOKEN USER

Listens on 127.0.0.1 at a port the system picks and writes that port into READY_FILE (by a
rename, so a reader never sees half of it). Answers POST (form field "token"), GET ("?token=")
and requests with "Authorization: Bearer" on any path with a JSON object: {"active": true,
"username": USER} for TOKEN, {"active": false} for any other token. Appends "ok" or
"refused" to LOG_FILE for each request. Test input only; nothing here is for real use.
"""
import json
import os
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

ready_file, log_file, good_token, user = sys.argv[1:5]
# Longest request body read; the token form is far shorter.
MAX_BODY = 64 * 1024


class Introspection(BaseHTTPRequestHandler):
    def answer(self, token):
        ok = token == good_token
        with open(log_file, "a", encoding="utf-8") as log:
            log.write("ok\n" if ok else "refused\n")
        body = json.dumps({"active": True, "username": user} if ok else {"active": False})
        data = body.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def bearer(self):
        value = self.headers.get("Authorization", "")
        return value[7:] if value.startswith("Bearer ") else None

    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        token = self.bearer()
        if token is None:
            token = query.get("token", query.get("access_token", [""]))[0]
        self.answer(token)

    def do_POST(self):
        length = min(int(self.headers.get("Content-Length", "0") or 0), MAX_BODY)
        form = urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8", "replace"))
        token = self.bearer()
        if token is None:
            token = form.get("token", [""])[0]
        self.answer(token)

    def log_message(self, format, *args):
        pass


server = HTTPServer(("127.0.0.1", 0), Introspection)
with open(ready_file + ".part", "w", encoding="utf-8") as ready:
    ready.write("%d\n" % server.server_address[1])
os.rename(ready_file + ".part", ready_file)
server.serve_forever()
