"""The characters a TrueType font has glyphs for, read from its cmap table
(formats 4 and 12, the Unicode subtables) with the standard library only."""

import struct


def characters(data):
    (count,) = struct.unpack(">H", data[4:6])
    tables = {}
    for i in range(count):
        tag, _, offset, _ = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
        tables[tag] = offset
    cmap = tables[b"cmap"]
    (n,) = struct.unpack(">H", data[cmap + 2:cmap + 4])
    out = set()
    for i in range(n):
        platform, encoding, offset = struct.unpack(">HHI", data[cmap + 4 + 8 * i:cmap + 12 + 8 * i])
        if (platform, encoding) not in ((0, 3), (0, 4), (3, 1), (3, 10)):
            continue
        sub = cmap + offset
        (fmt,) = struct.unpack(">H", data[sub:sub + 2])
        if fmt == 4:
            (segx2,) = struct.unpack(">H", data[sub + 6:sub + 8])
            segs = segx2 // 2
            ends = struct.unpack(">%dH" % segs, data[sub + 14:sub + 14 + segx2])
            starts_at = sub + 16 + segx2
            starts = struct.unpack(">%dH" % segs, data[starts_at:starts_at + segx2])
            deltas = struct.unpack(">%dh" % segs, data[starts_at + segx2:starts_at + 2 * segx2])
            ranges_at = starts_at + 2 * segx2
            offsets = struct.unpack(">%dH" % segs, data[ranges_at:ranges_at + segx2])
            for k in range(segs):
                for c in range(starts[k], ends[k] + 1):
                    if c == 0xFFFF:
                        continue
                    if offsets[k] == 0:
                        glyph = (c + deltas[k]) & 0xFFFF
                    else:
                        at = ranges_at + 2 * k + offsets[k] + 2 * (c - starts[k])
                        (glyph,) = struct.unpack(">H", data[at:at + 2])
                        if glyph:
                            glyph = (glyph + deltas[k]) & 0xFFFF
                    if glyph:
                        out.add(c)
        elif fmt == 12:
            (groups,) = struct.unpack(">I", data[sub + 12:sub + 16])
            for g in range(groups):
                start, end, glyph = struct.unpack(">III", data[sub + 16 + 12 * g:sub + 28 + 12 * g])
                out.update(c for c in range(start, end + 1) if glyph + (c - start))
    return out
