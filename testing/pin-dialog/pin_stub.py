#!/usr/bin/python3
"""Stand-in for the PIN dialog helper in tests.

Run as "<interpreter> <helper> <action> [number]". Records the helper path and its arguments
in $PIN_STUB_DIR/argv (one a line), writes the bytes of $PIN_STUB_DIR/answer to standard output
$PIN_STUB_DIR/repeat times (default once) and exits with the number in $PIN_STUB_DIR/status
(default 0).
"""
import os
import sys

folder = os.environ["PIN_STUB_DIR"]


def setting(name, default):
    try:
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return default


with open(os.path.join(folder, "argv"), "w") as f:
    f.write("\n".join(sys.argv))

answer = setting("answer", b"")
try:
    for _ in range(int(setting("repeat", b"1"))):
        sys.stdout.buffer.write(answer)
    sys.stdout.buffer.flush()
except BrokenPipeError:
    # The reader took what it needed and closed the pipe.
    os._exit(0)
sys.exit(int(setting("status", b"0")))
