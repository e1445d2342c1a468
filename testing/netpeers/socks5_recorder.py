#!/usr/bin/python3
"""A SOCKS5 server stand-in on 127.0.0.1 that records every byte its clients send and answers as
told, so tests can see the exact negotiation and provoke the refusals a real proxy seldom gives.

    socks5_recorder.py PORT RECORD [--method HEX] [--reply CODE] [--atype 1|3|4]
                       [--user NAME --password WORD] [--relay-port PORT]

RECORD receives the client's bytes as hex, one line per connection. --method answers the greeting
with that method (ff: none acceptable); --reply answers the request with that code; --atype gives
the bound-address type of a successful reply; with --user the user-name method is chosen when
offered and the credentials checked; --relay-port is the UDP relay announced for UDP ASSOCIATE. A
granted CONNECT echoes what the client sends.
"""
import argparse
import threading

import peerio


def read_exact(conn, n, seen):
    data = peerio.read_exact(conn, n)
    seen.extend(data)
    return data


def bound_address(atype, port):
    if atype == 1:
        return bytes([1, 127, 0, 0, 1]) + port.to_bytes(2, "big")
    if atype == 3:
        name = b"localhost"
        return bytes([3, len(name)]) + name + port.to_bytes(2, "big")
    return bytes([atype]) + bytes(16) + port.to_bytes(2, "big")


def serve(conn, args):
    seen = bytearray()
    try:
        version, count = read_exact(conn, 2, seen)
        methods = read_exact(conn, count, seen)
        if args.method is not None:
            method = args.method
        elif args.user is not None and 2 in methods:
            method = 2
        else:
            method = 0
        conn.sendall(bytes([5, method]))
        if method == 0xFF:
            while conn.recv(4096):
                pass
            return
        if method == 2:
            read_exact(conn, 1, seen)
            user = read_exact(conn, read_exact(conn, 1, seen)[0], seen)
            password = read_exact(conn, read_exact(conn, 1, seen)[0], seen)
            good = user.decode() == args.user and password.decode() == args.password
            conn.sendall(bytes([1, 0 if good else 1]))
            if not good:
                return
        _, command, _, atype = read_exact(conn, 4, seen)
        if atype == 1:
            read_exact(conn, 4, seen)
        elif atype == 3:
            read_exact(conn, read_exact(conn, 1, seen)[0], seen)
        else:
            read_exact(conn, 16, seen)
        read_exact(conn, 2, seen)
        port = args.relay_port if command == 3 else 4321
        conn.sendall(bytes([5, args.reply, 0]) + bound_address(args.atype, port))
        if args.reply != 0:
            return
        while True:
            data = conn.recv(65536)
            if not data:
                break
            seen.extend(data)
            if command == 1:
                conn.sendall(data)
    except (EOFError, ConnectionError):
        pass
    finally:
        with open(args.record, "a") as record:
            record.write(seen.hex() + "\n")
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("record")
    parser.add_argument("--method", type=lambda v: int(v, 16))
    parser.add_argument("--reply", type=int, default=0)
    parser.add_argument("--atype", type=int, default=1)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--relay-port", type=int, default=0)
    args = parser.parse_args()
    server = peerio.listener(args.port)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    main()
