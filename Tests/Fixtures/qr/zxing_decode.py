#!/usr/bin/python3
"""Decodes QR symbols in binary PGM images with ZXing-C++.

One line per image on standard output: the hex digits of the decoded bytes of the one QR symbol
found, or "none" when there is not exactly one.
"""
import sys

import numpy
import zxingcpp


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b"P5" or fields[3] != b"255":
        raise ValueError(f"{path}: not an 8-bit binary PGM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:pos + 1 + width * height]
    return numpy.frombuffer(pixels, dtype=numpy.uint8).reshape((height, width))


for path in sys.argv[1:]:
    results = zxingcpp.read_barcodes(read_pgm(path), formats=zxingcpp.BarcodeFormat.QRCode)
    print(results[0].bytes.hex() if len(results) == 1 else "none")
