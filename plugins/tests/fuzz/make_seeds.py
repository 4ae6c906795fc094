# Seed inputs for the feature fuzz target: one well-formed input per target.
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
doc = b"report.pdf"
name = "Office(from KRX redirection)".encode("utf-16-le")
job = struct.pack("<iiii", 0, len(doc), len(doc) + len(name), 0) + doc + name
seeds = {
    "printer": b"\x00" + job,
    "printer_fallback": b"\x00" + struct.pack("<iiii", 0, len(doc), -1, len(doc) + len(name)) + doc + name,
    "disk": b"\x01" + struct.pack("<III", 1, 0, 4) + b"data",
    "signon": b"\x02" + b"S" * 64 + b"T" * 32,
}
for k, v in seeds.items():
    with open(os.path.join(out, k), "wb") as f:
        f.write(v)
