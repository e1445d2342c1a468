#!/usr/bin/python3
"""An emulated HID reader chip of the token (the ACR100D class), for the bridge's tests.

    hid_chip.py LOG [--t0] [--unix PATH] [--card-inside CARD-LOG CARD-OPTIONS...]

It plays vsmartcard-vpcd's side towards a card: it listens on a free port of 127.0.0.1 for
testing/pcsc/card_emulator.py (2-byte big-endian length + message; 1-byte controls 0 power off,
1 power on, 2 reset, 4 "send your ATR"; longer messages are APDUs). Towards the host it listens
on a second port for the drop-in hidapi library (testing/hid/hidapi_dropin.cpp): every open
device is one connection, greeted with an empty message (a refused one is closed at once); the host sends each hid_write buffer (report id first) framed the same
way, and the chip sends each 64-byte input report framed the same way to every open connection
(hidraw hands every reader each report). With --unix the chip also takes hosts on a Unix stream
socket at PATH (the drop-in's device entries name it in place of a port): the same messages, a
local link as cheap as pcsc-lite's own. With --card-inside the chip hosts testing/pcsc's card
emulator in its own process (CARD-LOG and the emulator's options: --atr, --answer, --fallback,
--model), as a token's card sits inside its chip: the emulator's own code reads and answers the
same framed messages, only the TCP hop between them is gone; the card cannot be pulled then.

The first line on standard output is "ports CARD HID". Commands follow the chip's report
protocol: marker 01, INS, length big-endian, data (logged with whatever the host wrote after it); answers: 01, status, length, data, cut into
64-byte reports. Each command message is logged to LOG as "hid <hex>" before it is answered.

Control lines on standard input, each acknowledged with "ok": "gone" (open handles close, opens fail from now on),
"back", "mute" (the next command gets no answer), "status XX" (the next answer has that status
and no data), "announce N" (the next answer announces N more data bytes than it sends),
"cardtype 12|13"; "card" answers "ok" while a card is connected, else "none". The chip ends when its standard input closes.
"""
import os
import select
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "netpeers"))
from peerio import listener, read_exact  # noqa: E402


def framed(data):
    return len(data).to_bytes(2, "big") + data


def read_frame(conn):
    """One framed message from a peer that speaks only when asked: mostly a single receive."""
    data = conn.recv(4096)
    if not data:
        raise EOFError
    if len(data) < 2:
        data += read_exact(conn, 2 - len(data))
    size = 2 + int.from_bytes(data[:2], "big")
    if len(data) < size:
        data += read_exact(conn, size - len(data))
    return data[2:size]


class CardInside:
    """The chip's end of the link to a card emulator in this process: what the chip sends is
    read by the emulator's own from_reader() at once, through the emulator's end below."""

    class EmulatorEnd:
        def __init__(self, link):
            self.link = link

        def recv(self, n):
            data, self.link.to_card = self.link.to_card[:n], self.link.to_card[n:]
            return data

        def sendall(self, data):
            self.link.to_chip += data

        def setsockopt(self, *arguments):
            pass

    def __init__(self, arguments):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pcsc"))
        import card_emulator

        # The emulator's own main() reads the options and makes the card and its emulator; the
        # emulator is kept here instead of connecting to a reader's port.
        made = []

        class Kept(card_emulator.Emulator):
            def run(self):
                made.append(self)

        card_emulator.Emulator = Kept
        saved, sys.argv = sys.argv, ["card_emulator.py", "0"] + arguments
        try:
            card_emulator.main()
        finally:
            sys.argv = saved
        self.emulator = made[0]
        self.emulator.conn = CardInside.EmulatorEnd(self)
        self.to_card = b""
        self.to_chip = b""

    def sendall(self, data):
        self.to_card += data
        while len(self.to_card) >= 2 and \
                len(self.to_card) >= 2 + int.from_bytes(self.to_card[:2], "big"):
            self.emulator.from_reader()

    def recv(self, n):
        data, self.to_chip = self.to_chip[:n], self.to_chip[n:]
        return data

    def close(self):
        pass


class Chip:
    def __init__(self, log, card_type, unix_path=None):
        self.log = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        self.card_listener = listener(0)
        self.hid_listener = listener(0)
        self.unix_listener = None
        if unix_path:
            self.unix_listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.unix_listener.bind(unix_path)
            self.unix_listener.listen(8)
        self.card = None
        self.hosts = {}  # connection -> bytes received and not yet served
        self.messages = {}  # connection -> bytes of the message being written
        self.powered = False
        self.gone = False
        self.mute = False
        self.status = 0
        self.announce = 0
        self.card_type = card_type
        self.poller = select.epoll()
        self.handlers = {}  # descriptor -> what to call when it is readable

    def watch(self, stream, handler):
        self.handlers[stream.fileno()] = handler
        self.poller.register(stream.fileno(), select.EPOLLIN)

    def unwatch(self, stream):
        self.poller.unregister(stream.fileno())
        del self.handlers[stream.fileno()]

    # ------------------------------------------------------------ the card side (vpcd's role)
    def card_request(self, message, answer=True):
        if self.card is None:
            return None
        try:
            self.card.sendall(framed(message))
            if not answer:
                return b""
            return read_frame(self.card)
        except (OSError, EOFError):
            self.drop_card()
            return None

    def drop_card(self):
        if self.card is not None:
            if not isinstance(self.card, CardInside):
                self.unwatch(self.card)
            self.card.close()
            self.card = None
            self.powered = False

    def card_arrives(self):
        conn, _ = self.card_listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.drop_card()
        self.card = conn
        self.watch(conn, lambda: self.card_leaves(conn))

    def card_leaves(self, conn):
        # The card only speaks when asked: anything readable now is its departure. An event of a
        # card already dropped (earlier in the same round of events) is stale.
        if conn is not self.card:
            return
        try:
            if conn.recv(1, socket.MSG_PEEK):
                return
        except OSError:
            pass
        self.drop_card()

    # ------------------------------------------------------------ the host side
    def host_opens(self, server):
        conn, _ = server.accept()
        if self.gone:
            conn.close()
            return
        if conn.family == socket.AF_INET:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.sendall(framed(b""))  # the open is accepted
        self.hosts[conn] = b""
        self.messages[conn] = b""
        self.watch(conn, lambda: self.host_writes(conn))

    def host_closes(self, conn):
        if conn not in self.hosts:  # closed already, while answering or vanishing
            return
        self.unwatch(conn)
        del self.hosts[conn]
        del self.messages[conn]
        conn.close()

    def host_writes(self, conn):
        # A handle closed earlier in the same round of events (its send failed while another
        # handle was answered, or the device vanished) still has its event in the round. One
        # receive takes whatever the host has written; every whole message in it is served.
        if conn not in self.hosts:
            return
        try:
            received = conn.recv(4096)
        except OSError:
            received = b""
        if not received:
            self.host_closes(conn)
            return
        self.hosts[conn] += received
        while conn in self.hosts:
            pending = self.hosts[conn]
            if len(pending) < 2 or len(pending) < 2 + int.from_bytes(pending[:2], "big"):
                return
            size = 2 + int.from_bytes(pending[:2], "big")
            self.hosts[conn] = pending[size:]
            self.host_report(conn, pending[2:size])

    def host_report(self, conn, report):
        data = self.messages[conn] + report[1:]  # the report id is not part of the message
        if len(data) < 4:
            self.messages[conn] = data if data[:1] == b"\x01" else b""
            return
        total = 4 + int.from_bytes(data[2:4], "big")
        if len(data) < total:
            self.messages[conn] = data
            return
        self.messages[conn] = b""
        os.write(self.log, b"hid " + data.hex().encode() + b"\n")
        answer = self.execute(data[1], data[4:total])
        if answer is not None:
            self.answer(answer, conn)
        if self.gone:
            self.vanish()

    def vanish(self):
        """The device node is gone: every open handle fails from now on, as hidraw's do."""
        self.gone = True
        for conn in list(self.hosts):
            self.host_closes(conn)

    def answer(self, result, asker=None):
        """Every open handle gets every report, as hidraw's do; the asker's copy goes last, so
        that when it has its answer every other handle has its copy queued, as hidraw queues a
        report on all of its handles before it wakes any reader."""
        status, data = result
        if self.mute:
            self.mute = False
            return
        if self.status:
            status, data, self.status = self.status, b"", 0
        length = len(data) + self.announce
        self.announce = 0
        message = bytes([1, status]) + length.to_bytes(2, "big") + data
        reports = b"".join(framed(message[at:at + 64].ljust(64, b"\0"))
                           for at in range(0, len(message), 64))
        for conn in sorted(self.hosts, key=lambda c: c is asker):
            try:
                conn.sendall(reports)
            except OSError:
                self.host_closes(conn)

    # ------------------------------------------------------------ the commands
    def status_record(self):
        state = (1 if self.card is not None else 0) | (2 if self.powered else 0)
        return bytes(10) + bytes([0x20, 0x20]) + self.card_type.to_bytes(2, "big") + \
            bytes([0, state])

    def execute(self, ins, data):
        if ins == 0x01:
            return 0, self.status_record()
        if ins in (0x02, 0x07, 0x0B, 0xFE, 0xFF):
            return 0, b""
        if ins == 0x0A:
            return 0, data[:4]
        if ins == 0x80:
            if self.card_request(b"\x01", answer=False) is None:
                return 0xFE, b""
            atr = self.card_request(b"\x04")
            if atr is None:
                return 0xFE, b""
            self.powered = True
            return 0, atr
        if ins == 0x81:
            self.card_request(b"\x00", answer=False)
            self.powered = False
            return 0, b""
        if ins in (0xA0, 0xA1):
            if not self.powered:
                return 0xF6, b""
            response = self.card_request(bytes(data))
            return (0xFE, b"") if response is None else (0, response)
        if ins == 0xB0:
            self.gone = True  # the device leaves HID mode
            return None
        return 0xFF, b""

    def control(self):
        line = sys.stdin.readline()
        if not line:
            raise SystemExit(0)
        words = line.split()
        if words == ["gone"]:
            self.vanish()
        elif words == ["back"]:
            self.gone = False
        elif words == ["card"]:
            print("ok" if self.card is not None else "none", flush=True)
            return
        elif words == ["mute"]:
            self.mute = True
        elif len(words) == 2 and words[0] == "status":
            self.status = int(words[1], 16)
        elif len(words) == 2 and words[0] == "announce":
            self.announce = int(words[1])
        elif len(words) == 2 and words[0] == "cardtype":
            self.card_type = int(words[1])
        else:
            print("unknown " + line.strip(), flush=True)
            return
        print("ok", flush=True)

    def run(self):
        self.watch(self.card_listener, self.card_arrives)
        self.watch(self.hid_listener, lambda: self.host_opens(self.hid_listener))
        if self.unix_listener is not None:
            self.watch(self.unix_listener, lambda: self.host_opens(self.unix_listener))
        self.watch(sys.stdin, self.control)
        print("ports %d %d" % (self.card_listener.getsockname()[1],
                               self.hid_listener.getsockname()[1]), flush=True)
        while True:
            for fd, _ in self.poller.poll():
                # A descriptor closed earlier in the same round has no handler any more.
                handler = self.handlers.get(fd)
                if handler is not None:
                    handler()


def main():
    arguments = sys.argv[2:]
    card = None
    if "--card-inside" in arguments:
        at = arguments.index("--card-inside")
        card = CardInside(arguments[at + 1:])
        arguments = arguments[:at]
    unix_path = arguments[arguments.index("--unix") + 1] if "--unix" in arguments else None
    chip = Chip(sys.argv[1], 12 if "--t0" in arguments else 13, unix_path)
    chip.card = card
    chip.run()


if __name__ == "__main__":
    main()
