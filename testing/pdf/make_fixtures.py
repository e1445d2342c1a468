#!/usr/bin/python3
"""Writes the PDF files the PDF library tests and benchmarks read.

Run with Debian's python3 (standard library only):
  make_fixtures.py filters OUT.pdf MANIFEST.json   streams in every filter the reader decodes
  make_fixtures.py seed OUT.pdf                    a small multi-page document
  make_fixtures.py incremental IN.pdf OUT.pdf      IN plus an appended update redefining /Info
  make_fixtures.py pages N OUT.pdf [BYTES]         N pages, each with BYTES random bytes (benchmarks)
  make_fixtures.py bigstream MIB OUT.pdf           one Flate stream with PNG predictor of MIB MiB
  make_fixtures.py hostile DIR                     the hostile files of the reader's tests
  make_fixtures.py pades DIR                       the inputs of the PAdES writer's tests
  make_fixtures.py big MIB OUT.pdf                 one page and MIB MiB of incompressible streams
  make_fixtures.py sigmeta OUT.pdf                 a signature dictionary and a /Metadata stream
  make_fixtures.py damaged KIND IN.pdf OUT.pdf     IN damaged: noxref, shifted, junk, shortlen, nowhere
  make_fixtures.py bilevel W H SEED OUT.tif OUT.rows   a random uncompressed bilevel TIFF and its rows
  make_fixtures.py fax IN.tif OUT.pdf [blackis1]   the one strip of a G3/G4 TIFF as a PDF image
"""

import base64
import json
import os
import random
import re
import struct
import sys
import zlib


class PdfWriter:
    """Objects numbered from 1, a classic cross-reference table and a trailer."""

    def __init__(self, version="1.7"):
        self.version = version
        self.objects = []

    def reserve(self):
        self.objects.append(None)
        return len(self.objects)

    def set(self, num, body):
        self.objects[num - 1] = body if isinstance(body, bytes) else body.encode("latin-1")

    def add(self, body):
        num = self.reserve()
        self.set(num, body)
        return num

    def add_stream(self, dict_text, data):
        return self.add(b"<< " + dict_text.encode("latin-1") + b" /Length %d >>\nstream\n" % len(data)
                        + data + b"\nendstream")

    def write(self, path, trailer_extra=""):
        out = bytearray(b"%PDF-" + self.version.encode() + b"\n%\xe2\xe3\xcf\xd3\n")
        offsets = []
        for i, body in enumerate(self.objects):
            offsets.append(len(out))
            out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
        xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(self.objects) + 1)
        for ofs in offsets:
            out += b"%010d 00000 n \n" % ofs
        out += (b"trailer\n<< /Size %d " % (len(self.objects) + 1)) + trailer_extra.encode("latin-1")
        out += b" >>\nstartxref\n%d\n%%%%EOF\n" % xref
        with open(path, "wb") as f:
            f.write(out)


# Encoders -------------------------------------------------------------------------------------

def ascii_hex(data):
    text = data.hex().upper()
    lines = [text[i:i + 60] for i in range(0, len(text), 60)]
    return ("\n".join(lines) + ">").encode()


def ascii85(data):
    encoded = base64.a85encode(data, adobe=True, wrapcol=72)
    return encoded[2:]  # the stream data starts after "<~"


def run_length(data):
    out = bytearray()
    i = 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 128 and data[i + run] == data[i]:
            run += 1
        if run >= 2:
            out += bytes([257 - run, data[i]])
            i += run
            continue
        start = i
        while i < len(data) and i - start < 128 and not (i + 1 < len(data) and data[i + 1] == data[i]):
            i += 1
        if i == start:
            i += 1
        out.append(i - start - 1)
        out += data[start:i]
    out.append(128)
    return bytes(out)


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.nbits = 0

    def write(self, value, width):
        self.acc = (self.acc << width) | value
        self.nbits += width
        while self.nbits >= 8:
            self.nbits -= 8
            self.out.append((self.acc >> self.nbits) & 0xFF)
        self.acc &= (1 << self.nbits) - 1

    def finish(self):
        if self.nbits:
            self.out.append((self.acc << (8 - self.nbits)) & 0xFF)
        return bytes(self.out)


def lzw(data, early_change=1, end_code=True, padding=None):
    """PDF LZW: 9 to 12 bit codes, clear at the start and when the table is full. With a list as
    padding, the number of bits the last byte was padded with is appended to it."""
    bits = BitWriter()
    state = {"width": 9, "since_clear": 0}

    def emit(code):
        bits.write(code, state["width"])
        if code == 256:
            state["width"] = 9
            state["since_clear"] = 0
            return
        state["since_clear"] += 1
        if state["since_clear"] >= 2:
            defined = 258 + state["since_clear"] - 2
            if defined < 4096 and defined >= (1 << state["width"]) - 1 - early_change and state["width"] < 12:
                state["width"] += 1

    def fresh_table():
        return {bytes([i]): i for i in range(256)}, 258

    emit(256)
    table, next_code = fresh_table()
    s = b""
    for byte in data:
        t = s + bytes([byte])
        if t in table:
            s = t
            continue
        emit(table[s])
        if next_code < 4096:
            table[t] = next_code
            next_code += 1
        else:
            emit(256)
            table, next_code = fresh_table()
        s = bytes([byte])
    if s:
        emit(table[s])
    if end_code:
        emit(257)
    if padding is not None:
        padding.append((8 - bits.nbits) % 8)
    return bits.finish()


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    if pb <= pc:
        return b
    return c


def png_predict(data, colors, bpc, columns, tags):
    """PNG rows, the tag of row i taken from tags[i % len(tags)]."""
    stride = (bpc * colors * columns + 7) // 8
    bpp = (bpc * colors + 7) // 8
    out = bytearray()
    prev = bytes(stride)
    for r in range(0, len(data) // stride):
        row = data[r * stride:(r + 1) * stride]
        tag = tags[r % len(tags)]
        enc = bytearray()
        for i in range(stride):
            left = row[i - bpp] if i >= bpp else 0
            up = prev[i]
            upleft = prev[i - bpp] if i >= bpp else 0
            pred = [0, left, up, (left + up) // 2, paeth(left, up, upleft)][tag]
            enc.append((row[i] - pred) & 0xFF)
        out.append(tag)
        out += enc
        prev = row
    return bytes(out)


def tiff_predict(data, colors, bpc, columns):
    """TIFF predictor 2: every sample minus the sample of the same component to its left."""
    stride = (bpc * colors * columns + 7) // 8
    mask = (1 << bpc) - 1
    out = bytearray()
    for r in range(0, len(data) // stride):
        row = data[r * stride:(r + 1) * stride]
        samples = []
        if bpc == 16:
            samples = [row[2 * i] << 8 | row[2 * i + 1] for i in range(colors * columns)]
        else:
            value = int.from_bytes(row, "big")
            total = stride * 8
            samples = [(value >> (total - (i + 1) * bpc)) & mask for i in range(colors * columns)]
        diffs = []
        for i, s in enumerate(samples):
            left = samples[i - colors] if i >= colors else 0
            diffs.append((s - left) & mask)
        if bpc == 16:
            enc = b"".join(bytes([d >> 8, d & 0xFF]) for d in diffs)
        else:
            value = 0
            for d in diffs:
                value = (value << bpc) | d
            total = stride * 8
            value <<= total - len(diffs) * bpc
            enc = value.to_bytes(stride, "big")
        out += enc
    return bytes(out)


def image_bytes(rng, size):
    """Smooth-ish data, so that predictors have something to work on."""
    out = bytearray()
    v = 128
    for _ in range(size):
        v = (v + rng.randint(-6, 6)) & 0xFF
        out.append(v)
    return bytes(out)


def without_padding(data, stride, row_bits):
    """Clears the bits after the last sample of every row: a TIFF predictor row ends with zero bits."""
    pad = stride * 8 - row_bits
    if pad == 0:
        return data
    out = bytearray(data)
    for end in range(stride - 1, len(out), stride):
        out[end] &= (0xFF << pad) & 0xFF
    return bytes(out)


def text_bytes(rng, size):
    words = [b"lorem", b"ipsum", b"dolor", b"sit", b"amet", b"firma", b"documento", b"PDF", b"(x)", b"\n"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])


# Commands -------------------------------------------------------------------------------------

def make_filters(path, manifest_path):
    rng = random.Random(11)
    w = PdfWriter()
    catalog = w.reserve()
    pages = w.reserve()
    page = w.reserve()
    manifest = {}
    streams = []

    def stream(name, dict_text, encoded, plain):
        num = w.add_stream(dict_text, encoded)
        manifest[str(num)] = {"name": name, "plain": plain.hex()}
        streams.append(num)

    text = text_bytes(rng, 6000)
    long_text = text_bytes(rng, 40000) + image_bytes(rng, 20000)
    stream("flate", "/Filter /FlateDecode", zlib.compress(text), text)
    stream("ahx", "/Filter /ASCIIHexDecode", ascii_hex(text[:900]), text[:900])
    stream("a85", "/Filter /ASCII85Decode", ascii85(text[:1001]), text[:1001])
    stream("a85-zeros", "/Filter /ASCII85Decode", ascii85(bytes(16) + b"ab"), bytes(16) + b"ab")
    runs = b"aaaaaaaaaabcdefgggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggg" * 20 + text[:700]
    stream("rl", "/Filter /RunLengthDecode", run_length(runs), runs)
    stream("lzw-default", "/Filter /LZWDecode", lzw(long_text, 1), long_text)
    stream("lzw-early1", "/Filter /LZWDecode /DecodeParms << /EarlyChange 1 >>", lzw(long_text, 1), long_text)
    stream("lzw-early0", "/Filter /LZWDecode /DecodeParms << /EarlyChange 0 >>", lzw(long_text, 0), long_text)
    # Without an end code, and with the last code ending exactly on a byte: it is still data.
    for size in range(100, 6000):
        padding = []
        encoded = lzw(text[:size], 1, end_code=False, padding=padding)
        if padding[0] == 0:
            break
    stream("lzw-no-eod", "/Filter /LZWDecode", encoded, text[:size])

    for colors, bpc, columns in [(3, 8, 50), (1, 8, 77), (4, 8, 9), (1, 16, 33), (3, 16, 10), (1, 1, 70),
                                 (1, 2, 45), (2, 4, 31)]:
        stride = (colors * bpc * columns + 7) // 8
        img = image_bytes(rng, stride * 40)
        params = "/Predictor %d /Colors %d /BitsPerComponent %d /Columns %d" % (10 + rng.randint(0, 5), colors,
                                                                               bpc, columns)
        stream("png-%d-%d-%d" % (colors, bpc, columns), "/Filter /FlateDecode /DecodeParms << %s >>" % params,
               zlib.compress(png_predict(img, colors, bpc, columns, [0, 1, 2, 3, 4])), img)
    for colors, bpc, columns in [(1, 1, 67), (2, 2, 21), (3, 4, 13), (3, 8, 40), (1, 8, 5), (2, 16, 19),
                                 (1, 16, 7)]:
        stride = (colors * bpc * columns + 7) // 8
        img = without_padding(image_bytes(rng, stride * 30), stride, colors * bpc * columns)
        params = "/Predictor 2 /Colors %d /BitsPerComponent %d /Columns %d" % (colors, bpc, columns)
        stream("tiff-%d-%d-%d" % (colors, bpc, columns), "/Filter /FlateDecode /DecodeParms << %s >>" % params,
               zlib.compress(tiff_predict(img, colors, bpc, columns)), img)

    img = image_bytes(rng, 3 * 60 * 30)
    stream("lzw-png", "/Filter /LZWDecode /DecodeParms << /Predictor 15 /Colors 3 /Columns 60 >>",
           lzw(png_predict(img, 3, 8, 60, [4, 3, 2, 1, 0])), img)
    stream("a85-flate", "/Filter [/ASCII85Decode /FlateDecode]", ascii85(zlib.compress(text)), text)
    stream("ahx-lzw-early0", "/Filter [/AHx /LZW] /DecodeParms [null << /EarlyChange 0 >>]",
           ascii_hex(lzw(long_text[:9000], 0)), long_text[:9000])
    stream("abbreviated", "/Filter [/A85 /Fl]", ascii85(zlib.compress(text[:2000])), text[:2000])
    stream("rl-flate", "/Filter [/RL /FlateDecode]", run_length(zlib.compress(runs)), runs)

    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % pages)
    w.set(pages, "<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % page)
    w.set(page, "<< /Type /Page /Parent %d 0 R /MediaBox [0 0 200 200] /Resources << >> /Extra [%s] >>"
          % (pages, " ".join("%d 0 R" % n for n in streams)))
    w.write(path, "/Root %d 0 R" % catalog)
    with open(manifest_path, "w") as f:
        json.dump(manifest, f)


def make_seed(path):
    rng = random.Random(3)
    w = PdfWriter("1.6")
    catalog = w.reserve()
    root_pages = w.reserve()
    font = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    width, height = 12, 10
    img = image_bytes(rng, width * height * 3)
    image = w.add_stream("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                         "/BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << /Predictor 12 /Colors 3 "
                         "/Columns %d >>" % (width, height, width),
                         zlib.compress(png_predict(img, 3, 8, width, [2])))
    groups = []
    for g in range(3):
        node = w.reserve()
        kids = []
        for p in range(4):
            text = "BT /F1 18 Tf 50 700 Td (Pagina %d.%d \\(prova\\)) Tj ET\nq 120 0 0 100 50 500 cm /Im1 Do Q\n" % (
                g, p)
            content = w.add_stream("/Filter /FlateDecode", zlib.compress(text.encode() * 3))
            page = w.add("<< /Type /Page /Parent %d 0 R /Contents %d 0 R /Rotate %d "
                         "/Resources << /Font << /F1 %d 0 R >> /XObject << /Im1 %d 0 R >> "
                         "/ProcSet [/PDF /Text /ImageC] >> /CropBox [0.5 0.25 595.5 841.75] >>"
                         % (node, content, 90 * (p % 2), font, image))
            kids.append(page)
        w.set(node, "<< /Type /Pages /Parent %d 0 R /Kids [%s] /Count %d >>"
              % (root_pages, " ".join("%d 0 R" % k for k in kids), len(kids)))
        groups.append(node)
    w.set(root_pages, "<< /Type /Pages /Kids [%s] /Count %d /MediaBox [0 0 595 842] >>"
          % (" ".join("%d 0 R" % g for g in groups), 4 * len(groups)))
    info = w.add("<< /Title (Documento di prova) /Author (Ufficio \\(firma\\) digitale) "
                 "/Subject <FEFF00500072006F00760061> /Keywords (tab\\there) /Producer (make_fixtures) "
                 "/CreationDate (D:20240102030405+01'00') /Binary <00FF10E3C7> >>")
    misc = w.add("<< /Numbers [1 -2 3.5 -0.25 0.001 +7 -.5 1000000] /Flags [true false null] "
                 "/Nested << /A << /B [[1 2] [3 [4 5]]] >> >> /Name#20With#41Escapes 1 /Empty () /EmptyArray [] >>")
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R /Extra %d 0 R /PageMode /UseNone >>" % (root_pages, misc))
    w.write(path, "/Root %d 0 R /Info %d 0 R /ID [<0123456789ABCDEF0123456789ABCDEF> "
                  "<FEDCBA9876543210FEDCBA9876543210>]" % (catalog, info))


def last_section(data):
    """Offset of the newest cross-reference section and the entries the update needs of its trailer."""
    startxref = int(re.findall(rb"startxref\s+(\d+)", data[-1024:])[-1])
    head = data[startxref:startxref + 4096]
    if head.startswith(b"xref"):
        trailer = head[head.index(b"trailer"):]
    else:
        trailer = head[:head.index(b"stream")]
    fields = {}
    for key in (b"Size", b"Root", b"Info"):
        m = re.search(rb"/" + key + rb"\s+(\d+(?:\s+\d+\s+R)?)", trailer)
        if m:
            fields[key.decode()] = m.group(1).decode()
    return startxref, head.startswith(b"xref"), fields


def make_incremental(src, dst):
    with open(src, "rb") as f:
        data = f.read()
    prev, classic, fields = last_section(data)
    size = int(fields["Size"])
    info_num = int(fields["Info"].split()[0])
    out = bytearray(data)
    if not out.endswith(b"\n"):
        out += b"\n"
    extra = size
    offsets = {}
    offsets[info_num] = len(out)
    out += b"%d 0 obj\n<< /Title (Revisione aggiornata) /Producer (make_fixtures update) /Extra %d 0 R >>\nendobj\n" % (
        info_num, extra)
    offsets[extra] = len(out)
    out += b"%d 0 obj\n[(added) 42 /Added]\nendobj\n" % extra
    trailer = "/Size %d /Root %s /Info %s /Prev %d" % (size + 1, fields["Root"], fields["Info"], prev)
    if classic:
        xref = len(out)
        out += b"xref\n0 1\n0000000000 65535 f \n"
        for num in sorted(offsets):
            out += b"%d 1\n%010d 00000 n \n" % (num, offsets[num])
        out += b"trailer\n<< " + trailer.encode() + b" >>\nstartxref\n%d\n%%%%EOF\n" % xref
    else:
        xref = len(out)
        rows = b"".join(bytes([1]) + offsets[n].to_bytes(4, "big") + bytes([0]) for n in sorted(offsets))
        rows += bytes([1]) + xref.to_bytes(4, "big") + bytes([0])
        nums = sorted(offsets) + [size + 1]
        index = " ".join("%d 1" % n for n in nums)
        body = zlib.compress(rows)
        out += (b"%d 0 obj\n<< /Type /XRef /W [1 4 1] /Index [%s] /Filter /FlateDecode /Length %d "
                % (size + 1, index.encode(), len(body)))
        out += trailer.replace("/Size %d" % (size + 1), "/Size %d" % (size + 2)).encode()
        out += b" >>\nstream\n" + body + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % xref
    with open(dst, "wb") as f:
        f.write(out)


def make_pages(count, path, blob_bytes=0):
    """count pages; with blob_bytes, each page also holds a stream of that many random bytes."""
    rng = random.Random(11)
    w = PdfWriter()
    catalog = w.reserve()
    root = w.reserve()
    font = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    nodes = []
    per_node = 100
    for start in range(0, count, per_node):
        node = w.reserve()
        kids = []
        for i in range(start, min(count, start + per_node)):
            content = w.add_stream("", b"BT /F1 12 Tf 72 720 Td (Page %d) Tj ET" % (i + 1))
            blob = " /Blob %d 0 R" % w.add_stream("", rng.randbytes(blob_bytes)) if blob_bytes else ""
            kids.append(w.add("<< /Type /Page /Parent %d 0 R /Contents %d 0 R /Resources << /Font << /F1 %d 0 R "
                              ">> >>%s >>" % (node, content, font, blob)))
        w.set(node, "<< /Type /Pages /Parent %d 0 R /Kids [%s] /Count %d >>"
              % (root, " ".join("%d 0 R" % k for k in kids), len(kids)))
        nodes.append(node)
    w.set(root, "<< /Type /Pages /Kids [%s] /Count %d /MediaBox [0 0 612 792] >>"
          % (" ".join("%d 0 R" % n for n in nodes), count))
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % root)
    w.write(path, "/Root %d 0 R" % catalog)


def make_bigstream(mib, path):
    rng = random.Random(5)
    columns = 1024
    stride = columns * 3
    rows = mib * 1024 * 1024 // stride
    block = png_predict(image_bytes(rng, stride * 64), 3, 8, columns, [0, 1, 2, 3, 4])
    z = zlib.compressobj(6)
    body = bytearray()
    for _ in range(rows // 64):
        body += z.compress(block)
    body += z.compress(block[:(rows % 64) * (stride + 1)])
    body += z.flush()
    w = PdfWriter()
    catalog = w.reserve()
    pages = w.add("<< /Type /Pages /Kids [] /Count 0 >>")
    w.add_stream("/Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors 3 /Columns %d >>" % columns,
                 bytes(body))
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % pages)
    w.write(path, "/Root %d 0 R" % catalog)


# Hostile files ---------------------------------------------------------------------------------

class RawPdf:
    """A file written piece by piece: objects, object streams, classic tables and cross-reference
    streams wherever the case puts them."""

    def __init__(self, version="1.5"):
        self.out = bytearray(b"%PDF-" + version.encode() + b"\n%\xe2\xe3\xcf\xd3\n")

    def obj(self, num, body):
        at = len(self.out)
        self.out += b"%d 0 obj\n" % num + body + b"\nendobj\n"
        return at

    def objstm(self, num, header, data, count, flate=False):
        """An object stream; header holds the pairs of object number and offset."""
        body = header + data
        extra = b""
        if flate:
            body = zlib.compress(body)
            extra = b" /Filter /FlateDecode"
        return self.obj(num, b"<< /Type /ObjStm /N %d /First %d /Length %d%s >>\nstream\n"
                        % (count, len(header), len(body), extra) + body + b"\nendstream")

    def classic(self, rows, trailer):
        """rows: {number: (b"n" or b"f", offset, generation)}, in subsections of consecutive numbers."""
        at = len(self.out)
        self.out += b"xref\n"
        nums = sorted(rows)
        while nums:
            run = [nums.pop(0)]
            while nums and nums[0] == run[-1] + 1:
                run.append(nums.pop(0))
            self.out += b"%d %d\n" % (run[0], len(run))
            for n in run:
                kind, ofs, gen = rows[n]
                self.out += b"%010d %05d %s \n" % (ofs, gen, kind)
        self.out += b"trailer\n<< " + trailer + b" >>\n"
        return at

    def xref_stream(self, num, rows, trailer):
        """rows: {number: (type, field 2, field 3)} with /W [1 4 2]; this stream's own row is added."""
        at = len(self.out)
        rows = dict(rows)
        rows[num] = (1, at, 0)
        nums = sorted(rows)
        data = b"".join(bytes([rows[n][0]]) + rows[n][1].to_bytes(4, "big") + rows[n][2].to_bytes(2, "big")
                        for n in nums)
        index = b" ".join(b"%d 1" % n for n in nums)
        self.obj(num, b"<< /Type /XRef /W [1 4 2] /Index [%s] %s /Length %d >>\nstream\n"
                 % (index, trailer, len(data)) + data + b"\nendstream")
        return at

    def startxref(self, at):
        self.out += b"startxref\n%d\n%%%%EOF\n" % at

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.out)


def members(bodies):
    """Header and data of an object stream holding the (number, body) pairs, one after another."""
    header = b""
    data = b""
    for num, body in bodies:
        header += b"%d %d " % (num, len(data))
        data += body + b"\n"
    return header, data


PAGES_1 = b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
PAGE_3 = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"


def objstm_broken_member(path):
    """An object stream whose catalog is followed by a member that does not parse."""
    f = RawPdf()
    rows = {0: (0, 0, 65535), 1: (2, 4, 0), 5: (2, 4, 1)}
    rows[2] = (1, f.obj(2, PAGES_1), 0)
    rows[3] = (1, f.obj(3, PAGE_3), 0)
    header, data = members([(1, b"<< /Type /Catalog /Pages 2 0 R >>"), (5, b"<< /Broken ]")])
    rows[4] = (1, f.objstm(4, header, data, 2), 0)
    f.startxref(f.xref_stream(6, rows, b"/Size 7 /Root 1 0 R"))
    f.write(path)


def revision_0(f):
    """Catalog, a page tree of one page and the classic table of the first revision."""
    rows = {0: (b"f", 0, 65535)}
    rows[1] = (b"n", f.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>"), 0)
    rows[2] = (b"n", f.obj(2, PAGES_1), 0)
    rows[3] = (b"n", f.obj(3, PAGE_3), 0)
    at = f.classic(rows, b"/Size 4 /Root 1 0 R")
    f.startxref(at)
    return at


def hybrid_shared_prev(path):
    """A hybrid update: its table names the update's compressed objects through /XRefStm, and the
    stream there names the same /Prev as the table."""
    f = RawPdf()
    prev = revision_0(f)
    header, data = members([(2, b"<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"),
                            (5, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>")])
    objstm = f.objstm(6, header, data, 2)
    stream = f.xref_stream(7, {2: (2, 6, 0), 5: (2, 6, 1)}, b"/Size 8 /Prev %d" % prev)
    table = f.classic({0: (b"f", 0, 65535), 6: (b"n", objstm, 0), 7: (b"n", stream, 0)},
                      b"/Size 8 /Root 1 0 R /Prev %d /XRefStm %d" % (prev, stream))
    f.startxref(table)
    f.write(path)


def hybrid_stream_prev_skips(path):
    """Three revisions; the newest is hybrid, and the /Prev of its stream skips the middle one, which
    redefines the page tree. The middle revision comes before the first all the same."""
    f = RawPdf()
    first = revision_0(f)
    rows = {0: (b"f", 0, 65535)}
    rows[2] = (b"n", f.obj(2, b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"), 0)
    rows[4] = (b"n", f.obj(4, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>"), 0)
    middle = f.classic(rows, b"/Size 5 /Root 1 0 R /Prev %d" % first)
    f.startxref(middle)
    header, data = members([(5, b"<< /Title (Terza revisione) >>")])
    objstm = f.objstm(6, header, data, 1)
    stream = f.xref_stream(7, {5: (2, 6, 0)}, b"/Size 8 /Prev %d" % first)
    table = f.classic({0: (b"f", 0, 65535), 6: (b"n", objstm, 0), 7: (b"n", stream, 0)},
                      b"/Size 8 /Root 1 0 R /Info 5 0 R /Prev %d /XRefStm %d" % (middle, stream))
    f.startxref(table)
    f.write(path)


def long_string(path, cut=65536):
    """A catalog whose string is longer than the reader's token buffer: cut there, its rest would
    read as another /Pages and a comment hiding the real one."""
    f = RawPdf()
    rows = {0: (0, 0, 65535), 1: (2, 5, 0)}
    rows[2] = (1, f.obj(2, PAGES_1), 0)
    rows[3] = (1, f.obj(3, PAGE_3), 0)
    rows[4] = (1, f.obj(4, b"<< /Type /Pages /Kids [6 0 R 7 0 R] /Count 2 >>"), 0)
    for n in (6, 7):
        rows[n] = (1, f.obj(n, b"<< /Type /Page /Parent 4 0 R /MediaBox [0 0 100 100] >>"), 0)
    catalog = b"<< /Type /Catalog /Note (" + b"x" * cut + b" /Pages 4 0 R >> %) /Pages 2 0 R >>"
    header, data = members([(1, catalog)])
    rows[5] = (1, f.objstm(5, header, data, 1, flate=True), 0)
    f.startxref(f.xref_stream(8, rows, b"/Size 9 /Root 1 0 R"))
    f.write(path)


def objstm_overlapping_members(path):
    """Members listed out of order, the catalog inside the string that another member is, and two
    numbers without a blank between them: each member starts where its offset says."""
    f = RawPdf()
    rows = {0: (0, 0, 65535)}
    rows[2] = (1, f.obj(2, PAGES_1), 0)
    rows[3] = (1, f.obj(3, PAGE_3), 0)
    data = b"(<< /Type /Catalog /Pages 2 0 R >>) 12"
    digits = data.index(b"12")
    placed = [(1, 1), (5, 0), (6, digits), (7, digits + 1)]
    header = b"".join(b"%d %d " % p for p in placed)
    for i, (num, _) in enumerate(placed):
        rows[num] = (2, 4, i)
    rows[4] = (1, f.objstm(4, header, data, len(placed)), 0)
    f.startxref(f.xref_stream(8, rows, b"/Size 9 /Root 1 0 R"))
    f.write(path)


def xref_subsection_beyond_file(path):
    """An older table whose subsection claims 8,000,000 entries in a file of a few hundred bytes."""
    f = RawPdf("1.4")
    first = revision_0(f)
    f.out = bytearray(bytes(f.out).replace(b"xref\n0 4\n", b"xref\n0 8000000\n", 1))
    update = f.classic({0: (b"f", 0, 65535)}, b"/Size 4 /Root 1 0 R /Prev %d" % first)
    f.startxref(update)
    f.write(path)


HOSTILE = {
    "objstm-broken-member.pdf": objstm_broken_member,
    "hybrid-shared-prev.pdf": hybrid_shared_prev,
    "hybrid-stream-prev-skips.pdf": hybrid_stream_prev_skips,
    "long-string.pdf": long_string,
    "objstm-overlapping-members.pdf": objstm_overlapping_members,
    "xref-subsection-beyond-file.pdf": xref_subsection_beyond_file,
}


def make_hostile(folder):
    for name, make in HOSTILE.items():
        make(os.path.join(folder, name))


# Inputs of the PAdES writer ------------------------------------------------------------------

A4 = "[0 0 595 842]"
HELV = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"


def page_content(w, text):
    return w.add_stream("", b"BT /F1 24 Tf 72 700 Td (%s) Tj ET" % text.encode("latin-1"))


def add_annots(w, page, annots):
    w.objects[page - 1] = w.objects[page - 1].replace(b"<< /Type /Page ", b"<< /Type /Page /Annots %s " % annots, 1)


def simple_pages(w, count, extra=""):
    """A /Pages node over count pages with a line of text each; returns (node, pages)."""
    font = w.add(HELV)
    node = w.reserve()
    pages = []
    for i in range(count):
        content = page_content(w, "Pagina %d" % (i + 1))
        pages.append(w.reserve())
        w.set(pages[-1], "<< /Type /Page /Parent %d 0 R /Contents %d 0 R /Resources << /Font << /F1 %d 0 R >> >>%s >>"
              % (node, content, font, extra))
    w.set(node, "<< /Type /Pages /Kids [%s] /Count %d /MediaBox %s >>"
          % (" ".join("%d 0 R" % p for p in pages), count, A4))
    return node, pages


def form_direct(path):
    """A form inside the catalog, with a text field whose widget is in the page's direct /Annots."""
    w = PdfWriter("1.4")
    catalog = w.reserve()
    font = w.add(HELV)
    field = w.reserve()
    node, pages = simple_pages(w, 2)
    w.set(field, "<< /FT /Tx /T (Nome) /V (Anna) /Type /Annot /Subtype /Widget /Rect [72 600 272 620] "
                 "/P %d 0 R /F 4 >>" % pages[0])
    add_annots(w, pages[0], b"[%d 0 R]" % field)
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R /AcroForm << /Fields [%d 0 R] /NeedAppearances true "
                   "/DA (/Helv 0 Tf 0 g ) /DR << /Font << /Helv %d 0 R >> >> >> >>" % (node, field, font))
    info = w.add("<< /Title (Modulo) /Producer (make_fixtures) >>")
    w.write(path, "/Root %d 0 R /Info %d 0 R" % (catalog, info))


def form_indirect(path):
    """A form of its own with indirect /Fields, /SigFlags 0 and /DR without /FRM; the page's /Annots
    indirect; /Metadata and /Perms in the catalog; a UTF-16 /Producer and an indirect /Title."""
    w = PdfWriter("1.6")
    catalog = w.reserve()
    node, pages = simple_pages(w, 3)
    field = w.reserve()
    annots = w.add("[%d 0 R]" % field)
    fields = w.add("[%d 0 R]" % field)
    w.set(field, "<< /FT /Tx /T (Città) /Type /Annot /Subtype /Widget /Rect [72 600 272 620] /P %d 0 R >>"
          % pages[0])
    add_annots(w, pages[0], b"%d 0 R" % annots)
    form = w.add("<< /Fields %d 0 R /SigFlags 0 /NeedAppearances false /DR << /XObject << >> /Font << >> >> >>"
                 % fields)
    xmp = b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/"/><?xpacket end="w"?>'
    metadata = w.add_stream("/Type /Metadata /Subtype /XML", xmp)
    usage = w.add("<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached >>")
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R /AcroForm %d 0 R /Metadata %d 0 R /Perms << /UR3 %d 0 R >> >>"
          % (node, form, metadata, usage))
    title = w.add("(Modulo indiretto)")
    info = w.add("<< /Title %d 0 R /Producer <FEFF0070006400660074006B> /Creator (make_fixtures) >>" % title)
    w.write(path, "/Root %d 0 R /Info %d 0 R" % (catalog, info))


def rotations(path):
    """Eight A4 pages: /Rotate 0, 90, 180, 270 of their own, then 0, 450, 180, -90 inherited from
    a node of their own."""
    w = PdfWriter("1.5")
    catalog = w.reserve()
    root = w.reserve()
    font = w.add(HELV)
    kids = []
    for i, rotate in enumerate([0, 90, 180, 270]):
        content = page_content(w, "Pagina %d" % (i + 1))
        kids.append(w.add("<< /Type /Page /Parent %d 0 R /Rotate %d /Contents %d 0 R /Resources << /Font << /F1 %d 0 R "
                          ">> >> >>" % (root, rotate, content, font)))
    for i, rotate in enumerate([0, 450, 180, -90]):
        node = w.reserve()
        content = page_content(w, "Pagina %d" % (i + 5))
        page = w.add("<< /Type /Page /Parent %d 0 R /Contents %d 0 R /Resources << /Font << /F1 %d 0 R >> >> >>"
                     % (node, content, font))
        w.set(node, "<< /Type /Pages /Parent %d 0 R /Kids [%d 0 R] /Count 1 /Rotate %d >>" % (root, page, rotate))
        kids.append(node)
    w.set(root, "<< /Type /Pages /Kids [%s] /Count 8 /MediaBox %s >>" % (" ".join("%d 0 R" % k for k in kids), A4))
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % root)
    w.write(path, "/Root %d 0 R" % catalog)


def signature_fields(path, sig_flags, fields):
    """One page whose form has the given fields: (kind, name, extra) with kind "Sig" or "Tx"."""
    w = PdfWriter("1.7")
    catalog = w.reserve()
    node, pages = simple_pages(w, 1)
    nums = []
    for kind, name, extra in fields:
        nums.append(w.add("<< /FT /%s /T (%s) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /P %d 0 R /F 132 %s >>"
                          % (kind, name, pages[0], extra)))
    refs = " ".join("%d 0 R" % n for n in nums)
    add_annots(w, pages[0], b"[%s]" % refs.encode())
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R /AcroForm << /Fields [%s] /SigFlags %d >> >>"
          % (node, refs, sig_flags))
    w.write(path, "/Root %d 0 R" % catalog)


def pages_cycle(path):
    """A page tree whose second /Pages node, the first kid of the first, has the first as its kid."""
    w = PdfWriter("1.4")
    catalog = w.reserve()
    root = w.reserve()
    a = w.reserve()
    b = w.reserve()
    page = w.add("<< /Type /Page /Parent %d 0 R /MediaBox %s >>" % (a, A4))
    w.set(root, "<< /Type /Pages /Kids [%d 0 R] /Count 3 >>" % a)
    w.set(a, "<< /Type /Pages /Parent %d 0 R /Kids [%d 0 R %d 0 R] /Count 3 >>" % (root, b, page))
    w.set(b, "<< /Type /Pages /Parent %d 0 R /Kids [%d 0 R] /Count 2 >>" % (a, a))
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % root)
    w.write(path, "/Root %d 0 R" % catalog)


def placeholders(path):
    """Both texts the signing patches, in a page's content and in the document information."""
    w = PdfWriter("1.4")
    catalog = w.reserve()
    node, pages = simple_pages(w, 1)
    marker = "FFAB1A1E4512133551D0E0416041499900000000000000000000"
    letters = "fdnfiudierhgidghiugdnhihreideghiunheingchcinbhircibhrinhtirchgcinirnvihituhtuihtuighirtghtut"
    w.add_stream("", ("%% <%s> (%s)\n" % (marker + "0" * 40, letters)).encode())
    info = w.add("<< /Title (%s) /Subject <%s> >>" % (letters, marker + "0" * 9948))
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % node)
    w.write(path, "/Root %d 0 R /Info %d 0 R" % (catalog, info))


def edited_document(path, pages, edit):
    """A catalog over pages of text, written, then its bytes passed through edit."""
    w = PdfWriter("1.4")
    catalog = w.reserve()
    node, _ = simple_pages(w, pages)
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % node)
    w.write(path, "/Root %d 0 R" % catalog)
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(edit(data))


def prev_loop(path):
    """A file whose only cross-reference section names itself as /Prev."""
    edited_document(path, 1, lambda data: data.replace(b" >>\nstartxref", b" /Prev %d >>\nstartxref"
                                                       % data.rindex(b"xref\n0 ")))


def small_size(path):
    """A trailer whose /Size is below the entries its table has."""
    edited_document(path, 2, lambda data: re.sub(rb"/Size \d+", b"/Size 3", data))


PADES = {
    "form-direct.pdf": form_direct,
    "form-indirect.pdf": form_indirect,
    "rotations.pdf": rotations,
    # Signature fields at 1 and 3 of /Fields, one locked; a text field takes the next free name.
    "locked.pdf": lambda p: signature_fields(p, 3, [("Tx", "Testo", ""), ("Sig", "Firma A", "/Lock << /Action /All >>"),
                                                   ("Tx", "rvpades sig 3", ""), ("Sig", "Firma B", "")]),
    # A signature field under /SigFlags 2, named as the first signature would be.
    "sigflags2.pdf": lambda p: signature_fields(p, 2, [("Sig", "rvpades sig 1", "")]),
    "pages-cycle.pdf": pages_cycle,
    "placeholders.pdf": placeholders,
    "prev-loop.pdf": prev_loop,
    "small-size.pdf": small_size,
}


def make_pades(folder):
    for name, make in PADES.items():
        make(os.path.join(folder, name))


def make_big(mib, path):
    """One page and mib streams of 1 MiB of random bytes, stored without a filter."""
    rng = random.Random(7)
    w = PdfWriter()
    catalog = w.reserve()
    node, pages = simple_pages(w, 1)
    blobs = [w.add_stream("", rng.randbytes(1 << 20)) for _ in range(mib)]
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R /Blobs [%s] >>" % (node, " ".join("%d 0 R" % b for b in blobs)))
    w.write(path, "/Root %d 0 R" % catalog)


def make_sigmeta(path):
    """A signed-looking document: the signature's /Contents and the metadata stream are what an
    encrypting writer must leave clear (or not), beside ordinary strings."""
    w = PdfWriter("1.7")
    catalog = w.reserve()
    pages = w.reserve()
    page = w.add("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 200 200] /Annots [%d 0 R] >>"
                 % (pages, len(w.objects) + 2))
    sig = w.add("<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached "
                "/ByteRange [0 10 20 30] /Contents <3082010A0201FF00AB> /Name (Firmatario di prova) "
                "/M (D:20240102030405+01'00') >>")
    w.add("<< /Type /Annot /Subtype /Widget /FT /Sig /T (Firma1) /V %d 0 R /Rect [0 0 0 0] /P %d 0 R >>"
          % (sig, page))
    xml = b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">' \
          b'<dc:title>Prova</dc:title></x:xmpmeta><?xpacket end="w"?>'
    meta = w.add_stream("/Type /Metadata /Subtype /XML", xml)
    w.set(pages, "<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % page)
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R /Metadata %d 0 R /AcroForm << /Fields [%d 0 R] "
                   "/SigFlags 3 >> >>" % (pages, meta, sig + 1))
    info = w.add("<< /Title (Documento firmato) /Producer (make_fixtures) >>")
    w.write(path, "/Root %d 0 R /Info %d 0 R /ID [<00112233445566778899AABBCCDDEEFF> "
                  "<00112233445566778899AABBCCDDEEFF>]" % (catalog, info))


def make_damaged(kind, src, dst):
    data = open(src, "rb").read()
    if kind == "noxref":
        # The classic table and startxref go; the trailer stays.
        at = data.rindex(b"\nxref\n") + 1
        trailer = data.index(b"trailer", at)
        data = data[:at] + data[trailer:]
        data = re.sub(rb"startxref\s+\d+\s+", b"", data)
    elif kind == "shifted":
        # Bytes after the header line: every offset of the table is now short by their length.
        line = data.index(b"\n") + 1
        data = data[:line] + b"%" + b"shifted " * 4 + b"\n" + data[line:]
    elif kind == "junk":
        rng = random.Random(70)
        junk = bytes(rng.choice(b"ABCDEFGHIJ0123456789 \n") for _ in range(70))
        data = junk + data
    elif kind == "shortlen":
        m = re.search(rb"/Length (\d{2,})", data)
        data = data[:m.start(1)] + b"%d" % (int(m.group(1)) - 10) + data[m.end(1):]
        data = re.sub(rb"startxref\s+\d+", b"startxref\n7", data)
    elif kind == "nowhere":
        data = re.sub(rb"startxref\s+\d+", b"startxref\n%d" % (len(data) // 2), data)
    else:
        raise SystemExit("unknown damage: " + kind)
    with open(dst, "wb") as f:
        f.write(data)


def tiff_entry(tag, kind, count, value):
    return struct.pack("<HHII", tag, kind, count, value)


def make_bilevel(width, height, seed, tif_path, rows_path):
    """Random runs of black and white (1 bits black, as TIFF's min-is-white stores them)."""
    rng = random.Random(seed)
    stride = (width + 7) // 8
    rows = bytearray()
    for y in range(height):
        bits = []
        color = 0
        while len(bits) < width:
            run = rng.choice([1, 2, 3, 5, 8, 13, 40, 70, 300, 2000])
            bits += [color] * run
            color ^= 1
        bits = bits[:width] + [0] * (stride * 8 - width)
        rows += bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
    with open(rows_path, "wb") as f:
        f.write(rows)
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 1), (259, 3, 1, 1), (262, 3, 1, 0),
               (273, 4, 1, 0), (277, 3, 1, 1), (278, 4, 1, height), (279, 4, 1, len(rows)),
               (282, 5, 1, 0), (283, 5, 1, 0), (296, 3, 1, 2)]
    ifd_at = 8
    data_at = ifd_at + 2 + 12 * len(entries) + 4
    rational_at = data_at
    strip_at = rational_at + 8
    out = bytearray(b"II*\x00" + struct.pack("<I", ifd_at) + struct.pack("<H", len(entries)))
    for tag, kind, count, value in entries:
        if tag == 273:
            value = strip_at
        if tag in (282, 283):
            value = rational_at
        out += tiff_entry(tag, kind, count, value)
    out += struct.pack("<I", 0) + struct.pack("<II", 200, 1) + rows
    with open(tif_path, "wb") as f:
        f.write(out)


def read_tiff(path):
    data = open(path, "rb").read()
    order = "<" if data[:2] == b"II" else ">"
    ifd = struct.unpack(order + "I", data[4:8])[0]
    count = struct.unpack(order + "H", data[ifd:ifd + 2])[0]
    tags = {}
    for i in range(count):
        tag, kind, n, raw = struct.unpack(order + "HHI4s", data[ifd + 2 + 12 * i:ifd + 14 + 12 * i])
        if n != 1:
            raise SystemExit("tag %d has %d values: one strip expected" % (tag, n))
        tags[tag] = struct.unpack(order + ("H" if kind == 3 else "I"), raw[:2 if kind == 3 else 4])[0]
    return data, tags


def make_fax(tif_path, pdf_path, black_is_1):
    data, tags = read_tiff(tif_path)
    strip = data[tags[273]:tags[273] + tags[279]]
    compression = tags[259]
    t4 = tags.get(292, 0)
    if compression == 4:
        params = "/K -1"
    elif compression == 3:
        params = "/K %d /EndOfLine true" % (4 if t4 & 1 else 0)
        if t4 & 4:
            params += " /EncodedByteAlign true"
    else:
        raise SystemExit("not a G3 or G4 TIFF")
    params += " /Columns %d /Rows %d" % (tags[256], tags[257])
    if black_is_1:
        params += " /BlackIs1 true"
    w = PdfWriter("1.7")
    catalog = w.reserve()
    pages = w.reserve()
    image = w.add_stream("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
                         "/BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << %s >>"
                         % (tags[256], tags[257], params), strip)
    content = w.add_stream("", b"q 200 0 0 200 0 0 cm /Im1 Do Q")
    page = w.add("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 200 200] /Contents %d 0 R "
                 "/Resources << /XObject << /Im1 %d 0 R >> >> >>" % (pages, content, image))
    w.set(pages, "<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % page)
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % pages)
    w.write(pdf_path, "/Root %d 0 R" % catalog)


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "filters" and len(argv) == 4:
        make_filters(argv[2], argv[3])
    elif cmd == "seed" and len(argv) == 3:
        make_seed(argv[2])
    elif cmd == "incremental" and len(argv) == 4:
        make_incremental(argv[2], argv[3])
    elif cmd == "pages" and len(argv) in (4, 5):
        make_pages(int(argv[2]), argv[3], int(argv[4]) if len(argv) == 5 else 0)
    elif cmd == "bigstream" and len(argv) == 4:
        make_bigstream(int(argv[2]), argv[3])
    elif cmd == "hostile" and len(argv) == 3:
        make_hostile(argv[2])
    elif cmd == "pades" and len(argv) == 3:
        make_pades(argv[2])
    elif cmd == "big" and len(argv) == 4:
        make_big(int(argv[2]), argv[3])
    elif cmd == "sigmeta" and len(argv) == 3:
        make_sigmeta(argv[2])
    elif cmd == "damaged" and len(argv) == 5:
        make_damaged(argv[2], argv[3], argv[4])
    elif cmd == "bilevel" and len(argv) == 7:
        make_bilevel(int(argv[2]), int(argv[3]), int(argv[4]), argv[5], argv[6])
    elif cmd == "fax" and len(argv) in (4, 5):
        make_fax(argv[2], argv[3], len(argv) == 5 and argv[4] == "blackis1")
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
