#!/usr/bin/python3
"""An LDAP server stand-in on 127.0.0.1 that answers each request of one connection with the next
answer given, then closes: tests can make a server that closes after the bind, or answers with
bytes no real server sends.

    ldap_stand_in.py PORT ANSWER_HEX...

Each ANSWER_HEX is sent whole after one request message has been read.
"""
import sys

import peerio


def read_message(conn):
    tag, first = peerio.read_exact(conn, 2)
    if first < 0x80:
        length = first
    else:
        length = int.from_bytes(peerio.read_exact(conn, first & 0x7F), "big")
    peerio.read_exact(conn, length)


def main():
    server = peerio.listener(int(sys.argv[1]))
    conn, _ = server.accept()
    try:
        for answer in sys.argv[2:]:
            read_message(conn)
            conn.sendall(bytes.fromhex(answer))
    except EOFError:
        pass
    finally:
        conn.close()


if __name__ == "__main__":
    main()
