#!/usr/bin/python3
"""An HTTP server stand-in on 127.0.0.1 that records every request's bytes and answers from a table,
so tests can see the exact request lines and provoke the answers a real server seldom gives.

    http_peer.py PORT RECORD TABLE

TABLE is a JSON object from request target (as on the request line) to an answer:
  {"status": "HTTP/1.0 302 Found", "headers": ["Location: http://127.0.0.1:{port}/x"],
   "body": "hex", "text": "...", "continue": false}
"{port}" in headers and in the text body is the peer's own port. Unknown targets get 404. With "continue" the peer
answers "HTTP/1.1 100 Continue" to a request that expects it before reading the body. RECORD gets
one line per request: the hex of everything read, then " early=N" with the count of body bytes that
arrived before the 100 answer.
"""
import json
import socket
import sys
import threading
import time

import peerio


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(1)
        if not piece:
            break
        data += piece
    return data


def content_length(head):
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


def early_bytes(conn):
    time.sleep(0.3)
    conn.setblocking(False)
    try:
        data = conn.recv(1 << 20)
    except BlockingIOError:
        data = b""
    conn.setblocking(True)
    return data


def serve(conn, port, table, record, lock):
    try:
        head = read_head(conn)
        if not head:
            return
        target = head.split(b"\r\n")[0].split(b" ")[1].decode("latin-1")
        answer = table.get(target, {"status": "HTTP/1.0 404 Not Found", "headers": []})
        length = content_length(head)
        body = b""
        note = ""
        if answer.get("continue") and b"expect: 100-continue" in head.lower():
            body = early_bytes(conn)
            note = " early=%d" % len(body)
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if length > len(body):
            body += peerio.read_exact(conn, length - len(body))
        with lock, open(record, "a") as out:
            out.write((head + body).hex() + note + "\n")
        lines = [answer["status"]] + [h.replace("{port}", str(port)) for h in answer["headers"]]
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        conn.sendall(bytes.fromhex(answer.get("body", "")))
        conn.sendall(answer.get("text", "").replace("{port}", str(port)).encode("latin-1"))
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


def main():
    port, record = int(sys.argv[1]), sys.argv[2]
    with open(sys.argv[3]) as source:
        table = json.load(source)
    server = peerio.listener(port)
    lock = threading.Lock()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, port, table, record, lock), daemon=True).start()


if __name__ == "__main__":
    main()
