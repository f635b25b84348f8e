"""Reads the PNG screenshots Chromium writes (8-bit, not interlaced) into
rows of pixels with the standard library only, so tests can compare parts of
a picture, and writes a crop back out for a person to look at."""

import struct
import zlib


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


class Picture:
    def __init__(self, width, height, channels, rows):
        self.width, self.height, self.channels = width, height, channels
        self.rows = rows  # one bytes object per line, channels bytes a pixel

    def pixel(self, x, y):
        n = self.channels
        return tuple(self.rows[y][x * n:(x + 1) * n])

    def box(self, x0, y0, x1, y1):
        """The pixels of [x0, x1) x [y0, y1) as one bytes object."""
        n = self.channels
        return b"".join(bytes(self.rows[y][x0 * n:x1 * n]) for y in range(y0, y1))

    def save(self, path, x0=0, y0=0, x1=None, y1=None, scale=1):
        """Writes [x0, x1) x [y0, y1), each pixel scale x scale, as a PNG."""
        x1 = self.width if x1 is None else x1
        y1 = self.height if y1 is None else y1
        n = self.channels
        raw = bytearray()
        for y in range(y0, y1):
            line = bytearray()
            for x in range(x0, x1):
                line += bytes(self.rows[y][x * n:(x + 1) * n]) * scale
            for _ in range(scale):
                raw += b"\x00" + line
        colour = {3: 2, 4: 6}[n]

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        head = struct.pack(">IIBBBBB", (x1 - x0) * scale, (y1 - y0) * scale, 8, colour, 0, 0, 0)
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(bytes(raw)))
                    + chunk(b"IEND", b""))


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("%s is not a PNG" % path)
    pos, idat, head = 8, b"", None
    while pos < len(data):
        (size,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + size]
        pos += 12 + size
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = head
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise ValueError("%s: only 8-bit RGB or RGBA, not interlaced" % path)
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        kind = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + ((a + b) >> 1)) & 0xFF
            elif kind == 4:
                line[x] = (line[x] + _paeth(a, b, c)) & 0xFF
        rows.append(line)
        prev = line
    return Picture(width, height, channels, rows)
