#!/usr/bin/env python3
"""Independent QUIC packet protection (RFC 9001) on Python's cryptography
module, for checking the QUIC kits' packets in a process of its own.

Input on stdin (secrets never on the command line):
  open <secret_hex> <dcid_len> [<suite>]
      then one packet in hex per line; prints "ok <packet number> <key
      generation> <payload hex>" or "fail".  Short-header key updates of the
      sender are followed (RFC 9001, section 6).  A line may hold a long-header
      packet (Initial, 0-RTT or Handshake); its Length field bounds it.
  seal <secret_hex> <dcid_hex> [<suite> [<long type> <scid_hex>]]
      then "<generation> <packet number> <pn length> <payload hex>" per line;
      prints the protected packet in hex.  Generation g uses the keys after g
      updates, key phase bit g & 1.  With a long type (initial, 0rtt,
      handshake) the packets get version 1 long headers instead.
A suite is a TLS 1.3 cipher suite id in hex: 03001301 (AES-128-GCM, the
default), 03001302 (AES-256-GCM with SHA-384) or 03001303 (ChaCha20-Poly1305).
"""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

SUITES = {
    "03001301": (AESGCM, 16, hashes.SHA256, "aes"),
    "03001302": (AESGCM, 32, hashes.SHA384, "aes"),
    "03001303": (ChaCha20Poly1305, 32, hashes.SHA256, "chacha"),
}
LONG_TYPES = {"initial": 0, "0rtt": 1, "handshake": 2}


def expand_label(secret, label, length, hash_cls):
    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    return HKDFExpand(hash_cls(), length, info).derive(secret)


class Keys:
    def __init__(self, secret, suite="03001301"):
        self.aead_cls, self.key_len, self.hash_cls, self.hp_kind = SUITES[suite]
        self.secrets = [secret]
        self.hp = expand_label(secret, b"quic hp", self.key_len, self.hash_cls)  # never changes

    def gen(self, g):
        while len(self.secrets) <= g:
            self.secrets.append(expand_label(self.secrets[-1], b"quic ku",
                                             self.hash_cls.digest_size, self.hash_cls))
        s = self.secrets[g]
        key = expand_label(s, b"quic key", self.key_len, self.hash_cls)
        return self.aead_cls(key), expand_label(s, b"quic iv", 12, self.hash_cls)

    def mask(self, sample):
        if self.hp_kind == "chacha":
            # RFC 9001, section 5.4.4: the sample is counter (LE) and nonce.
            enc = Cipher(algorithms.ChaCha20(self.hp, sample), mode=None).encryptor()
            return enc.update(b"\x00" * 5)
        enc = Cipher(algorithms.AES(self.hp), modes.ECB()).encryptor()
        return enc.update(sample) + enc.finalize()


def nonce(iv, pn):
    return bytes(a ^ b for a, b in zip(iv, pn.to_bytes(12, "big")))


def varint(buf, i):
    n = 1 << (buf[i] >> 6)
    v = buf[i] & 0x3F
    for k in range(1, n):
        v = (v << 8) | buf[i + k]
    return v, n


def write_varint(v, n=None):
    if n is None:
        n = 1 if v < 64 else 2 if v < 16384 else 4 if v < (1 << 30) else 8
    prefix = {1: 0, 2: 1, 4: 2, 8: 3}[n]
    return (v | (prefix << (8 * n - 2))).to_bytes(n, "big")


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


def layout(pkt, dcid_len):
    """(packet number offset, long header?, end of packet)"""
    if pkt[0] & 0x80:
        i = 5
        i += 1 + pkt[i]
        i += 1 + pkt[i]
        if (pkt[0] >> 4) & 3 == 0:
            tlen, n = varint(pkt, i)
            i += n + tlen
        length, n = varint(pkt, i)
        i += n
        return i, True, i + length
    return 1 + dcid_len, False, len(pkt)


def open_packets(keys, dcid_len, lines):
    largest, gen, phase_start = -1, 0, 0
    long_largest = -1
    for line in lines:
        try:
            pkt = bytearray(bytes.fromhex(line))
            pn_off, is_long, end = layout(pkt, dcid_len)
            pkt = pkt[:end]
        except (ValueError, IndexError):
            print("fail", flush=True)
            continue
        if len(pkt) < pn_off + 4 + 16:
            print("fail", flush=True)
            continue
        mask = keys.mask(bytes(pkt[pn_off + 4:pn_off + 20]))
        pkt[0] ^= mask[0] & (0x0F if is_long else 0x1F)
        pn_len = (pkt[0] & 3) + 1
        for i in range(pn_len):
            pkt[pn_off + i] ^= mask[1 + i]
        trunc = int.from_bytes(pkt[pn_off:pn_off + pn_len], "big")
        pn = restore_packno(trunc, 8 * pn_len, long_largest if is_long else largest)
        if is_long:
            g = 0
        else:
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
        if is_long:
            long_largest = max(long_largest, pn)
        else:
            if g > gen:
                gen, phase_start = g, pn
            largest = max(largest, pn)
        print("ok %d %d %s" % (pn, g, payload.hex()), flush=True)


def seal_packets(keys, dcid, lines, long_type=None, scid=b""):
    for line in lines:
        g, pn, pn_len, payload = line.split()
        g, pn, pn_len = int(g), int(pn), int(pn_len)
        payload = bytes.fromhex(payload)
        aead, iv = keys.gen(g)
        pn_bytes = (pn & ((1 << (8 * pn_len)) - 1)).to_bytes(pn_len, "big")
        if long_type is None:
            hdr = bytearray([0x40 | ((g & 1) << 2) | (pn_len - 1)]) + dcid
        else:
            hdr = bytearray([0xC0 | (LONG_TYPES[long_type] << 4) | (pn_len - 1)])
            hdr += (1).to_bytes(4, "big") + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid
            if long_type == "initial":
                hdr += b"\x00"
            hdr += write_varint(pn_len + len(payload) + 16, 2)
        pn_off = len(hdr)
        hdr += pn_bytes
        pkt = bytearray(hdr) + aead.encrypt(nonce(iv, pn), payload, bytes(hdr))
        mask = keys.mask(bytes(pkt[pn_off + 4:pn_off + 20]))
        pkt[0] ^= mask[0] & (0x1F if long_type is None else 0x0F)
        for i in range(pn_len):
            pkt[pn_off + i] ^= mask[1 + i]
        print(pkt.hex(), flush=True)


def main():
    lines = [l.strip() for l in sys.stdin if l.strip()]
    if not lines:
        return 2
    head = lines[0].split()
    suite = head[3] if len(head) > 3 else "03001301"
    if suite not in SUITES:
        return 2
    keys = Keys(bytes.fromhex(head[1]), suite)
    if head[0] == "open":
        open_packets(keys, int(head[2]), lines[1:])
    elif head[0] == "seal":
        long_type = head[4] if len(head) > 5 else None
        scid = bytes.fromhex(head[5]) if len(head) > 5 else b""
        if long_type is not None and long_type not in LONG_TYPES:
            return 2
        seal_packets(keys, bytes.fromhex(head[2]), lines[1:], long_type, scid)
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
