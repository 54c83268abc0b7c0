#!/usr/bin/env python3
"""Writes the wide seeds of the fuzzers: an "Attached" event whose serial
element carries 100,000 attributes, about 1 MiB, as a reader text and as a
whole daemon packet (16-byte header, then the text)."""
import struct
import sys

attributes = "".join(f' a{i}=""' for i in range(100000))
text = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
    "\t<key>MessageType</key>\n\t<string>Attached</string>\n"
    "\t<key>DeviceID</key>\n\t<integer>3</integer>\n"
    "\t<key>Properties</key>\n\t<dict>\n"
    "\t\t<key>ProductID</key>\n\t\t<integer>4776</integer>\n"
    f"\t\t<key>SerialNumber</key>\n\t\t<string{attributes}>wide</string>\n"
    "\t</dict>\n</dict>\n</plist>\n"
).encode()
with open(sys.argv[1], "wb") as reader_seed:
    reader_seed.write(text)
with open(sys.argv[2], "wb") as packet_seed:
    packet_seed.write(struct.pack("<IIII", 16 + len(text), 1, 8, 0) + text)
