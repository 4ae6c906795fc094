#!/usr/bin/env python3
"""Independent QUIC short-header packet protection (RFC 9001) on Python's
cryptography module, for checking the kit's packets in a process of its own.

Input on stdin (secrets never on the command line):
  open <secret_hex> <dcid_len>          then one packet in hex per line;
      prints "ok <packet number> <key generation> <payload hex>" or "fail".
      Key updates of the sender are followed (RFC 9001, section 6).
  seal <secret_hex> <dcid_hex>          then "<generation> <packet number>
      <pn length> <payload hex>" per line; prints the protected packet in hex.
      Generation g uses the keys after g updates, key phase bit g & 1.
"""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand


def expand_label(secret, label, length):
    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    return HKDFExpand(hashes.SHA256(), length, info).derive(secret)


class Keys:
    def __init__(self, secret):
        self.secrets = [secret]
        self.hp = expand_label(secret, b"quic hp", 16)   # never changes

    def gen(self, g):
        while len(self.secrets) <= g:
            self.secrets.append(expand_label(self.secrets[-1], b"quic ku", 32))
        s = self.secrets[g]
        return AESGCM(expand_label(s, b"quic key", 16)), expand_label(s, b"quic iv", 12)

    def mask(self, sample):
        enc = Cipher(algorithms.AES(self.hp), modes.ECB()).encryptor()
        return enc.update(sample) + enc.finalize()


def nonce(iv, pn):
    return bytes(a ^ b for a, b in zip(iv, pn.to_bytes(12, "big")))


def restore_packno(truncated, nbits, largest):
    expected = largest + 1
    win = 1 << nbits
    hwin = win // 2
    candidate = (expected & ~(win - 1)) | truncated
    if candidate + hwin <= expected and candidate < (1 << 62) - win:
        return candidate + win
    if candidate > expected + hwin and candidate >= win:
        return candidate - win
    return candidate


def open_packets(keys, dcid_len, lines):
    largest, gen, phase_start = 0, 0, 0
    for line in lines:
        pkt = bytearray(bytes.fromhex(line))
        pn_off = 1 + dcid_len
        if len(pkt) < pn_off + 4 + 16:
            print("fail", flush=True)
            continue
        mask = keys.mask(bytes(pkt[pn_off + 4:pn_off + 20]))
        pkt[0] ^= mask[0] & 0x1F
        pn_len = (pkt[0] & 3) + 1
        for i in range(pn_len):
            pkt[pn_off + i] ^= mask[1 + i]
        trunc = int.from_bytes(pkt[pn_off:pn_off + pn_len], "big")
        pn = restore_packno(trunc, 8 * pn_len, largest)
        bit = (pkt[0] >> 2) & 1
        if bit == gen & 1:
            g = gen
        elif gen > 0 and pn < phase_start:
            g = gen - 1
        else:
            g = gen + 1
        aead, iv = keys.gen(g)
        hdr = bytes(pkt[:pn_off + pn_len])
        try:
            payload = aead.decrypt(nonce(iv, pn), bytes(pkt[pn_off + pn_len:]), hdr)
        except Exception:
            print("fail", flush=True)
            continue
        if g > gen:
            gen, phase_start = g, pn
        largest = max(largest, pn)
        print("ok %d %d %s" % (pn, g, payload.hex()), flush=True)


def seal_packets(keys, dcid, lines):
    for line in lines:
        g, pn, pn_len, payload = line.split()
        g, pn, pn_len = int(g), int(pn), int(pn_len)
        payload = bytes.fromhex(payload)
        aead, iv = keys.gen(g)
        hdr = bytearray([0x40 | ((g & 1) << 2) | (pn_len - 1)]) + dcid
        hdr += (pn & ((1 << (8 * pn_len)) - 1)).to_bytes(pn_len, "big")
        pkt = bytearray(hdr) + aead.encrypt(nonce(iv, pn), payload, bytes(hdr))
        pn_off = 1 + len(dcid)
        mask = keys.mask(bytes(pkt[pn_off + 4:pn_off + 20]))
        pkt[0] ^= mask[0] & 0x1F
        for i in range(pn_len):
            pkt[pn_off + i] ^= mask[1 + i]
        print(pkt.hex(), flush=True)


def main():
    lines = [l.strip() for l in sys.stdin if l.strip()]
    if not lines:
        return 2
    head = lines[0].split()
    keys = Keys(bytes.fromhex(head[1]))
    if head[0] == "open":
        open_packets(keys, int(head[2]), lines[1:])
    elif head[0] == "seal":
        seal_packets(keys, bytes.fromhex(head[2]), lines[1:])
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
