#!/usr/bin/env python3
"""Checks a memory map written by `fwpost -I image --svg map.svg` with readers of its own.

    svgmap_check.py --svg map.svg --json info.json [--elf image.elf] [--png map.png]

--json is what `fwpost -I image --json` printed for the same image; --elf lets objdump list
the sections the picture must show; --png renders the picture with rsvg-convert and checks
pixels. Prints "ok" and exits 0, or prints every fault and exits 1.
"""

import argparse
import math
import re
import struct
import subprocess
import sys
import unicodedata
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"
COLUMN = 0.62  # width of a monospace column in font sizes, as the map measures
MIN_BLOCK = 2.0
KIND_FILL = {"code": "#2e6da4", "rodata": "#6aa84f", "data": "#e69138", "stored": "#8e44ad"}
FREE_FILL = "#eeeeee"
STORED = {".kv_app_signature", ".kvchecksum", ".kvmeta", ".kv_toc_part2", ".kv_rtoc_part2",
          ".kv_boot_metadata"}
SETTINGS = {".kvflashprotect", ".kvchipprotect"}
FORBIDDEN_ELEMENTS = {"script", "a", "image", "foreignObject", "use", "iframe", "style",
                      "feImage"}

faults = []


def fault(text):
    faults.append(text)


def tag(e):
    return e.tag[len(SVG):] if e.tag.startswith(SVG) else e.tag


def columns(text):
    return sum(2 if unicodedata.east_asian_width(c) in ("W", "F") else 1 for c in text)


def text_of(e):
    return "".join(e.itertext())


# --- structure and safety ---------------------------------------------------------------------

def check_safe(raw, root):
    if "<!DOCTYPE" in raw or "<!ENTITY" in raw:
        fault("document type declaration present")
    if tag(root) != "svg" or not root.tag.startswith(SVG):
        fault("root is not an SVG element in the SVG namespace: %s" % root.tag)
    for e in root.iter():
        if tag(e) in FORBIDDEN_ELEMENTS:
            fault("forbidden element <%s>" % tag(e))
        for name, value in e.attrib.items():
            local = name.split("}")[-1]
            if local.endswith("href"):
                fault("link attribute %s=%r" % (name, value))
            if local.lower().startswith("on"):
                fault("event handler attribute %s" % name)
            if "url(" in value or "://" in value:
                fault("external reference in %s=%r" % (name, value))


# --- JSON agreement ---------------------------------------------------------------------------

def hexnum(text):
    return int(text, 16)


def sections_of(root):
    out = []
    for g in root.iter(SVG + "g"):
        if g.get("class") != "section":
            continue
        titles = g.findall(SVG + "title")
        out.append({
            "g": g,
            "name": g.get("data-name"),
            "address": hexnum(g.get("data-address")),
            "size": int(g.get("data-size")),
            "kind": g.get("data-kind"),
            "memory": g.get("data-memory"),
            "title": text_of(titles[0]) if titles else "",
        })
    return out


def nbytes(n):
    return "%d byte" % n if n == 1 else "%d bytes" % n


def check_json(root, doc, sections):
    mems = [g for g in root.iter(SVG + "g") if g.get("class") == "memory"]
    if len(mems) != len(doc["memories"]):
        fault("%d memory bars, JSON has %d memories" % (len(mems), len(doc["memories"])))
    for g, m in zip(mems, doc["memories"]):
        want = {"data-index": str(m["index"]), "data-start": "0x%08x" % m["start"],
                "data-length": str(m["length"]), "data-used": str(m["used"]),
                "data-percent": "%.2f" % m["percent"]}
        for k, v in want.items():
            if g.get(k) != v:
                fault("memory %d: %s is %r, JSON gives %r" % (m["index"], k, g.get(k), v))
        texts = [text_of(t) for t in g.iter(SVG + "text")]
        used = "used %s (%.2f%%), free %s" % (
            nbytes(m["used"]), m["percent"], nbytes(max(m["length"] - m["used"], 0)))
        if used not in texts:
            fault("memory %d: no line %r among %r" % (m["index"], used, texts[:3]))
        heading = "Memory %d: 0x%08x..0x%08x, %s, rows of %d" % (
            m["index"], m["start"], m["start"] + m["length"] - 1, nbytes(m["length"]),
            m["row_size"])
        if heading not in texts:
            fault("memory %d: no heading %r" % (m["index"], heading))

    ranges = [g for g in root.iter(SVG + "g") if g.get("class") == "range"]
    verify = [g for g in ranges if g.get("data-name") == "verify range"]
    r = doc["verify_range"]
    if r is None:
        if verify:
            fault("verify range drawn, JSON has none")
    else:
        if not verify:
            fault("verify range missing")
        for g in verify:
            if (hexnum(g.get("data-start")), int(g.get("data-length"))) != (r["start"], r["length"]):
                fault("verify range %s+%s, JSON %#x+%d" % (g.get("data-start"),
                                                          g.get("data-length"), r["start"],
                                                          r["length"]))
    window = [g for g in ranges if g.get("data-name") == "checksum window"]
    if (doc["checksum"] is None and doc["meta"] is None) != (not window):
        fault("checksum window drawn %d times, JSON checksum %r meta %r" %
              (len(window), doc["checksum"], doc["meta"]))

    by_name = {}
    for s in sections:
        by_name.setdefault(s["name"], []).append(s)
    for key, name in (("signature", ".kv_app_signature"), ("checksum", ".kvchecksum"),
                      ("meta", ".kvmeta"), ("toc", ".kv_toc_part2"), ("rtoc", ".kv_rtoc_part2"),
                      ("boot_metadata", ".kv_boot_metadata")):
        j = doc[key]
        found = by_name.get(name, [])
        if j is None:
            if found:
                fault("%s drawn, JSON %s is null" % (name, key))
            continue
        if len(found) != 1:
            fault("%s drawn %d times, JSON has %s" % (name, len(found), key))
            continue
        s = found[0]
        size = j["size"] if "size" in j else j["length"]
        if (s["address"], s["size"], s["kind"]) != (j["address"], size, "stored"):
            fault("%s at %#x, %d bytes, %s; JSON %s at %#x, %d bytes" % (
                name, s["address"], s["size"], s["kind"], key, j["address"], size))


# --- sections as objdump reads them ----------------------------------------------------------

def objdump_sections(elf):
    out = subprocess.run(["arm-none-eabi-objdump", "-h", "-w", elf], capture_output=True)
    if out.returncode != 0 or out.stderr:
        fault("objdump: %r" % out.stderr)
        return []
    rows = []
    pattern = re.compile(rb"^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+"
                         rb"[0-9a-f]+\s+\S+\s+(.*)$")
    for line in out.stdout.splitlines():
        m = pattern.match(line)
        if not m:
            continue
        flags = {f.strip() for f in m.group(5).decode().split(",")}
        rows.append({"name": m.group(1).decode("utf-8", "replace"), "size": int(m.group(2), 16),
                     "vma": int(m.group(3), 16), "lma": int(m.group(4), 16), "flags": flags})
    return rows


def check_objdump(elf, sections):
    want = []
    for r in objdump_sections(elf):
        if r["size"] == 0 or "CONTENTS" not in r["flags"]:
            continue
        if "LOAD" in r["flags"]:
            address = r["lma"]
        elif r["name"] in STORED or r["name"] in SETTINGS:
            address = r["vma"]
        else:
            continue
        if r["name"] in STORED:
            kind = "stored"
        elif "CODE" in r["flags"]:
            kind = "code"
        elif "READONLY" not in r["flags"]:
            kind = "data"
        else:
            kind = "rodata"
        want.append((r["name"], address, r["size"], kind))
    got = [(s["name"], s["address"], s["size"], s["kind"]) for s in sections]
    if sorted(want) != sorted(got):
        missing = sorted(set(want) - set(got))
        extra = sorted(set(got) - set(want))
        fault("sections differ from objdump: missing %r, extra %r" % (missing[:5], extra[:5]))
    for s in sections:
        t = s["title"]
        if not t.startswith(s["name"] + ": 0x%08x.." % s["address"]) or \
                (" %s," % nbytes(s["size"])) not in t:
            fault("title %r does not give %s at %#x, %d bytes" % (t, s["name"], s["address"],
                                                                 s["size"]))


# --- geometry ---------------------------------------------------------------------------------

def num(e, name):
    return float(e.get(name))


def blocks_and_bars(root, doc, which="block"):
    """Per memory: its bar rectangle, and (section, block rectangle) pairs in drawing order.
    `which` "detail-block" gives the enlarged bar instead, for memories that have one."""
    out = []
    for g in root.iter(SVG + "g"):
        if g.get("class") != "memory":
            continue
        holder = g
        if which == "detail-block":
            holder = [d for d in g.findall(SVG + "g") if d.get("class") == "detail"]
            if not holder:
                continue
            holder = holder[0]
        bar = [r for r in holder.findall(SVG + "rect") if r.get("class") == "bar"]
        if len(bar) != 1:
            fault("memory %s: %d bars" % (g.get("data-index"), len(bar)))
            continue
        blocks = []
        for sg in g.iter(SVG + "g"):
            if sg.get("class") == "section":
                rect = [r for r in sg.iter(SVG + "rect") if r.get("class") == which]
                if len(rect) != 1:
                    fault("section %s: %d %ss" % (sg.get("data-name"), len(rect), which))
                    continue
                blocks.append((sg, rect[0]))
        out.append((g, bar[0], blocks))
    return out


def bracket_ends(path):
    d = re.match(r"M([\d.]+) ([\d.]+) V([\d.]+) H([\d.]+) V([\d.]+)$", path.get("d"))
    return float(d.group(1)), float(d.group(3)), float(d.group(4))


def check_detail(root, doc):
    """The enlarged bar spans the memory's sections exactly, each block and each bracket under
    it placed at that scale."""
    memories = {m["index"]: m for m in doc["memories"]}
    for g, bar, blocks in blocks_and_bars(root, doc, "detail-block"):
        m = memories[int(g.get("data-index"))]
        d = [x for x in g.findall(SVG + "g") if x.get("class") == "detail"][0]
        start, length = hexnum(d.get("data-start")), int(d.get("data-length"))
        ends = [(hexnum(sg.get("data-address")),
                 min(hexnum(sg.get("data-address")) + int(sg.get("data-size")),
                     m["start"] + m["length"])) for sg, _ in blocks]
        if not ends or (start, start + length) != (min(e[0] for e in ends),
                                                   max(e[1] for e in ends)):
            fault("memory %d: enlarged part %#x+%d does not span its sections" % (
                m["index"], start, length))
            continue
        bx, bw = num(bar, "x"), num(bar, "width")
        scale = bw / length
        for sg, rect in blocks:
            address, size = hexnum(sg.get("data-address")), int(sg.get("data-size"))
            inside = min(size, m["start"] + m["length"] - address)
            ex, ew = bx + (address - start) * scale, max(inside * scale, MIN_BLOCK)
            if abs(num(rect, "x") - ex) > 1 or abs(num(rect, "width") - ew) > 1:
                fault("%s: enlarged block x %s width %s, expected %.2f, %.2f" % (
                    sg.get("data-name"), rect.get("x"), rect.get("width"), ex, ew))
        for rg in g.findall(SVG + "g"):
            if rg.get("class") != "detail-range":
                continue
            r0, rl = hexnum(rg.get("data-start")), int(rg.get("data-length"))
            lo, hi = max(r0, start), min(r0 + rl, start + length)
            x1, _, x2 = bracket_ends(rg.find(SVG + "path"))
            if abs(x1 - (bx + (lo - start) * scale)) > 1 or \
                    abs(x2 - max(bx + (hi - start) * scale, x1 + MIN_BLOCK)) > 1:
                fault("range %s: enlarged bracket %.2f..%.2f does not match %#x..%#x" % (
                    rg.get("data-name"), x1, x2, lo, hi))


def check_geometry(root, doc, sections, width):
    memories = {m["index"]: m for m in doc["memories"]}

    def holder(address):
        for m in doc["memories"]:
            if m["start"] <= address < m["start"] + m["length"]:
                return m["index"]
        return None

    for s in sections:
        h = holder(s["address"])
        if s["memory"] != ("none" if h is None else str(h)):
            fault("%s at %#x drawn in memory %s, first holder %r" % (s["name"], s["address"],
                                                                     s["memory"], h))
    for g, bar, blocks in blocks_and_bars(root, doc):
        m = memories[int(g.get("data-index"))]
        bx, bw = num(bar, "x"), num(bar, "width")
        if bx < 0 or bx + bw > width:
            fault("memory %d: bar outside the picture" % m["index"])
        scale = bw / max(m["length"], 1)
        for sg, rect in blocks:
            address = hexnum(sg.get("data-address"))
            size = int(sg.get("data-size"))
            inside = min(size, m["start"] + m["length"] - address)
            x, w = num(rect, "x"), num(rect, "width")
            ex = bx + (address - m["start"]) * scale
            ew = max(inside * scale, MIN_BLOCK)
            if abs(x - ex) > 1 or abs(w - ew) > 1:
                fault("%s: block x %.2f width %.2f, address and size give %.2f, %.2f" % (
                    sg.get("data-name"), x, w, ex, ew))
            if num(rect, "y") != num(bar, "y") or num(rect, "height") != num(bar, "height"):
                fault("%s: block not on its bar" % sg.get("data-name"))
        for rg in g.iter(SVG + "g"):
            if rg.get("class") != "range":
                continue
            start, length = hexnum(rg.get("data-start")), int(rg.get("data-length"))
            path = [p for p in rg.iter(SVG + "path") if p.get("class") == "bracket"]
            if len(path) != 1:
                fault("range %s: %d brackets" % (rg.get("data-name"), len(path)))
                continue
            d = re.match(r"M([\d.]+) ([\d.]+) V([\d.]+) H([\d.]+) V([\d.]+)$", path[0].get("d"))
            x1, x2 = float(d.group(1)), float(d.group(4))
            lo = max(start, m["start"])
            hi = min(start + length, m["start"] + m["length"])
            if abs(x1 - (bx + (lo - m["start"]) * scale)) > 1 or \
                    abs(x2 - max(bx + (hi - m["start"]) * scale, x1 + MIN_BLOCK)) > 1:
                fault("range %s: bracket %.2f..%.2f does not match %#x..%#x" % (
                    rg.get("data-name"), x1, x2, lo, hi))


# --- labels -----------------------------------------------------------------------------------

def label_boxes(root):
    boxes = []
    for t in root.iter(SVG + "text"):
        size = num(t, "font-size")
        w = columns(text_of(t)) * size * COLUMN
        x = num(t, "x")
        anchor = t.get("text-anchor", "start")
        left = x - w / 2 if anchor == "middle" else x - w if anchor == "end" else x
        y = num(t, "y")
        boxes.append((left, y - 0.8 * size, left + w, y + 0.25 * size, text_of(t), t))
    return boxes


def check_labels(root, width, height):
    boxes = label_boxes(root)
    for b in boxes:
        if b[0] < 0 or b[2] > width + 0.01 or b[1] < 0 or b[3] > height:
            fault("label %r outside the picture" % b[4])
    # Sweep by left edge: only boxes whose horizontal spans meet can overlap.
    ordered = sorted(boxes, key=lambda b: b[0])
    active = []
    for b in ordered:
        active = [a for a in active if a[2] > b[0] + 0.01]
        for a in active:
            if a[1] < b[3] - 0.01 and b[1] < a[3] - 0.01:
                fault("labels overlap: %r and %r" % (a[4], b[4]))
        active.append(b)
    # A label inside a block stays inside it.
    for g in root.iter(SVG + "g"):
        if g.get("class") != "section":
            continue
        rects = [r for r in g.iter(SVG + "rect") if r.get("class") == "detail-block"] or \
            [r for r in g.iter(SVG + "rect") if r.get("class") == "block"]
        if not rects:
            continue  # a line of the list beside the bars
        for t in g.iter(SVG + "text"):
            box = [b for b in boxes if b[5] is t][0]
            r = rects[0]
            if box[0] < num(r, "x") or box[2] > num(r, "x") + num(r, "width"):
                fault("label %r runs out of its block" % box[4])
    return len(boxes)


# --- rendering --------------------------------------------------------------------------------

def read_png(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos = 8
    idat = b""
    w = h = 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace != 0:
                raise ValueError("unexpected PNG format %d/%d/%d" % (depth, colour, interlace))
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = w * channels
    rows = []
    prev = bytearray(stride)
    p = 0
    for _ in range(h):
        f = raw[p]
        line = bytearray(raw[p + 1:p + 1 + stride])
        p += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[i] = (line[i] + pred) & 255
        rows.append(line)
        prev = line
    return w, h, channels, rows


def render(svg_path, png_path):
    r = subprocess.run(["rsvg-convert", "-o", png_path, svg_path], capture_output=True)
    if r.returncode != 0 or r.stderr:
        fault("rsvg-convert: status %d, %r" % (r.returncode, r.stderr))
        return None
    with open(png_path, "rb") as f:
        return read_png(f.read())


def rgb(colour):
    return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


def pixel(image, x, y):
    w, h, ch, rows = image
    return tuple(rows[y][x * ch:x * ch + 3])


def expect_pixel(image, x, y, colour, what):
    got = pixel(image, x, y)
    if any(abs(a - b) > 3 for a, b in zip(got, rgb(colour))):
        fault("%s: pixel (%d, %d) is #%02x%02x%02x, expected %s" % ((what, x, y) + got +
                                                                   (colour,)))
        return False
    return True


def check_pixels(image, root, doc):
    checked = 0
    for g, bar, blocks in blocks_and_bars(root, doc) + blocks_and_bars(root, doc, "detail-block"):
        top = int(math.ceil(num(bar, "y"))) + 3
        spans = [(num(r, "x"), num(r, "x") + num(r, "width")) for _, r in blocks]
        for i, (sg, r) in enumerate(blocks):
            x0, x1 = spans[i]
            px = int(math.ceil(x0))
            if px + 1 > x1:
                continue
            # Only a pixel that no later block touches shows this block's colour alone.
            if any(s[0] < px + 1 and s[1] > px for s in spans[i + 1:]):
                continue
            checked += expect_pixel(image, px, top, KIND_FILL[sg.get("data-kind")],
                                    "block of " + sg.get("data-name"))
        # Free space: the middle of the widest stretch of the bar that no block touches.
        bx, bw = num(bar, "x"), num(bar, "width")
        edges = sorted(spans)
        best, at = 0, None
        pos = bx + 1
        for s in edges + [(bx + bw - 1, bx + bw - 1)]:
            if s[0] - pos > best:
                best, at = s[0] - pos, (pos + s[0]) / 2
            pos = max(pos, s[1])
        if at is not None and best >= 4:
            checked += expect_pixel(image, int(at), top + 10, FREE_FILL, "free space")
        for rg in g.iter(SVG + "g"):
            if rg.get("class") not in ("range", "detail-range"):
                continue
            p = [q for q in rg.iter(SVG + "path") if q.get("class") == "bracket"][0]
            x1, y, x2 = bracket_ends(p)
            if x2 - x1 >= 6:
                checked += expect_pixel(image, int((x1 + x2) / 2), int(y - 0.5), p.get("stroke"),
                                        "bracket of " + rg.get("data-name"))
    # The swatch of each section listed beside the bars.
    for g in root.iter(SVG + "g"):
        if g.get("class") != "section" or g.get("data-memory") != "none":
            continue
        r = g.findall(SVG + "rect")[0]
        checked += expect_pixel(image, int(num(r, "x") + num(r, "width") / 2),
                                int(num(r, "y") + num(r, "height") / 2),
                                KIND_FILL[g.get("data-kind")], "swatch of " + g.get("data-name"))
    expect_pixel(image, 2, 2, "#ffffff", "background")
    return checked


def check_font_advance(png_path):
    """The renderer's monospace font is no wider than the map assumes: 40 wide letters and 20
    wide characters, drawn as the map draws text, end before the width it reserves."""
    texts = ["W" * 40, "\u00e9\u00c5" * 20, "\u6f22" * 20]
    body = "".join('<text x="10" y="%d" font-size="12">%s</text>' % (30 + 30 * i, t)
                   for i, t in enumerate(texts))
    svg = ('<svg xmlns="http://www.w3.org/2000/svg" width="800" height="120" '
           'font-family="monospace"><rect width="800" height="120" fill="#ffffff"/>%s</svg>' % body)
    src = png_path + ".font.svg"
    with open(src, "w", encoding="utf-8") as f:
        f.write(svg)
    image = render(src, png_path + ".font.png")
    if image is None:
        return
    w, h, ch, rows = image
    for i, t in enumerate(texts):
        limit = 10 + columns(t) * 12 * COLUMN
        right = 0
        for y in range(30 + 30 * i - 14, 30 + 30 * i + 5):
            for x in range(w):
                if pixel(image, x, y) != (255, 255, 255):
                    right = max(right, x + 1)
        if right == 0 or right > limit + 0.5:
            fault("font check %r: ink ends at %d, the map reserves %.1f" % (t[:2], right, limit))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--svg", required=True)
    ap.add_argument("--json", required=True)
    ap.add_argument("--elf")
    ap.add_argument("--png")
    ap.add_argument("--expect-inside-labels", action="store_true",
                    help="at least one section carries its label inside its block")
    a = ap.parse_args()

    import json
    with open(a.svg, "rb") as f:
        raw_bytes = f.read()
    raw = raw_bytes.decode("utf-8")
    root = ET.fromstring(raw_bytes)
    with open(a.json, encoding="utf-8") as f:
        doc = json.load(f)

    check_safe(raw, root)
    width, height = float(root.get("width")), float(root.get("height"))
    if root.get("viewBox") != "0 0 %s %s" % (root.get("width"), root.get("height")):
        fault("viewBox %r does not match the size" % root.get("viewBox"))
    sections = sections_of(root)
    check_json(root, doc, sections)
    if a.elf:
        check_objdump(a.elf, sections)
    check_geometry(root, doc, sections, width)
    check_detail(root, doc)
    labels = check_labels(root, width, height)
    if a.expect_inside_labels:
        inside = [t for g in root.iter(SVG + "g") if g.get("class") == "section"
                  for t in g.iter(SVG + "text")]
        if not inside:
            fault("no section carries its label inside its block")
    pixels = 0
    if a.png:
        image = render(a.svg, a.png)
        if image is not None:
            if (image[0], image[1]) != (int(math.ceil(width)), int(math.ceil(height))):
                fault("PNG is %dx%d, the picture %sx%s" % (image[0], image[1], width, height))
            pixels = check_pixels(image, root, doc)
            if pixels == 0:
                fault("no pixel could be checked")
        check_font_advance(a.png)
    for f in faults:
        print("FAULT:", f)
    if faults:
        return 1
    print("ok: %d sections, %d labels, %d pixels" % (len(sections), labels, pixels))
    return 0


if __name__ == "__main__":
    sys.exit(main())
