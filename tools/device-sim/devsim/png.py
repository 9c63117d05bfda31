"""PNG encoding of a palette framebuffer (what `screencap -p` prints), with zlib and nothing else."""

import struct
import zlib


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def encode(pixels, width, height, palette):
    """An 8-bit RGBA PNG of `pixels` (one palette index per pixel, row after row), as screencap writes."""
    colours = {index: bytes((*rgb, 255)) for index, rgb in palette.items()}
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter type None
        rows += b"".join(colours[index] for index in pixels[y * width:(y + 1) * width])
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(bytes(rows), 6))
            + _chunk(b"IEND", b""))
