/*
 * Turns one received RTCP compound into entries and flags on an RtcpPacketInfo, and keeps in the
 * receiver only what later calls need. InputPacket drives the parser's iteration and hands SR and
 * RR packets to HandleReport, which consumes their block items and passes the first matching block
 * to CalcRTT. CalcRTT depends on the registered RtcpSender, because that object remembers when
 * each recent SR left. The last SR and its arrival time are written by HandleReport and read by
 * LastReceivedSR under m_srLock. ParseAppNackData stands apart: it is static and expands an APP
 * payload into sequence numbers.
 */
#include "rtcp/rtcp_receiver.h"

#include <cstring>

#include "base/tarn_log.h"
#include "base/tarn_time.h"
#include "zorvic.h"

namespace tarn {

// Both clocks start as the real ones and can be replaced through SetClocks. m_nowMs serves the
// round-trip calculation, m_ntp stamps the arrival of an SR.
RtcpReceiver::RtcpReceiver() : m_nowMs(&CurrentMS), m_ntp(&CurrentNTP)
{
    TARN_LOG(kTraceInfo, "enter");
}

// Reads bytes 4 to 7, where the sender SSRC follows the four-byte RTCP header. No length is
// passed, so the caller must hold at least 8 bytes; null gives 0.
uint32_t RtcpReceiver::FindSsrc(const uint8_t* data)
{
    return data == nullptr ? 0 : BufferToUWord32(data + 4);
}

void RtcpReceiver::SetRecvParams(ChannelMode mode)
{
    TARN_LOG(kTraceInfo, "enter mode %d", mode);
    // Any value other than 0 makes HandleReport accept an SR whatever SSRC it carries.
    m_channelMode = mode;
}

void RtcpReceiver::InitFirSeq(uint8_t seq)
{
    TARN_LOG(kTraceInfo, "uiInitFirSeq:%d", seq);
    m_firSeq = seq;
}

void RtcpReceiver::RegisterIDRRequestRec(IdrRequestCallback* cb)
{
    TARN_LOG(kTraceInfo, "RegisterIDRRequestRec");
    m_idrCallback = cb;
}

// InputPacket only raises kRtcpFlagFir and does not call this, so the callback runs only when the
// owner of the receiver calls here. Without a registered callback the call does nothing.
void RtcpReceiver::IDRRequestReceive()
{
    if (m_idrCallback != nullptr) {
        m_idrCallback->OnIdrRequest();
    }
}

// Gives the middle 32 bits of the SR's NTP time and of its local arrival time, the compact form
// that report blocks use. With seconds 0x83AA7E80 and fraction 0x40000000 the result is
// 0x7E804000. The difference between the present time in this form and compactArrival is the delay
// since that SR.
void RtcpReceiver::LastReceivedSR(uint32_t& compactNtp, uint32_t& compactArrival)
{
    CriticalSectionScoped guard(m_srLock);
    // An NTP time of zero is the state before the first SR, so both outputs become 0 instead of a
    // stale or half-filled pair.
    if (m_srInfo[0] == 0 && m_srInfo[1] == 0) {
        compactNtp = 0;
        compactArrival = 0;
        return;
    }
    compactNtp = (m_srInfo[0] << 16) | (m_srInfo[1] >> 16);
    compactArrival = (m_srArrivalSec << 16) | (m_srArrivalFrac >> 16);
}

void RtcpReceiver::GetRemoteRTCPCName(char name[256])
{
    // The length is a uint8_t, so at most 255 bytes are copied and the terminator lands at index
    // 255 at the latest. The caller's array therefore needs the full 256 bytes.
    std::memcpy(name, m_remoteCName, m_remoteCNameLen);
    name[m_remoteCNameLen] = '\0';
}

// Round-trip time is now, minus the time the peer held our SR, minus the time we sent it. With the
// SR sent at 1000 ms, a hold of 0x8000 (500 ms) and now at 1600 ms, the result is 100 ms.
void RtcpReceiver::CalcRTT(const RtcpPacketReportBlockItem& block)
{
    if (m_sender == nullptr) {
        return;
    }
    // lastSR echoes the compact NTP time of one of our SRs, and the sender looks it up in its
    // history. Zero means no match, and then the earlier RTT figures stay as they are.
    uint32_t send = m_sender->GetLastSrSendTime(block.lastSR);
    if (send == 0) {
        return;
    }
    uint64_t nowFull = m_nowMs();
    // Send times are 32-bit milliseconds, so now is cut to the same width. The subtraction below
    // is modulo 2^32 and stays right when the counter wraps.
    uint32_t now = static_cast<uint32_t>(nowFull);
    // The delay counts 1/65536 seconds. Fraction and whole seconds are converted apart because
    // multiplying the full value by 1000 could overflow 32 bits. For 0x00018000 this gives 500 +
    // 1000 = 1500 ms.
    uint32_t d = (block.delayLastSR & 0xFFFF) * 1000u / 65536u + (block.delayLastSR >> 16) * 1000u;
    TARN_LOG(kTraceDebug, "recv sr lr %u,time %u %llu,d %u,receiveTimeMS %llu", block.lastSR, send,
             static_cast<unsigned long long>(nowFull), d, static_cast<unsigned long long>(now));
    // The signed view turns a result just below zero, from rounding or clock steps, into a small
    // negative number instead of a huge one. It is then raised to 1, which also keeps 0 free to
    // mean "no minimum yet" in minRtt.
    int32_t diff = static_cast<int32_t>(now - d - send);
    uint32_t rtt = diff < 1 ? 1 : static_cast<uint32_t>(diff);
    uint16_t r16 = static_cast<uint16_t>(rtt > 0xFFFF ? 0xFFFF : rtt);
    RTCPReportBlockInformation& bi = m_blockInfo;
    if (r16 > bi.maxRtt) {
        bi.maxRtt = r16;
    }
    if (bi.minRtt == 0 || bi.minRtt > r16) {
        bi.minRtt = r16;
    }
    bi.lastRtt = r16;
    bi.rtt = r16;
    ++bi.numRtt;
    bi.rttComputed = 1;
}

// Expects type to be the SR or RR code just returned by the parser. On return type holds the first
// result that is not a report item, so the caller must handle it before iterating again.
void RtcpReceiver::HandleReport(RTCPParserV2& parser, RtcpPacketInfo& info, int32_t& type)
{
    const RTCPPacket& pk = parser.Packet();
    bool sr = (type == kRtcpSrCode);
    info.SetPeerSsrc(pk.senderSsrc);
    // An SR from an unexpected source in mode 0 is flagged as an RR: its sender information is not
    // stored, but its report blocks are still read below.
    if (sr && (pk.senderSsrc == m_remoteSsrc || pk.firstBlockSsrc == m_remoteSsrc || m_channelMode != 0)) {
        info.SetFlag(kRtcpFlagSr);
        uint32_t sec = 0, frac = 0;
        m_ntp(sec, frac);
        // The SR words and the arrival time change together under the lock, so LastReceivedSR
        // cannot pair one SR with the arrival of another.
        CriticalSectionScoped guard(m_srLock);
        m_srInfo[0] = pk.ntpSec;
        m_srInfo[1] = pk.ntpFrac;
        m_srInfo[2] = pk.rtpTimestamp;
        m_srInfo[3] = pk.packetCount;
        m_srInfo[4] = pk.octetCount;
        m_srArrivalSec = sec;
        m_srArrivalFrac = frac;
    } else {
        info.SetFlag(kRtcpFlagRr);
    }
    // Only the first matching block of a report is measured, so numRtt grows by at most one for
    // each SR or RR, however many streams it covers.
    bool rttDone = false;
    type = parser.Iterate();
    while (type == kRtcpReportBlockItemCode || type == kRtcpExtendedRbCode) {
        const RTCPPacket& item = parser.Packet();
        if (type == kRtcpReportBlockItemCode) {
            if (info.FindReportBlockKeyBySsrc(item.block.ssrc) != kNoStream) {
                // m_blockInfo carries the RTT statistics from call to call. Each block is put into
                // it before it is added, so every entry in info also has the latest RTT figures.
                m_blockInfo.block = item.block;
                if (!rttDone) {
                    CalcRTT(item.block);
                    rttDone = true;
                }
                info.AddReportInfo(m_blockInfo);
            }
        } else if (m_localSsrc == 0 || item.extSsrc == m_localSsrc) {
            // A local SSRC of 0 means none has been set, and then extended items for any SSRC are
            // taken.
            m_ext8a = item.ext8a;
            m_ext16a = item.ext16a;
            m_ext16b = item.ext16b;
            m_ext8b = item.ext8b;
            info.AddExtendedReportInfo(item.ext8a, item.ext16a, item.ext16b, item.ext8b);
        }
        type = parser.Iterate();
    }
}

// Returns -1 only when the parser rejects the whole compound; a packet about an unknown stream is
// logged and skipped, and the result is still 0. Cases that loop over their own items leave the
// next result in type and use continue. Cases that use break rely on the Iterate at the bottom.
// Swapping the two would lose a result or handle one twice.
int32_t RtcpReceiver::InputPacket(const uint8_t* data, uint32_t length, RtcpPacketInfo& info)
{
    RTCPParserV2 parser(data, length, true);
    if (!parser.IsValid()) {
        TARN_LOG(kTraceWarn, "receive invalid rtcp packet");
        return -1;
    }
    bool nackSeen = false;
    int32_t type = parser.Begin();
    while (type != kRtcpNotValidCode) {
        const RTCPPacket& pk = parser.Packet();
        switch (type) {
            case kRtcpRrCode:
            case kRtcpSrCode:
                HandleReport(parser, info, type);
                continue;  // type holds the next result already
            case kRtcpSdesChunkCode: {
                if (memcpy_s(m_remoteCName, sizeof(m_remoteCName), pk.cname, pk.cnameLen) != 0) {
                    TARN_LOG(kTraceError, "HandleSDESChunk memcpy_s failed.");
                } else {
                    m_remoteCNameLen = pk.cnameLen;
                }
                break;
            }
            case kRtcpSdesCode:
                break;  // its CNAME chunks follow
            case kRtcpPsfbFirCode:
                m_firType = 64;
                break;
            case kRtcpPsfbFirItemCode:
                if (info.CheckSetFIRItem(pk.fir)) {
                    info.SetFlag(kRtcpFlagFir);
                    m_firSeq = 0;
                }
                break;
            case kRtcpRtpfbNackCode: {
                // Copied before the parser moves on, because the item loop still needs the media
                // SSRC after further Iterate calls.
                uint32_t mediaSsrc = pk.mediaSsrc;
                if (info.FindReportBlockKeyBySsrc(mediaSsrc) == kNoStream) {
                    TARN_LOG(kTraceError, "remote ssrc %u err.", mediaSsrc);
                    parser.EndCurrentBlock();
                    break;
                }
                info.SetPeerSsrc(pk.senderSsrc);
                type = parser.Iterate();
                while (type == kRtcpRtpfbNackItemCode) {
                    const RTCPPacket& item = parser.Packet();
                    if (info.AppendNack(mediaSsrc, item.pid)) {
                        nackSeen = true;
                    }
                    for (uint32_t i = 0; i < 16; ++i) {
                        // Bit i stands for pid + i + 1. A pid of 100 with blp 0x0005 asks for 100,
                        // 101 and 103. The cast lets the numbers wrap from 65535 to 0.
                        if (item.blp & (1u << i)) {
                            info.AppendNack(mediaSsrc, static_cast<uint16_t>(item.pid + i + 1));
                        }
                    }
                    type = parser.Iterate();
                }
                continue;
            }
            case kRtcpPsfbRpsiCode: {
                    uint32_t mediaSsrc = pk.mediaSsrc;
                    if (info.FindReportBlockKeyBySsrc(mediaSsrc) == kNoStream) {
                        TARN_LOG(kTraceError, "Media ssrc %u err.", mediaSsrc);
                        parser.EndCurrentBlock();
                        break;
                    }
                    // The first result supplies the media SSRC, and the results after it with the
                    // same code supply the values. The flag is raised only if at least one value
                    // followed.
                    type = parser.Iterate();
                    bool any = false;
                    while (type == kRtcpPsfbRpsiCode) {
                        info.SetRpsi(mediaSsrc, parser.Packet().value);
                        any = true;
                        type = parser.Iterate();
                    }
                    if (any) {
                        info.SetFlag(kRtcpFlagRpsi);
                    }
                    continue;
            }
            case kRtcpPsfbRpsiAckCode: {
                // An acknowledgement without a media SSRC is matched by its sender's SSRC instead.
                uint32_t ssrc = pk.mediaSsrc != 0 ? pk.mediaSsrc : pk.senderSsrc;
                if (info.FindRemoteStreamBySsrc(ssrc) == kNoStream) {
                    TARN_LOG(kTraceError, "Media ssrc %u err.", ssrc);
                    parser.EndCurrentBlock();
                    break;
                }
                type = parser.Iterate();
                bool any = false;
                while (type == kRtcpPsfbRpsiAckCode) {
                    info.SetRpsiAck(ssrc, parser.Packet().value);
                    any = true;
                    type = parser.Iterate();
                }
                if (any) {
                    info.SetFlag(kRtcpFlagRpsiAck);
                }
                continue;
            }
            case kRtcpXrCode: {
                // Both ends are checked: the report must come from the known peer or a known
                // stream, and the stream it describes must be known too. Otherwise nothing is
                // stored.
                bool senderOk = pk.senderSsrc == m_remoteSsrc || info.FindReportBlockKeyBySsrc(pk.senderSsrc) != kNoStream;
                if (!pk.xrBlockValid || !senderOk || info.FindReportBlockKeyBySsrc(pk.xr.sourceSsrc) == kNoStream) {
                    TARN_LOG(kTraceError, "Media ssrc %u err", pk.xr.sourceSsrc);
                    break;
                }
                if (info.SetXr(pk.xr.sourceSsrc, pk.xr)) {
                    info.SetFlag(kRtcpFlagXrLossRle);
                }
                break;
            }
            case kRtcpAppCode:
                info.SetApp(pk.appSubtype, pk.appName, pk.senderSsrc);
                info.SetFlag(kRtcpFlagApp);
                break;
            case kRtcpAppItemCode:
                info.AddApplicationData(pk.appData, pk.appDataLen);
                break;
            case kRtcpOrsrCode:
            case kRtcpOrsnCode:
            case kRtcpMaxSnCode: {
                // These three packet kinds share one loop. The item code and flag are chosen now
                // because the next Iterate overwrites type.
                int32_t itemCode = type == kRtcpOrsrCode ? kRtcpOrsrItemCode
                                   : type == kRtcpOrsnCode ? kRtcpOrsnItemCode
                                                           : kRtcpMaxSnItemCode;
                uint32_t flag = type == kRtcpOrsrCode ? kRtcpFlagOrsr
                                : type == kRtcpOrsnCode ? kRtcpFlagOrsn
                                                        : kRtcpFlagMaxSn;
                // Measures from 12 bytes into this packet to the end of the compound. With offset
                // 0, a length of 1499 gives 1487 and is stored, while 1500 gives 1488 and is not.
                // Items that are not stored are still walked, so that the parser reaches the next
                // packet.
                bool store = (length - (parser.CurrentPacketStartOffset() + 12)) <= 1487;
                type = parser.Iterate();
                while (type == itemCode) {
                    if (store) {
                        const RTCPPacket& item = parser.Packet();
                        if (itemCode == kRtcpMaxSnItemCode) {
                            info.SetMaxSn(item.maxSn);
                        } else if (itemCode == kRtcpOrsrItemCode) {
                            info.SetOrsr(item.orsr);
                        } else {
                            info.SetOrsn(item.orsr);
                        }
                        info.SetFlag(flag);
                    }
                    type = parser.Iterate();
                }
                continue;
            }
            case kRtcpAudioNetInfoCode: {
                uint32_t reported = pk.mediaSsrc;
                type = parser.Iterate();
                // Without an item directly after the header nothing is stored, and the result in
                // type goes back to the switch.
                if (type == kRtcpAudioNetInfoItemCode) {
                    info.SetAudioNetInfo(reported, parser.Packet().audio);
                    info.SetFlag(kRtcpFlagAudioNetInfo);
                    type = parser.Iterate();
                }
                continue;
            }
            default:
                // Packets this receiver does not handle are skipped; the
                // packets after them are still read.
                parser.EndCurrentBlock();
                break;
        }
        type = parser.Iterate();
    }
    if (nackSeen) {
        info.SetFlag(kRtcpFlagNack);
        // Stays set across later packets until SetSendNackPkt clears it.
        m_hasNack = true;
    }
    return 0;
}

std::vector<SeqType> RtcpReceiver::ParseAppNackData(const RtcpPacketInfo& info)
{
    return ParseAppNackData(info.AppData(), info.AppDataLength());
}

// Reads groups of a high half, an entry count and that many four-byte entries, the layout
// EncodeAppNackData writes. In an entry, a set top bit means a run and the low 15 bits give its
// length. Otherwise bit 14 stands for the base and bit 0 for base + 14. With high half 1 and low
// half 0x0010, word 0x8014 gives 20 numbers from 0x00010010, and 0x5000 gives the base and base +
// 2.
std::vector<SeqType> RtcpReceiver::ParseAppNackData(const uint8_t* data, uint32_t length)
{
    std::vector<SeqType> out;
    uint32_t pos = 0;
    while (pos + 4 <= length) {
        uint16_t high = BufferToUWord16(data + pos);
        uint16_t n = BufferToUWord16(data + pos + 2);
        pos += 4;
        // pos never exceeds length here, so the subtraction cannot wrap. A group that claims more
        // entries than there are bytes ends the parse, and the numbers decoded before it are kept.
        if (length - pos < 4u * n) {
            TARN_LOG(kTraceError, "Ops! May be error packet.");
            break;
        }
        for (uint16_t i = 0; i < n; ++i) {
            uint16_t low = BufferToUWord16(data + pos);
            uint16_t word = BufferToUWord16(data + pos + 2);
            pos += 4;
            SeqType base;
            base.SetHighSeqNum(high);
            base.SetLowSeqNum(low);
            if (word & 0x8000) {
                uint32_t run = word & 0x7FFF;
                for (uint32_t k = 0; k < run; ++k) {
                    if (out.size() >= kMaxAppNackNumbers) {
                        TARN_LOG(kTraceWarn, "APP NACK expansion capped at %u numbers", kMaxAppNackNumbers);
                        return out;
                    }
                    out.push_back(base + static_cast<int64_t>(k));
                }
            } else {
                for (uint32_t j = 0; j < 15; ++j) {
                    if (word & (1u << (14 - j))) {
                        if (out.size() >= kMaxAppNackNumbers) {
                            TARN_LOG(kTraceWarn, "APP NACK expansion capped at %u numbers", kMaxAppNackNumbers);
                            return out;
                        }
                        out.push_back(base + static_cast<int64_t>(j));
                    }
                }
            }
        }
    }
    return out;
}

}  // namespace tarn
