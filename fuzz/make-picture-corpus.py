#!/usr/bin/env python3
"""Writes the seed corpus of fuzz-inkora-remote-picture: small PNG files of
every colour type, several bit depths, with and without Adam7 interlacing,
with tRNS and ancillary chunks (tEXt, zTXt, iCCP, gAMA, an unknown one), and
two BMP files. Run from anywhere; the files go to corpus/inkora-remote-picture
beside this script. Only the standard library is used."""
import os
import struct
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "inkora-remote-picture")
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, colour, depth, sample, interlace=False, extra_before=b"", extra_after=b""):
    """sample(x, y) gives the pixel's samples, each 0 .. 2**depth - 1."""
    channels = CHANNELS[colour]
    bits = channels * depth
    raw = bytearray()
    for x0, y0, dx, dy in (ADAM7 if interlace else [(0, 0, 1, 1)]):
        xs = list(range(x0, width, dx))
        ys = list(range(y0, height, dy))
        if not xs or not ys:
            continue
        for row, y in enumerate(ys):
            acc, nbits, line = 0, 0, bytearray()
            for x in xs:
                for value in sample(x, y):
                    acc = (acc << depth) | value
                    nbits += depth
                    while nbits >= 8:
                        nbits -= 8
                        line.append((acc >> nbits) & 0xFF)
            if nbits:
                line.append((acc << (8 - nbits)) & 0xFF)
            raw.append(row % 2)  # none and sub
            if row % 2:
                step = max(1, bits // 8)
                line = bytearray((line[i] - (line[i - step] if i >= step else 0)) & 0xFF for i in range(len(line)))
            raw += line
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 1 if interlace else 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra_before + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + extra_after + chunk(b"IEND", b""))


def bmp(width, height, bits, top_down):
    row = ((width * bits + 31) // 32) * 4
    pixels = bytearray()
    for y in range(height):
        line = bytearray()
        for x in range(width):
            line += bytes(((x * 40) & 0xFF, (y * 60) & 0xFF, ((x + y) * 20) & 0xFF))
            if bits == 32:
                line.append(0x7F)
        pixels += line.ljust(row, b"\0")
    info = struct.pack("<IiiHHIIiiII", 40, width, -height if top_down else height, 1, bits, 0, len(pixels),
                       2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54) + info + bytes(pixels)


def main():
    os.makedirs(HERE, exist_ok=True)
    def palette(entries):
        return chunk(b"PLTE", bytes(v for i in range(entries) for v in ((i * 37) & 0xFF, 255 - i * 9, (i * 71) & 0xFF)))

    files = {
        "grey-1bit-adam7.png": png(9, 9, 0, 1, lambda x, y: ((x ^ y) & 1,), interlace=True),
        "grey-4bit.png": png(7, 5, 0, 4, lambda x, y: ((x + 3 * y) % 16,)),
        "grey-16bit-key.png": png(6, 4, 0, 16, lambda x, y: (x * 9000 + y * 77,),
                                  extra_before=chunk(b"tRNS", struct.pack(">H", 9077))),
        "grey-alpha-8bit-adam7.png": png(10, 6, 4, 8, lambda x, y: (x * 25, y * 50), interlace=True),
        "palette-2bit-trns.png": png(8, 3, 3, 2, lambda x, y: ((x + y) % 4,),
                                     extra_before=palette(4) + chunk(b"tRNS", b"\x00\x80")),
        "palette-4bit-adam7.png": png(11, 7, 3, 4, lambda x, y: ((x * y) % 16,), interlace=True,
                                      extra_before=palette(16)),
        "rgb-16bit-adam7.png": png(5, 5, 2, 16, lambda x, y: (x * 13000, y * 16000, 65535 - x * y * 2000),
                                   interlace=True),
        "rgba-8bit-ancillary.png": png(4, 4, 6, 8, lambda x, y: (x * 60, y * 60, 128, (x + y) * 30),
                                       extra_before=chunk(b"gAMA", struct.pack(">I", 45455))
                                       + chunk(b"iCCP", b"profile\0\0" + zlib.compress(b"\0" * 200))
                                       + chunk(b"tEXt", b"Title\0a small picture")
                                       + chunk(b"zTXt", b"Comment\0\0" + zlib.compress(b"seed " * 40))
                                       + chunk(b"prVt", b"unknown ancillary chunk"),
                                       extra_after=chunk(b"tIME", struct.pack(">HBBBBB", 2026, 1, 2, 3, 4, 5))),
        "bmp-24bit.bmp": bmp(5, 3, 24, False),
        "bmp-32bit-top-down.bmp": bmp(3, 4, 32, True),
    }
    for name, data in files.items():
        with open(os.path.join(HERE, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
