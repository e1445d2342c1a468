#!/usr/bin/python3
"""Reads signed PDF files through the peers (qpdf, poppler-utils) for the PAdES writer's tests.

  pades_inspect.py byterange PDF OUT        the bytes the newest /ByteRange covers, into OUT
  pades_inspect.py fields PDF               /SigFlags, the pages and every form field (qpdf --json)
  pades_inspect.py words PDF PAGE           page size and words with their boxes (pdftotext -bbox)
  pades_inspect.py diff A.ppm B.ppm         box of the pixels that differ ("none" when none do)
  pades_inspect.py pixel PPM X Y            the colour of one pixel
  pades_inspect.py same-objects ORIG COPY   every object of ORIG is in COPY with the same value

Standard library only; run with Debian's python3.
"""

import base64
import html
import json
import re
import subprocess
import sys


def qpdf_json(pdf, *keys):
    args = ["qpdf", "--json=2", "--json-stream-data=inline", "--decode-level=none"]
    args += ["--json-key=" + k for k in keys]
    out = subprocess.run(args + [pdf], capture_output=True).stdout.decode("utf-8")
    # qpdf writes reals as they stand in the file: "5." and ".5" are not JSON.
    out = re.sub(r"(?<=\d)\.(?=[\s,\]}])", ".0", out)
    out = re.sub(r"(?<=[\s,\[:-])\.(?=\d)", "0.", out)
    return json.loads(out)


def byterange(pdf, out):
    with open(pdf, "rb") as f:
        data = f.read()
    found = re.findall(rb"/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\]", data)
    a, b, c, d = (int(x) for x in found[-1])
    with open(out, "wb") as f:
        f.write(data[a:a + b] + data[c:c + d])


def fields(pdf):
    doc = qpdf_json(pdf, "qpdf", "acroform", "pages")
    objects = doc["qpdf"][1]

    def value(ref):
        while isinstance(ref, str) and ref.endswith(" R"):
            entry = objects.get("obj:" + ref, {})
            ref = entry.get("value", entry.get("stream", {}).get("dict"))
        return ref

    root = value(objects["trailer"]["value"]["/Root"])
    form = value(root.get("/AcroForm")) or {}
    print("sigflags %s" % form.get("/SigFlags"))
    for n, page in enumerate(doc["pages"], 1):
        print("page %d %s" % (n, page["object"]))
    for field in doc["acroform"]["fields"]:
        annot = value(field["annotation"]["object"]) or {}
        rect = " ".join("%g" % v for v in value(annot.get("/Rect")) or [])
        print("field %s|%s|%s|%s|%s|%s|%s" % (field["fullname"], field["fieldtype"],
                                              field["annotation"]["annotationflags"], annot.get("/P"), rect,
                                              field["object"], field["pageposfrom1"]))


def words(pdf, page):
    out = subprocess.run(["pdftotext", "-f", page, "-l", page, "-bbox", pdf, "-"],
                         capture_output=True).stdout.decode("utf-8")
    m = re.search(r'<page width="([\d.]+)" height="([\d.]+)"', out)
    print("page %s %s" % (m.group(1), m.group(2)))
    for w in re.finditer(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</word>',
                         out):
        print("word %s %s %s %s %s" % (w.group(1), w.group(2), w.group(3), w.group(4), html.unescape(w.group(5))))


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    width, height = int(m.group(1)), int(m.group(2))
    return width, height, data[m.end():]


def diff(a, b):
    wa, ha, pa = read_ppm(a)
    wb, hb, pb = read_ppm(b)
    if (wa, ha) != (wb, hb):
        print("size %d %d / %d %d" % (wa, ha, wb, hb))
        return
    box = None
    for y in range(ha):
        row = slice(3 * wa * y, 3 * wa * (y + 1))
        if pa[row] == pb[row]:
            continue
        for x in range(wa):
            if pa[3 * (wa * y + x):3 * (wa * y + x) + 3] != pb[3 * (wa * y + x):3 * (wa * y + x) + 3]:
                box = [x, y, x, y] if box is None else [min(box[0], x), min(box[1], y), max(box[2], x),
                                                        max(box[3], y)]
    print("none" if box is None else "%d %d %d %d" % tuple(box))


def pixel(path, x, y):
    w, _, p = read_ppm(path)
    i = 3 * (w * int(y) + int(x))
    print("%d %d %d" % (p[i], p[i + 1], p[i + 2]))


def rounded(v):
    """Reals to six significant digits: we print them with six decimals of a single-precision
    value."""
    if isinstance(v, float):
        return float("%.6g" % v)
    if isinstance(v, list):
        return [rounded(x) for x in v]
    if isinstance(v, dict):
        return {k: rounded(x) for k, x in v.items()}
    return v


def same_objects(original, copy):
    ours = qpdf_json(copy, "qpdf")["qpdf"][1]
    problems = []
    for key, entry in qpdf_json(original, "qpdf")["qpdf"][1].items():
        if not key.startswith("obj:"):
            continue
        mine = ours.get(key)
        if "stream" in entry:
            theirs = dict(entry["stream"]["dict"])
            if theirs.get("/Type") in ("/ObjStm", "/XRef"):
                continue
            if mine is None or "stream" not in mine:
                problems.append("%s: missing" % key)
                continue
            # /Length belongs to the file, not to the stream: it may be written directly now.
            theirs.pop("/Length", None)
            copied = dict(mine["stream"]["dict"])
            copied.pop("/Length", None)
            if rounded(theirs) != rounded(copied):
                problems.append("%s: dictionary differs: %r / %r" % (key, theirs, copied))
            if base64.b64decode(entry["stream"].get("data", "")) != base64.b64decode(mine["stream"].get("data", "")):
                problems.append("%s: stream data differs" % key)
        elif mine is None or rounded(entry["value"]) != rounded(mine.get("value")):
            problems.append("%s: value differs: %r / %r" % (key, entry["value"], mine and mine.get("value")))
    for p in problems:
        print(p)
    return 1 if problems else 0


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "byterange" and len(argv) == 4:
        byterange(argv[2], argv[3])
    elif cmd == "fields" and len(argv) == 3:
        fields(argv[2])
    elif cmd == "words" and len(argv) == 4:
        words(argv[2], argv[3])
    elif cmd == "diff" and len(argv) == 4:
        diff(argv[2], argv[3])
    elif cmd == "pixel" and len(argv) == 5:
        pixel(argv[2], argv[3], argv[4])
    elif cmd == "same-objects" and len(argv) == 4:
        return same_objects(argv[2], argv[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
