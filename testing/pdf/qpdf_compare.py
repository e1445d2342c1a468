#!/usr/bin/python3
"""Compares the PDF library's view of a document with qpdf's.

  qpdf_compare.py FILE.pdf OURS.json [--password PW]

OURS.json is what the library tests dump: {"trailer": v, "objects": {"N G": {"value": v, "raw": hex,
"data": hex}}}, strings as "b:<hex>", names as "n:<hex>", reals as {"real": x}, references as
"N G R". Every object `qpdf --show-xref` lists must be there with qpdf's value; stream data must
equal `--filtered-stream-data` and `--raw-stream-data`. The password is passed to qpdf. Prints one line per difference and exits 1
when there is any.
"""

import json
import math
import re
import subprocess
import sys

# PDFDocEncoding where it differs from Latin-1 (ISO 32000-1 Annex D).
PDFDOC = {0x18: 0x02D8, 0x19: 0x02C7, 0x1A: 0x02C6, 0x1B: 0x02D9, 0x1C: 0x02DD, 0x1D: 0x02DB, 0x1E: 0x02DA,
          0x1F: 0x02DC, 0x80: 0x2022, 0x81: 0x2020, 0x82: 0x2021, 0x83: 0x2026, 0x84: 0x2014, 0x85: 0x2013,
          0x86: 0x0192, 0x87: 0x2044, 0x88: 0x2039, 0x89: 0x203A, 0x8A: 0x2212, 0x8B: 0x2030, 0x8C: 0x201E,
          0x8D: 0x201C, 0x8E: 0x201D, 0x8F: 0x2018, 0x90: 0x2019, 0x91: 0x201A, 0x92: 0x2122, 0x93: 0xFB01,
          0x94: 0xFB02, 0x95: 0x0141, 0x96: 0x0152, 0x97: 0x0160, 0x98: 0x0178, 0x99: 0x017D, 0x9A: 0x0131,
          0x9B: 0x0142, 0x9C: 0x0153, 0x9D: 0x0161, 0x9E: 0x017E, 0xA0: 0x20AC}


class Name(bytes):
    pass


class Ref(tuple):
    pass


class Real(float):
    pass


class Text(str):
    """A string qpdf shows as Unicode text."""


def as_text(raw):
    if raw.startswith(b"\xfe\xff"):
        return raw[2:].decode("utf-16-be", "replace")
    if raw.startswith(b"\xef\xbb\xbf"):
        return raw[3:].decode("utf-8", "replace")
    return "".join(chr(PDFDOC.get(b, b)) for b in raw)


def ours(v):
    if isinstance(v, bool) or v is None or isinstance(v, int):
        return v
    if isinstance(v, dict) and set(v) == {"real"}:
        return Real(v["real"])
    if isinstance(v, list):
        return [ours(x) for x in v]
    if isinstance(v, dict):
        return {Name(bytes.fromhex(k)): ours(x) for k, x in v.items()}
    if v.startswith("b:"):
        return bytes.fromhex(v[2:])
    if v.startswith("n:"):
        return Name(bytes.fromhex(v[2:]))
    m = re.fullmatch(r"(-?\d+) (-?\d+) R", v)
    if m:
        return Ref((int(m.group(1)), int(m.group(2))))
    raise ValueError("unexpected value in dump: %r" % v)


def qpdf_name(text):
    if text.startswith("n:"):
        raw = text[3:].encode("latin-1")
        return Name(re.sub(rb"#([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), raw))
    return Name(text[1:].encode("utf-8"))


def theirs(v):
    if isinstance(v, bool) or v is None or isinstance(v, int):
        return v
    if isinstance(v, float):
        return Real(v)
    if isinstance(v, list):
        return [theirs(x) for x in v]
    if isinstance(v, dict):
        return {qpdf_name(k): theirs(x) for k, x in v.items()}
    if v.startswith("u:"):
        return Text(v[2:])
    if v.startswith("b:"):
        return bytes.fromhex(v[2:])
    if v.startswith("/") or v.startswith("n:/"):
        return qpdf_name(v)
    m = re.fullmatch(r"(-?\d+) (-?\d+) R", v)
    if m:
        return Ref((int(m.group(1)), int(m.group(2))))
    raise ValueError("unexpected value from qpdf: %r" % v)


def same(a, b):
    """a: ours, b: qpdf's."""
    if isinstance(b, Text):
        return isinstance(a, bytes) and not isinstance(a, Name) and as_text(a) == b
    if isinstance(b, Real) or isinstance(a, Real):
        return isinstance(a, (int, float)) and not isinstance(a, bool) and math.isclose(a, b, rel_tol=1e-9,
                                                                                         abs_tol=1e-12)
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


PASSWORD = []


def qpdf(*args):
    return subprocess.run(["qpdf"] + PASSWORD + list(args), capture_output=True)


def main(pdf, dump_path):
    with open(dump_path) as f:
        dump = json.load(f)
    out = qpdf("--json=2", "--json-key=qpdf", pdf).stdout.decode("utf-8")
    # qpdf writes reals as they stand in the file; "5." is not JSON.
    out = re.sub(r"(?<=\d)\.(?=[\s,\]}])", ".0", out)
    objects = json.loads(out)["qpdf"][1]
    listed = []
    for line in qpdf("--show-xref", pdf).stdout.decode().splitlines():
        m = re.match(r"(\d+)/(\d+): ", line)
        if m:
            listed.append((int(m.group(1)), int(m.group(2))))

    problems = []
    for num, gen in listed:
        key = "%d %d" % (num, gen)
        mine = dump["objects"].get(key)
        entry = objects.get("obj:%d %d R" % (num, gen))
        if entry is None:
            continue
        if mine is None or "error" in mine:
            problems.append("%s: not loaded" % key)
            continue
        if "stream" in entry:
            # qpdf may leave /Length out: it is a property of the file, not of the stream.
            value = ours(mine["value"])
            value.pop(Name(b"Length"), None)
            their_dict = theirs(entry["stream"]["dict"])
            their_dict.pop(Name(b"Length"), None)
            if not same(value, their_dict):
                problems.append("%s: stream dictionary differs: %r / %r" % (key, value, entry["stream"]["dict"]))
            raw = qpdf("--show-object=%d,%d" % (num, gen), "--raw-stream-data", pdf)
            if mine.get("raw") is None or bytes.fromhex(mine["raw"]) != raw.stdout:
                problems.append("%s: raw stream data differs" % key)
            filtered = qpdf("--show-object=%d,%d" % (num, gen), "--filtered-stream-data", pdf)
            if filtered.returncode == 0 and (mine.get("data") is None
                                             or bytes.fromhex(mine["data"]) != filtered.stdout):
                problems.append("%s: decoded stream data differs" % key)
        elif not same(ours(mine["value"]), theirs(entry["value"])):
            problems.append("%s: value differs: %r / %r" % (key, ours(mine["value"]), entry["value"]))

    trailer = ours(dump["trailer"])
    for key, value in theirs(objects["trailer"]["value"]).items():
        if key in (b"Root", b"Info", b"ID") and not same(trailer.get(key), value):
            problems.append("trailer /%s differs" % key.decode())
    if not listed:
        problems.append("qpdf listed no objects")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[3] == "--password":
        PASSWORD.append("--password=" + sys.argv[4])
    elif len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
