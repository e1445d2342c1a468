#!/usr/bin/python3
"""A smart card for vsmartcard-vpcd's virtual reader, scripted by the test that runs it.

    card_emulator.py PORT LOG [--atr HEX] [--answer COMMAND=RESPONSE ...] [--fallback HEX]
                     [--model FILE [MODEL-ARGUMENTS ...]]

The card connects to the reader's port on 127.0.0.1 (vpcd listens there; closing the connection
takes the card out). Every message either way is a 2-byte big-endian length and that many bytes.
From the reader a 1-byte message is a control (0 power off, 1 power on, 2 reset, 4 "send your
ATR"); a longer one is a command APDU, answered with the response data and SW1 SW2.

Every message from the reader is appended to LOG as one line, and the line is written before the
card answers: "apdu <hex>", "power-off", "power-on", "reset" or "atr". A test that got the answer
can therefore read its command in the log.

The scripted card answers a command by the first --answer whose COMMAND (hex, a trailing "*"
matching any rest) fits, else with --fallback (default 6D00). A card model instead is a python
file defining make_card(arguments), whose result has atr() -> bytes, answer(apdu) -> bytes,
powered(event) (event "on", "off" or "reset") and command(words) -> bool for its own control
lines; ScriptedCard below is the base to start from.

Control lines on standard input: "pull" (take the card out), "insert" (put it back), "atr HEX", "answer COMMAND=RESPONSE", "fallback HEX"; anything else goes to the
card's command(). Each line is acknowledged on standard output once done: "inserted", "pulled",
"ok", or "unknown <line>". The card ends when its standard input closes.
"""
import argparse
import importlib.util
import os
import selectors
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "netpeers"))
from peerio import read_exact  # noqa: E402


class ScriptedCard:
    def __init__(self, atr=b"", answers=(), fallback=bytes.fromhex("6D00")):
        self._atr = atr
        self.answers = list(answers)
        self.fallback = fallback

    def atr(self):
        return self._atr

    def set_atr(self, atr):
        self._atr = atr

    def add_answer(self, rule):
        command, _, response = rule.partition("=")
        command = command.strip().lower()
        prefix = command.endswith("*")
        self.answers.append((bytes.fromhex(command.rstrip("*")), prefix,
                             bytes.fromhex(response)))

    def answer(self, apdu):
        for command, prefix, response in self.answers:
            if apdu == command or (prefix and apdu.startswith(command)):
                return response
        return self.fallback

    def powered(self, event):
        pass

    def command(self, words):
        return False


CONTROLS = {0: "power-off", 1: "power-on", 2: "reset", 4: "atr"}


class Emulator:
    def __init__(self, card, port, log):
        self.card = card
        self.port = port
        self.log = open(log, "a", buffering=1)
        self.conn = None
        self.selector = selectors.DefaultSelector()

    def insert(self):
        if self.conn is None:
            self.conn = socket.create_connection(("127.0.0.1", self.port))
            self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.selector.register(self.conn, selectors.EVENT_READ, self.from_reader)

    def pull(self):
        if self.conn is not None:
            self.selector.unregister(self.conn)
            self.conn.close()
            self.conn = None

    def record(self, line):
        self.log.write(line + "\n")
        self.log.flush()

    def send(self, data):
        self.conn.sendall(len(data).to_bytes(2, "big") + data)

    def from_reader(self):
        # vpcd writes a message's length and its bytes apart: acknowledging at once keeps Nagle's
        # rule on its side from holding the bytes back for a delayed acknowledgement.
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        try:
            message = read_exact(self.conn, int.from_bytes(read_exact(self.conn, 2), "big"))
        except (EOFError, ConnectionError):
            # The reader went away (pcscd ended): the card is out until inserted again.
            self.pull()
            return
        if len(message) == 1:
            event = CONTROLS.get(message[0], "control-%d" % message[0])
            self.record(event)
            if message[0] == 4:
                self.send(self.card.atr())
            else:
                self.card.powered(event.replace("power-", ""))
            return
        self.record("apdu " + message.hex())
        self.send(self.card.answer(message))

    def control(self, line):
        words = line.split()
        if not words:
            return "ok"
        verb, rest = words[0], line[len(words[0]):].strip()
        if verb == "pull":
            self.pull()
            return "pulled"
        if verb == "insert":
            self.insert()
            return "inserted"
        if verb == "atr":
            self.card.set_atr(bytes.fromhex(rest))
        elif verb == "answer":
            self.card.add_answer(rest)
        elif verb == "fallback":
            self.card.fallback = bytes.fromhex(rest)
        elif not self.card.command(words):
            return "unknown " + line
        return "ok"

    def from_test(self):
        line = sys.stdin.readline()
        if not line:
            raise SystemExit(0)
        print(self.control(line.strip()), flush=True)

    def run(self):
        self.selector.register(sys.stdin, selectors.EVENT_READ, self.from_test)
        self.insert()
        print("inserted", flush=True)
        while True:
            for key, _ in self.selector.select():
                key.data()


def load_model(path, arguments):
    found = importlib.util.spec_from_file_location("card_model", path)
    module = importlib.util.module_from_spec(found)
    # Models build on the scripted card of this file.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    found.loader.exec_module(module)
    return module.make_card(arguments)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("log")
    parser.add_argument("--atr", default="")
    parser.add_argument("--answer", action="append", default=[])
    parser.add_argument("--fallback", default="6D00")
    parser.add_argument("--model")
    args, rest = parser.parse_known_args()
    if args.model:
        card = load_model(args.model, rest)
    else:
        card = ScriptedCard(bytes.fromhex(args.atr), fallback=bytes.fromhex(args.fallback))
        for rule in args.answer:
            card.add_answer(rule)
    Emulator(card, args.port, args.log).run()


if __name__ == "__main__":
    main()
