#!/usr/bin/python3
"""A TCP peer on 127.0.0.1 that serves one connection slowly, to test exact reads and writes.

    stream_peer.py send PORT FILE [--piece N] [--pause SECONDS] [--keep-open]
    stream_peer.py receive PORT FILE [--piece N] [--pause SECONDS]

send writes FILE to the connection in pieces of N bytes with a pause after each, then closes it
(or, with --keep-open, waits for the client to close). receive reads pieces of at most N bytes
with a pause after each until the client closes, then writes what came into FILE.
"""
import argparse
import os
import time

from peerio import listener


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["send", "receive"])
    parser.add_argument("port", type=int)
    parser.add_argument("file")
    parser.add_argument("--piece", type=int, default=1)
    parser.add_argument("--pause", type=float, default=0.01)
    parser.add_argument("--keep-open", action="store_true")
    args = parser.parse_args()
    # Receiving, a small window, so that the writer has to wait for room.
    server = listener(args.port, 1, 65536 if args.mode == "receive" else None)
    conn, _ = server.accept()
    server.close()
    if args.mode == "send":
        data = open(args.file, "rb").read()
        for at in range(0, len(data), args.piece):
            conn.sendall(data[at:at + args.piece])
            time.sleep(args.pause)
        if args.keep_open:
            while conn.recv(4096):
                pass
    else:
        received = bytearray()
        while True:
            piece = conn.recv(args.piece)
            if not piece:
                break
            received.extend(piece)
            time.sleep(args.pause)
        with open(args.file + ".part", "wb") as out:
            out.write(received)
        os.rename(args.file + ".part", args.file)
    conn.close()


if __name__ == "__main__":
    main()
