#!/usr/bin/python3
"""An HTTP or HTTPS server on 127.0.0.1 for the curl bindings' tests and benchmark.

    http_stand_in.py PORT ROOT LOG [CERT KEY]

GET and POST /files/NAME serve ROOT/NAME (404 when absent); /unannounced/NAME serves it without a
Content-Length, /half/NAME announcing half its length, /double/NAME twice it (both whole, then
closing); POST /echo answers with the request body; GET /slow and POST /slow answer after two
seconds. Every request appends one JSON line to LOG:
{"method", "path", "headers": [[name, value], ...], "body": hex}. With CERT and KEY (PEM) it
speaks TLS.
"""
import http.server
import json
import os
import shutil
import ssl
import sys
import threading
import time

PORT, ROOT, LOG = int(sys.argv[1]), sys.argv[2], sys.argv[3]
CERT = sys.argv[4:6]
log_lock = threading.Lock()
# The Content-Length each file route announces for a file of a given size (None: no header).
ANNOUNCED = {"files": lambda n: n, "unannounced": lambda n: None, "half": lambda n: n // 2,
             "double": lambda n: 2 * n}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()], "body": body.hex()}
        with log_lock, open(LOG, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def answer(self, status, body, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def file_route(self):
        head = self.path[1:].split("/", 1)
        return len(head) == 2 and head[0] in ANNOUNCED

    def serve_file(self):
        prefix, name = self.path[1:].split("/", 1)
        name = os.path.basename(name)
        path = os.path.join(ROOT, name)
        if not name or not os.path.isfile(path):
            self.answer(404, b"not found\n", "text/plain")
            return
        announced = ANNOUNCED[prefix](os.path.getsize(path))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if announced is not None:
            self.send_header("Content-Length", str(announced))
        if prefix != "files":
            self.send_header("Connection", "close")
        self.end_headers()
        with open(path, "rb") as f:
            shutil.copyfileobj(f, self.wfile, 1 << 20)

    def do_GET(self):
        self.record(b"")
        if self.file_route():
            self.serve_file()
        elif self.path == "/slow":
            time.sleep(2)
            self.answer(200, b"slow answer", "text/plain")
        else:
            self.answer(404, b"not found\n", "text/plain")

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        if self.file_route():
            self.serve_file()
            return
        if self.path == "/slow":
            time.sleep(2)
        if self.path in ("/echo", "/slow"):
            self.answer(200, body, self.headers.get("Content-Type", "application/octet-stream"))
        else:
            self.answer(404, b"not found\n", "text/plain")


server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.daemon_threads = True
if CERT:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT[0], CERT[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
