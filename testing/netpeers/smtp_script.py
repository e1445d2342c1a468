#!/usr/bin/python3
"""An SMTP server stand-in on 127.0.0.1 that plays a script, to provoke the answers a real server
seldom gives (greetings over several lines, refusals, silence).

    smtp_script.py PORT SCRIPT RECORD

SCRIPT has one step a line: "S text" sends the text and CR LF, "R" reads one line from the client,
"D" reads lines up to the one holding only ".", "W" waits until the client closes, "C" closes.
RECORD receives every line the client sent, without its line end, in order. One connection is
served; then the program ends.
"""
import sys

from peerio import listener


def main():
    port, script, record = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    steps = open(script).read().splitlines()
    server = listener(port, 1)
    conn, _ = server.accept()
    server.close()
    reader = conn.makefile("rb")
    lines = []

    def read_line():
        line = reader.readline()
        if not line:
            raise EOFError
        lines.append(line.rstrip(b"\r\n").decode("latin-1"))
        return lines[-1]

    try:
        for step in steps:
            if step.startswith("S "):
                conn.sendall(step[2:].encode() + b"\r\n")
            elif step == "R":
                read_line()
            elif step == "D":
                while read_line() != ".":
                    pass
            elif step == "W":
                while reader.readline():
                    pass
            elif step == "C":
                break
    except (EOFError, ConnectionError):
        pass
    finally:
        with open(record, "w") as out:
            out.write("".join(line + "\n" for line in lines))
        conn.close()


if __name__ == "__main__":
    main()
