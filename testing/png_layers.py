"""Writes solid-colour PNG files with zlib and struct only, as an encoder
independent of the library's own image code.

    png_layers.py OUT.png WIDTH HEIGHT R G B A [OUT2.png W H R G B A ...]

Each file is 8-bit RGBA (colour type 6), one IDAT chunk, filter 0 on every row.
"""
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, rgba):
    row = b"\x00" + bytes(rgba) * width
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(row * height))
            + chunk(b"IEND", b""))


def main(args):
    while args:
        out, width, height, r, g, b, a = args[:7]
        args = args[7:]
        with open(out, "wb") as f:
            f.write(png(int(width), int(height), [int(r), int(g), int(b), int(a)]))


if __name__ == "__main__":
    main(sys.argv[1:])
