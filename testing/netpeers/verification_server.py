#!/usr/bin/python3
"""A remote verification server stand-in on 127.0.0.1: each connection carries one framed request
(a 4-byte big-endian length, then an XML document) and gets one framed reply.

    verification_server.py PORT RECORD_DIR REPLY...

Each REPLY is a file whose bytes are sent as the reply frame, in order, one per request (the last
one serves every later request); the word "close" closes the connection after the request instead,
and "half:FILE" announces the file's length but sends only half of it before closing. Every
request is written to RECORD_DIR as request-N.xml (N from 1), after python3's XML parser has read
it; a request it cannot read is written as request-N.bad.
"""
import sys
import xml.etree.ElementTree as ElementTree

from peerio import listener, read_exact


def frame(data):
    return len(data).to_bytes(4, "big") + data


def main():
    port, record, replies = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    server = listener(port)
    served = 0
    while True:
        conn, _ = server.accept()
        try:
            length = int.from_bytes(read_exact(conn, 4), "big")
            request = read_exact(conn, length)
        except (EOFError, ConnectionError):
            conn.close()
            continue
        served += 1
        try:
            ElementTree.fromstring(request)
            suffix = "xml"
        except ElementTree.ParseError:
            suffix = "bad"
        with open("%s/request-%d.%s" % (record, served, suffix), "wb") as out:
            out.write(request)
        reply = replies[min(served, len(replies)) - 1]
        try:
            if reply.startswith("half:"):
                data = open(reply[5:], "rb").read()
                conn.sendall(len(data).to_bytes(4, "big") + data[: len(data) // 2])
            elif reply != "close":
                conn.sendall(frame(open(reply, "rb").read()))
                # The client closes first; then the reply has surely been read.
                while conn.recv(4096):
                    pass
        except ConnectionError:
            pass
        conn.close()


if __name__ == "__main__":
    main()
