#!/usr/bin/python3
"""An emulated NFC token for the bridge's tests: a PN533-class NFC controller behind the HID
report protocol, written from the public PN533 user manual (frames, commands, error codes),
ISO/IEC 14443-3/-4 and the MIFARE Classic datasheet.

    pn533_chip.py LOG

It runs like hid_chip.py (ports line, drop-in hidapi on one port, testing/pcsc/card_emulator.py
on the other) and answers message INS 01: a 10-byte CCID-style block, FF FF A0 and a PN533
information frame (normal or extended). The answer is 01, status, length, then a 10-byte
RDR_to_PC block and the controller's frame (extended when its LEN is 255 or more).

In the field: the card emulator as an ISO/IEC 14443-4 type A card (while connected and "iso on")
and MIFARE Classic 1K tags. Commands: GetFirmwareVersion, SAMConfiguration, SetParameters,
InAutoPoll, InListPassiveTarget, InDataExchange, InSelect, InDeselect, Diagnose (test 06). Every
command message is logged as "hid <hex>".

Control lines (each answered "ok"): those of hid_chip.py, "iso on|off", "mifare add UID [KEYB]",
"mifare clear", "script CC HEX" (the next answer to controller command CC is HEX from answer byte
14 on, verbatim: cut, lying or type B answers), "diag XX|auto" (the Diagnose result).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hid_chip import Chip  # noqa: E402

KEY_DEFAULT = bytes.fromhex("FFFFFFFFFFFF")


def frame(payload):
    dcs = (-sum(payload)) & 0xFF
    if len(payload) < 255:
        head = bytes([0, 0, 0xFF, len(payload), (-len(payload)) & 0xFF])
    else:
        n = len(payload)
        head = bytes([0, 0, 0xFF, 0xFF, 0xFF, n >> 8, n & 0xFF, (-(n >> 8) - (n & 0xFF)) & 0xFF])
    return head + payload + bytes([dcs, 0])


def ccid_block(length):
    return bytes([0x80]) + length.to_bytes(4, "little") + bytes([0, 1, 0, 0, 0])


class Mifare:
    """A MIFARE Classic 1K tag: 64 blocks, key A / key B per sector, value blocks."""

    def __init__(self, uid, key_b=KEY_DEFAULT):
        self.uid = uid
        self.blocks = [bytearray(16) for _ in range(64)]
        self.blocks[0][:len(uid)] = uid
        for sector in range(16):
            self.blocks[sector * 4 + 3][:] = KEY_DEFAULT + bytes.fromhex("FF078069") + key_b
        self.sector = None
        self.buffer = None

    def entry(self, tg):
        sens = b"\x00\x04" if len(self.uid) == 4 else b"\x00\x44"
        return bytes([tg]) + sens + bytes([0x08, len(self.uid)]) + self.uid

    def execute(self, data):
        if not data:
            return 0x27, b""
        op, rest = data[0], data[1:]
        if op in (0x60, 0x61) and len(rest) >= 11:
            block, key = rest[0], rest[1:7]
            trailer = self.blocks[(block // 4) * 4 + 3]
            wanted = trailer[:6] if op == 0x60 else trailer[10:16]
            if block >= 64 or key != wanted:
                self.sector = None
                return 0x14, b""
            self.sector = block // 4
            return 0, b""
        if not rest or rest[0] >= 64 or self.sector != rest[0] // 4:
            return 0x14, b""
        block = rest[0]
        if op == 0x30:
            return 0, bytes(self.blocks[block])
        if op == 0xA0 and len(rest) >= 17:
            self.blocks[block][:] = rest[1:17]
            return 0, b""
        if op in (0xC0, 0xC1) and len(rest) >= 5:
            value = self.value(block)
            if value is None:
                return 0x27, b""
            operand = int.from_bytes(rest[1:5], "little", signed=True)
            self.buffer = value + operand if op == 0xC1 else value - operand
            return 0, b""
        if op == 0xB0 and self.buffer is not None:
            v = (self.buffer & 0xFFFFFFFF).to_bytes(4, "little")
            inv = bytes(b ^ 0xFF for b in v)
            self.blocks[block][:] = v + inv + v + bytes([block, block ^ 0xFF, block, block ^ 0xFF])
            self.buffer = None
            return 0, b""
        return 0x27, b""

    def value(self, block):
        b = self.blocks[block]
        v, inv, v2 = b[0:4], b[4:8], b[8:12]
        if v != v2 or any((x ^ y) != 0xFF for x, y in zip(v, inv)):
            return None
        return int.from_bytes(v, "little", signed=True)


class Pn533(Chip):
    def __init__(self, log):
        super().__init__(log, 13)
        self.iso = True
        self.tags = []
        self.targets = {}  # Tg -> "iso" or a Mifare
        self.params = 0
        self.scripts = {}
        self.diag = None

    def iso_present(self):
        return self.iso and self.card is not None

    def field(self):
        found = [t for t in self.tags] + (["iso"] if self.iso_present() else [])
        return found[:2]

    def activate_iso(self):
        if not self.powered:
            if self.card_request(b"\x01", answer=False) is None:
                return False
            self.powered = True
        return True

    def iso_entry(self, tg, ats):
        data = bytes([tg, 0x00, 0x04, 0x20, 4]) + bytes.fromhex("08A1B2C3")
        if ats:
            data += bytes.fromhex("0578807002")
        return data

    def poll(self, listing):
        self.targets = {}
        entries = []
        for tg, target in enumerate(self.field(), start=1):
            if target == "iso":
                if not self.activate_iso():
                    continue
                data = self.iso_entry(tg, bool(self.params & 0x10))
                entries.append((0x20, data))
            else:
                entries.append((0x10, target.entry(tg)))
            self.targets[tg] = target
        if listing:
            return bytes([len(entries)]) + b"".join(data for _, data in entries)
        return bytes([len(entries)]) + b"".join(bytes([t, len(d)]) + d for t, d in entries)

    def exchange(self, tg, data):
        target = self.targets.get(tg)
        if target is None or (target == "iso" and not self.iso_present()) or \
                (target != "iso" and target not in self.tags):
            return bytes([0x01])
        if target == "iso":
            response = self.card_request(bytes(data))
            return bytes([0x01]) if response is None else b"\x00" + response
        status, answer = target.execute(bytes(data))
        return bytes([status]) + answer

    def diagnose(self):
        if self.diag is not None:
            return self.diag
        if self.iso_present() and "iso" in self.targets.values():
            return 0x00
        return 0x13 if self.tags else 0x01

    def controller(self, cmd, params):
        if cmd == 0x02:
            return bytes.fromhex("33013007")
        if cmd == 0x14:
            return b""
        if cmd == 0x12:
            self.params = params[0] if params else 0
            return b""
        if cmd == 0x60:
            return self.poll(False)
        if cmd == 0x4A:
            return self.poll(True)
        if cmd == 0x40:
            return self.exchange(params[0] if params else 0, params[1:])
        if cmd == 0x54:
            return bytes([0 if params and params[0] in self.targets else 0x27])
        if cmd == 0x44:
            self.targets = {}
            return b"\x00"
        if cmd == 0x00 and params[:1] == b"\x06":
            return bytes([self.diagnose()])
        return None

    def execute(self, ins, data):
        if ins != 0x01:
            return super().execute(ins, data)
        f = data[13:]
        if len(data) < 13 or data[10:13] != b"\xFF\xFF\xA0" or f[:5] != b"\x00\x00\xFF\xFF\xFF":
            return 0xF0, b""
        n = f[5] * 256 + f[6]
        if (f[5] + f[6] + f[7]) & 0xFF or len(f) < 10 + n or f[8] != 0xD4 or \
                sum(f[8:9 + n]) & 0xFF:
            return 0xF1, b""
        payload = f[8:8 + n]
        cmd = payload[1]
        scripted = self.scripts.get(cmd)
        if scripted:
            answer = scripted.pop(0)
            return 0, ccid_block(len(answer)) + answer
        result = self.controller(cmd, payload[2:])
        if result is None:
            body = bytes([0, 0, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0])  # error frame
        else:
            body = frame(bytes([0xD5, cmd + 1]) + result)
        return 0, ccid_block(len(body)) + body

    def control(self):
        line = sys.stdin.readline()
        if not line:
            raise SystemExit(0)
        words = line.split()
        if words == ["card"]:
            print("ok" if self.card is not None else "none", flush=True)
            return
        if words == ["gone"]:
            self.vanish()
        elif words == ["back"]:
            self.gone = False
        elif words == ["mute"]:
            self.mute = True
        elif len(words) == 2 and words[0] == "status":
            self.status = int(words[1], 16)
        elif len(words) == 2 and words[0] == "announce":
            self.announce = int(words[1])
        elif len(words) == 2 and words[0] == "iso":
            self.iso = words[1] == "on"
        elif len(words) in (3, 4) and words[:2] == ["mifare", "add"]:
            key_b = bytes.fromhex(words[3]) if len(words) == 4 else KEY_DEFAULT
            self.tags.append(Mifare(bytes.fromhex(words[2]), key_b))
        elif words == ["mifare", "clear"]:
            self.tags = []
        elif len(words) == 3 and words[0] == "script":
            self.scripts.setdefault(int(words[1], 16), []).append(bytes.fromhex(words[2]))
        elif len(words) == 2 and words[0] == "diag":
            self.diag = None if words[1] == "auto" else int(words[1], 16)
        else:
            print("unknown " + line.strip(), flush=True)
            return
        print("ok", flush=True)


def main():
    Pn533(sys.argv[1]).run()


if __name__ == "__main__":
    main()
