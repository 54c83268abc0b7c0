#!/usr/bin/env python3
"""Writes the seeds the fuzzers get besides the checked-in ones:

- for the reader, the bodies of the daemon packets in the given folder
  (each packet without its 16-byte header);
- for both, a wide input (an "Attached" event whose serial element carries
  100,000 attributes) and a deep one (dicts nested about 1,020 levels, the
  innermost holding pairs up to about 1 MiB), each as a reader text and as
  a whole packet.

usage: make_seeds.py PACKET_FOLDER READER_OUT MESSAGES_OUT
"""
import pathlib
import struct
import sys

packets, reader_out, messages_out = (pathlib.Path(arg) for arg in sys.argv[1:4])
reader_out.mkdir(parents=True, exist_ok=True)
messages_out.mkdir(parents=True, exist_ok=True)

for packet in sorted(packets.glob("*.bin")):
    (reader_out / packet.stem).write_bytes(packet.read_bytes()[16:])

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


def write_seed(name, body):
    (reader_out / name).write_bytes(body)
    (messages_out / name).write_bytes(struct.pack("<IIII", 16 + len(body), 1, 8, 0) + body)


write_seed("attribute-flood", text)

levels = 1020
pairs = "<key>a</key><string>b</string>" * ((1 << 20) // 30 - 2 * levels)
deep = (
    '<plist version="1.0"><dict><key>MessageType</key><string>Attached</string>'
    + "<key>k</key><dict>" * levels
    + pairs
    + "</dict>" * levels
    + "</dict></plist>"
).encode()
write_seed("deep-nesting", deep)
