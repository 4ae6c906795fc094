// Builders of RTP and RTCP test packets and a pair of sessions on a virtual clock.
#ifndef ZIDIRI_RTP_TEST_UTIL_H
#define ZIDIRI_RTP_TEST_UTIL_H

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rtp/ZNA_RTP.h"

namespace zidiritest {

using Bytes = std::vector<uint8_t>;

// Builds RTP and RTCP datagrams byte by byte in network order and runs them through sessions.
// Add16 and Add32 append the big-endian fields that the packet builders are made of. The RTCP
// builders put together a body and hand it to Rtcp, which derives the length word, and Cat joins
// finished parts into one compound datagram. Packet carries such bytes in the packet structure the
// library works on, and Session owns one library session and parses from or packs into a Packet
// that lives for a single call.
inline void Add16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void Add32(Bytes& b, uint32_t v)
{
    Add16(b, v >> 16);
    Add16(b, v & 0xFFFF);
}

inline Bytes Rtp(uint16_t seq, uint32_t ts, uint32_t ssrc, size_t payload = 20, uint8_t pt = 0)
{
    Bytes b = {0x80, pt};
    Add16(b, seq);
    Add32(b, ts);
    Add32(b, ssrc);
    b.resize(b.size() + payload, 0xAB);
    return b;
}

// An RTCP part: header with count and type, then body words; the length field from the size.
inline Bytes Rtcp(uint8_t count, uint8_t pt, const Bytes& body)
{
    // The count is or-ed in beside version 2, so it must stay within 31 or it would change the
    // padding and version bits.
    Bytes b = {static_cast<uint8_t>(0x80 | count), pt};
    // The length counts 32-bit words less one, header included: a 24-byte body gives (4 + 24) / 4
    // - 1 = 6. The division drops a remainder, so bodies have to be multiples of four.
    Add16(b, static_cast<uint32_t>((4 + body.size()) / 4 - 1));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline Bytes Block(uint32_t ssrc, uint8_t fraction, uint32_t cumLost, uint32_t highest, uint32_t jitter,
                   uint32_t lsr, uint32_t dlsr)
{
    Bytes b;
    Add32(b, ssrc);
    // The mask keeps a large cumulative loss out of the fraction's byte: fraction 0x40 with 5 lost
    // gives 0x40000005.
    Add32(b, (static_cast<uint32_t>(fraction) << 24) | (cumLost & 0xFFFFFF));
    Add32(b, highest);
    Add32(b, jitter);
    Add32(b, lsr);
    Add32(b, dlsr);
    return b;
}

inline Bytes Sr(uint32_t ssrc, const std::vector<Bytes>& blocks, uint32_t ntpSec = 100, uint32_t ntpFrac = 0)
{
    Bytes body;
    Add32(body, ssrc);
    Add32(body, ntpSec);
    Add32(body, ntpFrac);
    Add32(body, 1234);
    Add32(body, 10);
    Add32(body, 1000);
    for (const Bytes& bl : blocks) {
        body.insert(body.end(), bl.begin(), bl.end());
    }
    return Rtcp(static_cast<uint8_t>(blocks.size()), 200, body);
}

// SDES with one chunk of the given items {type, text}.
inline Bytes Sdes(uint32_t ssrc, const std::vector<std::pair<uint8_t, std::string>>& items)
{
    Bytes body;
    Add32(body, ssrc);
    for (const auto& it : items) {
        body.push_back(it.first);
        body.push_back(static_cast<uint8_t>(it.second.size()));
        body.insert(body.end(), it.second.begin(), it.second.end());
    }
    // The loop runs at least once, because the item list must end in a zero byte even when it is
    // already aligned. A four-character text makes 4 + 2 + 4 = 10 bytes and gets two zeros; a
    // two-character text makes 8 and gets four.
    do {
        body.push_back(0);
    } while (body.size() % 4 != 0);
    return Rtcp(1, 202, body);
}

inline Bytes Bye(const std::vector<uint32_t>& ssrcs)
{
    Bytes body;
    for (uint32_t s : ssrcs) {
        Add32(body, s);
    }
    return Rtcp(static_cast<uint8_t>(ssrcs.size()), 203, body);
}

inline Bytes App(uint32_t ssrc, const char* name, const Bytes& data, uint8_t subtype = 1)
{
    Bytes body;
    Add32(body, ssrc);
    // Four characters are copied without a length check, so the name must have at least that many.
    body.insert(body.end(), name, name + 4);
    body.insert(body.end(), data.begin(), data.end());
    return Rtcp(subtype, 204, body);
}

inline Bytes Cat(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct Packet {
    std::unique_ptr<_ZNA_RTPPACKET_STRU> p{new _ZNA_RTPPACKET_STRU()};
    explicit Packet(const Bytes& b = {})
    {
        memset(p.get(), 0, sizeof(*p));
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!b.empty()) {
            memcpy(p->aucData, b.data(), b.size());
        }
        p->ulPacketLen = static_cast<uint32_t>(b.size());
    }
    Bytes bytes() const { return Bytes(p->aucData, p->aucData + p->ulPacketLen); }
    _ZNA_RTPPACKET_STRU* operator->() { return p.get(); }
    _ZNA_RTPPACKET_STRU* get() { return p.get(); }
};

struct Session {
    ZNA_RTP_SESSION_STRU* s = nullptr;
    explicit Session(uint32_t ssrc) { ZNA_RtpRtcp_CreateSession(&s, ssrc); }
    ~Session() { ZNA_RtpRtcp_DeleteSession(s); }
    ZNA_RTP_SESSION_STRU* operator->() { return s; }
    uint32_t ParseRtp(const Bytes& b)
    {
        Packet pk(b);
        return ZNA_RtpRtcp_ParseRtpPacket(s, pk.get(), &pk->unParse.stRtp);
    }
    uint32_t ParseRtcp(const Bytes& b)
    {
        Packet pk(b);
        return ZNA_RtpRtcp_ParseRtcpPacket(s, pk.get(), &pk->unParse.stRtcp);
    }
    // Packs one RTP packet of the given payload size and timestamp offset.
    Bytes Pack(uint32_t tsOffset, size_t payload = 20, const ZNA_ZIDIRI_EXT_INFO* ext = nullptr,
               const uint8_t* sei = nullptr, uint32_t seiLen = 0)
    {
        Packet pk;
        std::vector<uint8_t> data(payload, 0x5A);
        ZNA_RTP_INFO_STRU& info = pk->unParse.stRtp;
        // The structure keeps a raw pointer, so data has to live until the pack call below has
        // returned.
        info.pucPayload = data.data();
        info.ulPayloadLen = static_cast<uint32_t>(payload);
        info.ulNewSeq = 1;
        info.ulTsOffset = tsOffset;
        info.ucPayloadType = 0;
        if (ext != nullptr) {
            info.stExtInfo = *ext;
        }
        info.pucSei = const_cast<uint8_t*>(sei);
        info.ulSeiLen = seiLen;
        if (ZNA_RtpRtcp_PackRtpPacket(s, pk->aucData, pk.get(), nullptr, 0, 0) != 0) {
            return {};
        }
        return pk.bytes();
    }
};

}  // namespace zidiritest

#endif
