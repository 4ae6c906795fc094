// Reads the DATAGRAM payloads out of the kit's unprotected short-header
// packets (first byte, destination id, packet number, frames in the clear),
// so that a test can hand the RTP and RTCP that went over the wire to an
// outside decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plain_quic {

inline bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v)
{
    if (p >= end) {
        return false;
    }
    const size_t n = size_t{1} << (*p >> 6);
    if (static_cast<size_t>(end - p) < n) {
        return false;
    }
    v = *p & 0x3Fu;
    for (size_t i = 1; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    p += n;
    return true;
}

inline bool Skip(const uint8_t*& p, const uint8_t* end, uint64_t n)
{
    if (static_cast<uint64_t>(end - p) < n) {
        return false;
    }
    p += n;
    return true;
}

inline bool SkipVarints(const uint8_t*& p, const uint8_t* end, int count)
{
    uint64_t v;
    for (int i = 0; i < count; ++i) {
        if (!ReadVarint(p, end, v)) {
            return false;
        }
    }
    return true;
}

// Appends the packet's DATAGRAM payloads to `out`. False when the packet is
// not a short-header packet or holds a frame this reader does not know, so a
// caller can tell "no datagram" from "could not look".
inline bool ExtractDatagrams(const uint8_t* data, size_t length, size_t cidLen,
                             std::vector<std::vector<uint8_t>>& out)
{
    if (length < 1 || (data[0] & 0xC0u) != 0x40u) {
        return false;
    }
    const size_t pnLen = (data[0] & 3u) + 1;
    const uint8_t* p = data + 1;
    const uint8_t* const end = data + length;
    if (!Skip(p, end, cidLen + pnLen)) {
        return false;
    }
    while (p < end) {
        uint64_t type;
        if (!ReadVarint(p, end, type)) {
            return false;
        }
        uint64_t v = 0;
        switch (type) {
            case 0x00:  // padding
            case 0x01:  // ping
            case 0x1e:  // handshake done
                break;
            case 0x02:
            case 0x03: {  // ack: largest, delay, range count, first range, ranges, ECN counts
                uint64_t ranges;
                if (!SkipVarints(p, end, 2) || !ReadVarint(p, end, ranges) || !SkipVarints(p, end, 1) ||
                    ranges > static_cast<uint64_t>(end - p) || !SkipVarints(p, end, static_cast<int>(ranges * 2)) ||
                    (type == 0x03 && !SkipVarints(p, end, 3))) {
                    return false;
                }
                break;
            }
            case 0x04:  // reset stream
                if (!SkipVarints(p, end, 3)) {
                    return false;
                }
                break;
            case 0x05:  // stop sending
            case 0x11:  // max stream data
            case 0x15:  // stream data blocked
                if (!SkipVarints(p, end, 2)) {
                    return false;
                }
                break;
            case 0x06:  // crypto: offset, length, data
                if (!SkipVarints(p, end, 1) || !ReadVarint(p, end, v) || !Skip(p, end, v)) {
                    return false;
                }
                break;
            case 0x07:  // new token
                if (!ReadVarint(p, end, v) || !Skip(p, end, v)) {
                    return false;
                }
                break;
            case 0x10:
            case 0x12:
            case 0x13:
            case 0x14:
            case 0x16:
            case 0x17:
            case 0x19:  // one varint each
                if (!SkipVarints(p, end, 1)) {
                    return false;
                }
                break;
            case 0x18: {  // new connection id: sequence, retire prior, length, id, reset token
                if (!SkipVarints(p, end, 2) || p >= end) {
                    return false;
                }
                const uint8_t n = *p++;
                if (!Skip(p, end, n + 16u)) {
                    return false;
                }
                break;
            }
            case 0x1a:
            case 0x1b:
                if (!Skip(p, end, 8)) {
                    return false;
                }
                break;
            case 0x1c:
            case 0x1d:  // connection close: code, [frame type], reason
                if (!SkipVarints(p, end, type == 0x1c ? 2 : 1) || !ReadVarint(p, end, v) || !Skip(p, end, v)) {
                    return false;
                }
                break;
            case 0x24:  // the sender's timestamp in front of a media datagram
                if (!SkipVarints(p, end, 1)) {
                    return false;
                }
                break;
            case 0x36:  // congestion feedback: the kit gives it a packet of its own
                p = end;
                break;
            case 0x30:
                out.emplace_back(p, end);
                p = end;
                break;
            case 0x31:
                if (!ReadVarint(p, end, v) || v > static_cast<uint64_t>(end - p)) {
                    return false;
                }
                out.emplace_back(p, p + v);
                p += v;
                break;
            default:
                if (type >= 0x08 && type <= 0x0f) {  // stream: id, [offset], [length], data
                    if (!SkipVarints(p, end, 1) || ((type & 0x04) != 0 && !SkipVarints(p, end, 1))) {
                        return false;
                    }
                    if ((type & 0x02) != 0) {
                        if (!ReadVarint(p, end, v) || !Skip(p, end, v)) {
                            return false;
                        }
                    } else {
                        p = end;
                    }
                    break;
                }
                return false;
        }
    }
    return true;
}

}  // namespace plain_quic
