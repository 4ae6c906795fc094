#!/usr/bin/env python3
"""Independent decoder of a network message: network header, module-bus header, body.

Reads the packet file given as the only argument and prints one key=value per line."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
word, = struct.unpack_from("<Q", data, 0)
dst_module, = struct.unpack_from("<I", data, 16)
msg_size, = struct.unpack_from("<H", data, 21)
src_ep, src_mod, dst_ep, dst_mod, mtype, length = struct.unpack_from("<IIIIiI", data, 24)
fields = {
    "version": (word >> 4) & 0xF,
    "packLenLess8": (word >> 12) & 0xFFFFF,
    "kind": (word >> 34) & 0x3F,
    "typeLow": (word >> 48) & 0xFF,
    "kept": hex(word & (0xF | (0xF << 8) | (0x3 << 32) | (0xFF << 40) | (0xFF << 56))),
    "dstModule": hex(dst_module),
    "msgSize": msg_size,
    "header": "%d,%s,%d,%s,%s,%d" % (src_ep, hex(src_mod), dst_ep, hex(dst_mod), hex(mtype), length),
    "body": data[48:48 + length].decode("ascii"),
}
for k, v in fields.items():
    print("%s=%s" % (k, v))
