/*
 * Builds FEC packets for groups of RTP packets and rebuilds lost packets from them, leaving the
 * erasure coding itself to the FLT library. A coded block is everything after the 12-byte RTP
 * header, padded with zeros to a common size and closed by a trailer with the header fields that
 * cannot be derived otherwise. Sender and receiver must form these blocks byte for byte alike, or
 * the rebuilt data is wrong. On the receive side UpdateFecInfo works out which group a FEC packet
 * belongs to, then Process sorts the group, decodes it and has RecoverRtpHeader turn blocks back
 * into packets.
 */
#include "fec/fec_vexmar.h"

#include <cstring>
#include <new>

#include "FLT.h"
#include "base/tarn_log.h"

namespace tarn {

namespace {

int32_t InitCodec(uint32_t fecType)
{
    // Anything other than the first type selects version 2, so callers check the type beforehand.
    int32_t version = fecType == kFecTypeVexmar1 ? 1 : 2;
#if defined(TARN_BUILD_CARRIER)
    int32_t a = 0, b = 0, c = 0;
    return FLTInit(version, &a, &b, &c);
#else
    return FLTInit(version);
#endif
}

// Saves the first two header bytes, the length and the timestamp inside the protected block. The
// sequence number is left out because it follows from the position in the group, and the SSRC
// because a received packet supplies it.
void WriteTrailer(uint8_t* block, uint32_t blockBytes, const uint8_t* rtp, uint32_t length)
{
    uint8_t* t = block + blockBytes - kFecTrailerLen;
    t[0] = rtp[0];
    t[1] = rtp[1];
    AssignUWord16ToBuffer(t + 2, static_cast<uint16_t>(length));
    std::memcpy(t + 4, rtp + 4, 4);
}

// Scratch blocks of one group in a store the coder keeps, so a group of
// the same shape costs no allocation (and no fresh pages) once warm.
class ScratchBlocks {
public:
    ScratchBlocks(std::vector<uint8_t>& store, size_t bytes) : m_store(store), m_bytes(bytes) {}
    bool Allocate(size_t count)
    {
        try {
            // The store grows but never shrinks here, and resizing may move it, so Block pointers
            // must be taken after Allocate. Reused blocks still hold old bytes.
            if (m_store.size() < count * m_bytes) {
                m_store.resize(count * m_bytes);
            }
        } catch (const std::bad_alloc&) {
            // Turns the exception into a result, so that the callers can release their packets
            // before returning.
            return false;
        }
        return true;
    }
    uint8_t* Block(size_t i) { return m_store.data() + i * m_bytes; }

private:
    std::vector<uint8_t>& m_store;
    size_t m_bytes;
};

uint32_t MaxGroupCnt(uint32_t k)
{
    // Table rows start at k = 1, and a k beyond the table uses its last row. k must not be 0, or
    // the subtraction would wrap.
    uint32_t row = (k < kFecChkRows ? k : kFecChkRows) - 1;
    return k + static_cast<uint32_t>(FecEncBase::m_vexmarChkTab[row][kFecChkCols - 1]);
}

}  // namespace

std::unique_ptr<FecEncBase> FecEncBase::Create(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId)
{
    if (fecType == kFecTypeVexmar1 || fecType == kFecTypeVexmar2) {
        return FecEncVexmar::CreateEncVexmar(fecType, poolOwnerId, packetId);
    }
    if (fecType == kFecTypeRed) {
        return CreateRed(poolOwnerId, packetId);
    }
    TARN_LOG_ID(kTraceError, packetId, "create fec:%d failed", static_cast<int32_t>(fecType));
    return nullptr;
}

std::unique_ptr<FecEncBase> FecEncVexmar::CreateEncVexmar(uint32_t fecType, uint32_t poolOwnerId,
                                                          const TarnPacketId& packetId)
{
    // The codec has to be up before an object exists, because the destructor calls FLTFree. On
    // failure no object is made, so there is no free without a matching init.
    int32_t rc = InitCodec(fecType);
    if (rc == -5) {
        TARN_LOG_ID(kTraceError, packetId, "this vexmar version:%d is diff from the version that already exist.",
                    static_cast<int32_t>(fecType));
    }
    if (rc != 0) {
        TARN_LOG_ID(kTraceError, packetId, "create fec enc:%d failed, ", static_cast<int32_t>(fecType));
        return nullptr;
    }
    std::unique_ptr<FecEncBase> enc(new FecEncVexmar(fecType, poolOwnerId, packetId));
    TARN_LOG_ID(kTraceInfo, packetId, "create fec:%d successfully", static_cast<int32_t>(fecType));
    return enc;
}

FecEncVexmar::FecEncVexmar(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId)
    : FecEncBase(poolOwnerId, packetId)
{
    m_fecType = fecType;
    m_maxGroupDataCnt = fecType == kFecTypeVexmar2 ? 512 : 128;
}

FecEncVexmar::~FecEncVexmar()
{
    FLTFree();
}

uint32_t FecEncVexmar::GetMaxGroupCnt() const
{
    return MaxGroupCnt(m_codecType == 3 ? 3 : m_maxGroupDataCnt);
}

int32_t FecEncVexmar::InputFrame(const FecPacketList& group, const GroupInfo& info)
{
    (void)info;
    uint32_t k = static_cast<uint32_t>(group.size());
    uint32_t m = m_fecNum;
    // A group with nothing to protect, or one beyond the codec's limits, gets no FEC packets and
    // is reported as success.
    if (m == 0 || k == 0 || k > m_maxGroupDataCnt || m > m_maxGroupDataCnt) {
        return kEncDecOk;
    }
    // The last packet of the group lends its sequence number, timestamp and SSRC to the FEC
    // packets.
    RtpPacket* ref = group.back()->GetElement();
    uint32_t maxLen = 0;
    for (BufferWrapper<RtpPacket>* w : group) {
        uint32_t len = w->GetElement()->length;
        if (len < 12 || len > kRtpPacketCapacity) {
            TARN_LOG_ID(kTraceError, m_packetId, "invalid packet length %u", len);
            return kEncDecFailed;
        }
        if (len > maxLen) {
            maxLen = len;
        }
    }
    // The longest packet sets the block size for the whole group; shorter ones are padded up to
    // it.
    uint32_t blockBytes = VexmarBlockBytes(maxLen);
    if (12 + blockBytes > kRtpPacketCapacity) {
        // The block is built in place and would run past the buffer.
        TARN_LOG_ID(kTraceError, m_packetId, "packet too long for FEC: length %u, blockBytes %u", maxLen, blockBytes);
        return kEncDecFailed;
    }
    std::vector<const uint8_t*> data;
    data.reserve(k);
    for (BufferWrapper<RtpPacket>* w : group) {
        RtpPacket* p = w->GetElement();
        // The bytes after the packet are part of the coded block. The receiver fills them with
        // zeros, so leftovers here would make its result differ. The trailer goes in afterwards,
        // as this would erase it.
        std::memset(p->data + p->length, 0, kRtpPacketCapacity - p->length);
        WriteTrailer(p->data + 12, blockBytes, p->data, p->length);
        data.push_back(p->data + 12);
    }

    // One-byte fields reach 255: k 200 with m 40 fits the short header, k 300 needs the long one.
    // GetDecInput applies the same rule and has to change with this one.
    uint32_t hdrLen = (k > 255 || m > 255) ? 8 : 4;
    uint32_t work = FLTEncodeWorkCnt(k, m);
    std::vector<BufferWrapper<RtpPacket>*> fec;
    std::vector<uint32_t> headerLens;
    // The first m pointers lead straight into the FEC packets, so parity needs no copy; the rest
    // are scratch the coder works in.
    std::vector<uint8_t*> workPtrs(work > m ? work : m, nullptr);
    // Nothing is delivered until encoding has succeeded, so after a failure the group has no FEC
    // packets at all rather than a few.
    auto releaseFec = [&fec]() {
        for (BufferWrapper<RtpPacket>* w : fec) {
            w->DecReference();
        }
        fec.clear();
    };
    for (uint32_t i = 0; i < m; ++i) {
        uint32_t headerLength = 0;
        BufferWrapper<RtpPacket>* w =
            m_deliver != nullptr ? m_deliver->AllocateFecPacket(true, headerLength) : nullptr;
        if (w == nullptr) {
            TARN_LOG_ID(kTraceError, m_packetId, "AcquireBuffer failed");
            releaseFec();
            return kEncDecNoBuffer;
        }
        fec.push_back(w);
        // Checked before the pointer into the packet is formed, since the coder later writes
        // blockBytes there without knowing the buffer's size.
        if (headerLength < 12 || headerLength + hdrLen + blockBytes > kRtpPacketCapacity) {
            TARN_LOG_ID(kTraceError, m_packetId, "FEC packet too long: header %u, blockBytes %u", headerLength,
                        blockBytes);
            releaseFec();
            return kEncDecFailed;
        }
        // A packet above the stream's room could never leave the connection.
        if (m_maxRtpLength != 0 && headerLength + hdrLen + blockBytes > m_maxRtpLength) {
            TARN_LOG_ID(kTraceError, m_packetId, "FEC packet of %u bytes exceeds the room %u, group of %u skipped",
                        headerLength + hdrLen + blockBytes, m_maxRtpLength, k);
            releaseFec();
            return kEncDecFailed;
        }
        RtpPacket* p = w->GetElement();
        p->seqNum = ref->seqNum;
        p->timestamp = ref->timestamp;
        p->ssrc = ref->ssrc;
        p->marker = 0;
        // Kept for each packet, because the FEC header is written after encoding and header
        // lengths may differ.
        headerLens.push_back(headerLength);
        workPtrs[i] = p->data + headerLength + hdrLen;
    }
    ScratchBlocks scratch(m_scratch, blockBytes);
    if (!scratch.Allocate(work > m ? work - m : 0)) {
        releaseFec();
        return kEncDecNoMemory;
    }
    for (uint32_t i = m; i < work; ++i) {
        workPtrs[i] = scratch.Block(i - m);
    }
    // The two null pointers are the inputs that only decoding needs.
    FLT::VexmarInfo job{blockBytes, k, m, work, nullptr, nullptr};
    int32_t rc = FLTEncode(data.data(), workPtrs.data(), job);
    if (rc != 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "vexmar encode failed, ret %d", rc);
        releaseFec();
        return rc;
    }
    for (uint32_t i = 0; i < m; ++i) {
        RtpPacket* p = fec[i]->GetElement();
        uint8_t* h = p->data + headerLens[i];
        // The first byte tells the receiver which layout follows. For k 8 and m 3, the second FEC
        // packet starts with 0, 3, 1, 8.
        if (hdrLen == 4) {
            h[0] = 0;
            h[1] = static_cast<uint8_t>(m);
            h[2] = static_cast<uint8_t>(i);
            h[3] = static_cast<uint8_t>(k);
        } else {
            h[0] = 1;
            h[1] = 0;
            AssignUWord16ToBuffer(h + 2, static_cast<uint16_t>(m));
            AssignUWord16ToBuffer(h + 4, static_cast<uint16_t>(i));
            AssignUWord16ToBuffer(h + 6, static_cast<uint16_t>(k));
        }
        p->length = headerLens[i] + hdrLen + blockBytes;
        // The payload begins at the FEC header, so the receiver gets the block size as payloadLen
        // minus the header length.
        p->payload = h;
        p->payloadLen = hdrLen + blockBytes;
        p->fecFlag = 1;
        p->fecIndex = static_cast<uint16_t>(i);
        p->fecK = static_cast<uint16_t>(k);
        p->fecM = static_cast<uint16_t>(m);
        p->payloadType = kFecPayloadType;
        m_deliver->DeliverFecPacket(*fec[i], true);
        fec[i]->DecReference();
    }
    return kEncDecOk;
}

std::unique_ptr<FecDecBase> FecDecBase::Create(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId)
{
    // RED has no decoder of this kind; RedFecReceiver splits those packets itself.
    if (fecType == kFecTypeVexmar1 || fecType == kFecTypeVexmar2) {
        return FecDecVexmar::CreateDecVexmar(fecType, poolOwnerId, packetId);
    }
    TARN_LOG_ID(kTraceError, packetId, "create fec:%d failed", static_cast<int32_t>(fecType));
    return nullptr;
}

std::unique_ptr<FecDecBase> FecDecVexmar::CreateDecVexmar(uint32_t fecType, uint32_t poolOwnerId,
                                                          const TarnPacketId& packetId)
{
    // Sender and receiver each initialise the codec, and each destructor frees it once, so the
    // calls stay paired.
    int32_t rc = InitCodec(fecType);
    if (rc == -5) {
        TARN_LOG_ID(kTraceError, packetId, "this vexmar version:%d is diff from the version that already exist.",
                    static_cast<int32_t>(fecType));
    }
    if (rc != 0) {
        TARN_LOG_ID(kTraceError, packetId, "create fec dec:%d failed, ", static_cast<int32_t>(fecType));
        return nullptr;
    }
    std::unique_ptr<FecDecBase> dec(new FecDecVexmar(fecType, poolOwnerId, packetId));
    TARN_LOG_ID(kTraceInfo, packetId, "create fec:%d successfully", static_cast<int32_t>(fecType));
    return dec;
}

FecDecVexmar::FecDecVexmar(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId)
    : FecDecBase(poolOwnerId, packetId), m_maxGroupDataCnt(fecType == kFecTypeVexmar2 ? 512 : 128)
{
}

FecDecVexmar::~FecDecVexmar()
{
    FLTFree();
}

uint32_t FecDecVexmar::GetMaxGroupCnt() const
{
    return MaxGroupCnt(m_maxGroupDataCnt);
}

int32_t FecDecVexmar::UpdateFecInfo(RtpPacket& packet, FecInfo& info)
{
    // The FEC header follows the fixed header, the CSRC list and the extension. At least one more
    // byte is needed to read which layout it has.
    uint32_t pos = 12 + packet.csrcLen + packet.extLen;
    if (packet.length > kRtpPacketCapacity || packet.length < pos + 1) {
        return kEncDecFailed;
    }
    if (packet.fecFlag == 0) {
        info.isFec = false;
        return kEncDecOk;
    }
    const uint8_t* h = packet.data + pos;
    uint32_t k, m, index;
    // Any first byte other than 1 is read as the short layout.
    if (h[0] == 1) {
        if (packet.length < pos + 8) {
            return kEncDecFailed;
        }
        info.hdrLen = 8;
        m = BufferToUWord16(h + 2);
        index = BufferToUWord16(h + 4);
        k = BufferToUWord16(h + 6);
    } else {
        if (packet.length < pos + 4) {
            return kEncDecFailed;
        }
        info.hdrLen = 4;
        m = h[1];
        index = h[2];
        k = h[3];
    }
    // A header that describes no group this decoder could rebuild.
    if (k == 0 || m == 0 || index >= m || k > m_maxGroupDataCnt || m > m_maxGroupDataCnt) {
        return kEncDecFailed;
    }
    info.k = k;
    info.m = m;
    // Data and FEC packets of a group have consecutive sequence numbers, so one FEC packet gives
    // the whole range. With k 8, m 3 and index 1, number 109 yields first 100 and last 110.
    info.first = packet.seqNum - static_cast<int64_t>(index + k);
    info.last = packet.seqNum + static_cast<int64_t>(m - index - 1);
    info.isFec = true;
    return kEncDecOk;
}

// Places the received packets by their position in the group: the first k positions are data, the
// next m are FEC. A nonzero entry in lengths marks a position as received, and the first FEC
// packet sets blockBytes. Contradictions set broken, since trying again could not help.
int32_t FecDecVexmar::GetDecInput(const FecPacketList& received, VexmarParamCom& p, std::vector<uint8_t*>& data,
                                  std::vector<uint8_t*>& recovery)
{
    const uint32_t k = p.info.k;
    const uint32_t m = p.info.m;
    const uint32_t hdrLen = (k < 256 && m < 256) ? 4 : 8;
    for (BufferWrapper<RtpPacket>* w : received) {
        RtpPacket* pkt = w->GetElement();
        if (pkt->seqNum < p.info.first || p.info.last < pkt->seqNum) {
            continue;
        }
        uint32_t i = static_cast<uint32_t>(pkt->seqNum - p.info.first);
        // The length test on the position drops duplicates: the first packet to take a position
        // keeps it.
        if (i >= k + m || p.lengths[i] != 0 || pkt->length < 12 || pkt->length > kRtpPacketCapacity) {
            continue;
        }
        p.lengths[i] = static_cast<uint16_t>(pkt->length);
        // The last packet accepted becomes the model for the headers in RecoverRtpHeader.
        p.ref = w;
        if (i < k) {
            data[i] = pkt->data + 12;
            continue;
        }
        const uint8_t* end = pkt->data + pkt->length;
        if (pkt->payload == nullptr || pkt->payload < pkt->data || pkt->payload + pkt->payloadLen > end) {
            p.info.broken = true;
            return kEncDecFailed;
        }
        if (pkt->payloadLen == 4) {
            TARN_LOG_ID(kTraceError, m_packetId, "ts %u sn %llu was recovered", pkt->timestamp,
                        static_cast<unsigned long long>(pkt->seqNum.SeqNum()));
            p.info.broken = true;
            return kEncDecFailed;
        }
        if (pkt->payloadLen < hdrLen + kFecTrailerLen) {
            p.info.broken = true;
            return kEncDecFailed;
        }
        uint32_t bb = pkt->payloadLen - hdrLen;
        // All parity of a group comes from one encoding run and so has one size; a second size
        // means the packets do not belong together.
        if (p.blockBytes == 0) {
            p.blockBytes = static_cast<uint16_t>(bb);
        } else if (p.blockBytes != bb) {
            TARN_LOG_ID(kTraceError, m_packetId, "FEC payloads differ: %u against %u, sn %llu", bb,
                        static_cast<uint32_t>(p.blockBytes), static_cast<unsigned long long>(pkt->seqNum.SeqNum()));
            p.info.broken = true;
            return kEncDecFailed;
        }
        recovery[i - k] = pkt->payload + hdrLen;
    }
    // Every received data block must fit the group's block, trailer included.
    for (uint32_t i = 0; i < k && p.blockBytes != 0; ++i) {
        // Process writes padding and a trailer behind these packets; one that is too long would
        // have its own bytes overwritten by the trailer.
        if (p.lengths[i] != 0 && p.lengths[i] - 12u + kFecTrailerLen > p.blockBytes) {
            TARN_LOG_ID(kTraceError, m_packetId, "data packet of %u bytes does not fit blockBytes %u",
                        static_cast<uint32_t>(p.lengths[i]), static_cast<uint32_t>(p.blockBytes));
            p.info.broken = true;
            return kEncDecFailed;
        }
    }
    return kEncDecOk;
}

int32_t FecDecVexmar::Process(const FecPacketList& received, FecPacketList& recovered, FecInfo& info)
{
    const uint32_t k = info.k;
    const uint32_t m = info.m;
    if (k == 0 || m == 0 || k > m_maxGroupDataCnt || m > m_maxGroupDataCnt) {
        return kEncDecBadSize;
    }
    VexmarParamCom p;
    p.info = info;
    p.info.broken = false;
    p.lengths.assign(k + m, 0);
    p.lostIdx.assign(m, -1);
    std::vector<uint8_t*> data(k, nullptr);
    std::vector<uint8_t*> recovery(m, nullptr);
    int32_t rc = GetDecInput(received, p, data, recovery);
    // Copied back before the error return, because DecodeGroup reads it to decide whether to give
    // up on the group.
    info.broken = p.info.broken;
    if (rc != kEncDecOk) {
        return rc;
    }
    uint32_t recvData = 0, recvFec = 0;
    for (uint32_t i = 0; i < k + m; ++i) {
        if (p.lengths[i] != 0) {
            (i < k ? recvData : recvFec) += 1;
        }
    }
    TARN_LOG_ID(kTraceDebug, m_packetId,
                "firstsn %llu, lastsn %llu, oriCount %u, redCount %u, recvedOriNum %u, recvedFecNum %u",
                static_cast<unsigned long long>(info.first.SeqNum()),
                static_cast<unsigned long long>(info.last.SeqNum()), k, m, recvData, recvFec);
    // Any k of the k + m blocks are enough, but data alone does not do, since the block size is
    // known from a FEC packet.
    if (recvFec == 0 || recvData + recvFec < k || p.blockBytes == 0) {
        return kEncDecFailed;
    }
    // The group is complete, so recovered stays empty and the caller sees success.
    if (recvData + recvFec == k + m) {
        return kEncDecOk;
    }
    const uint32_t blockBytes = p.blockBytes;

    // Trailers of the received data blocks, and the BWE stamp of the
    // network path taken as the zeros the sender covered.
    struct SavedBwe {
        uint8_t* at;
        uint8_t bytes[10];
    };
    std::vector<SavedBwe> saved;
    uint32_t lostCnt = 0;
    for (uint32_t i = 0; i < k + m; ++i) {
        if (p.lengths[i] == 0) {
            // Positions are stored in ascending order: with k 4 and m 2, losing positions 1 and 5
            // gives 1, 5. The buffers below are acquired in the same order, which pairs the two
            // lists.
            if (lostCnt < m) {
                p.lostIdx[lostCnt] = static_cast<int32_t>(i);
            }
            ++lostCnt;
        }
    }
    if (lostCnt > m) {
        return kEncDecFailed;
    }
    for (BufferWrapper<RtpPacket>* w : received) {
        RtpPacket* pkt = w->GetElement();
        if (pkt->seqNum < info.first || info.last < pkt->seqNum) {
            continue;
        }
        uint32_t i = static_cast<uint32_t>(pkt->seqNum - info.first);
        // Comparing pointers skips a duplicate that GetDecInput did not choose, as well as FEC
        // packets.
        if (i >= k || data[i] != pkt->data + 12) {
            continue;
        }
        uint32_t len = pkt->length;
        // Repeats the sender's padding and trailer exactly. The bytes lie beyond the packet's
        // length, so its contents are unchanged.
        std::memset(pkt->data + len, 0, 12 + blockBytes - len);
        WriteTrailer(pkt->data + 12, blockBytes, pkt->data, len);
        // The stamp covers bytes 18 to 27, so the packet has to be at least 28 long. The old bytes
        // are kept because the packet belongs to the store and is still used after decoding.
        if (pkt->bweFlag != 0 && len >= 28) {
            SavedBwe s;
            s.at = pkt->data + 18;
            std::memcpy(s.bytes, s.at, 10);
            std::memset(s.at, 0, 10);
            saved.push_back(s);
        }
    }
    // Has to run on every way out from here on, or packets in the store would keep a zeroed stamp.
    auto restore = [&saved]() {
        for (SavedBwe& s : saved) {
            std::memcpy(s.at, s.bytes, 10);
        }
    };

    uint32_t D = FLTDecodeWorkCnt(k, m);
    // The loop below needs a slot for each of the k + m positions, even if the coder asks for
    // fewer.
    if (D < k + m) {
        D = k + m;
    }
    std::vector<uint8_t*> work(D, nullptr);
    // Lost positions decode straight into new packets, so they need no scratch: if D is 16 and two
    // packets are lost, 14 blocks are enough.
    size_t scratchCnt = D - lostCnt;
    ScratchBlocks scratch(m_scratch, blockBytes);
    if (!scratch.Allocate(scratchCnt)) {
        restore();
        return kEncDecNoMemory;
    }
    size_t used = 0;
    bool dataLost = false;
    for (uint32_t i = 0; i < D; ++i) {
        if (i < k + m && p.lengths[i] == 0) {
            BufferWrapper<RtpPacket>* w = m_pool != nullptr ? m_pool->AcquireBuffer(m_poolOwnerId) : nullptr;
            // Buffers acquired so far remain in recovered, and the caller releases them.
            if (w == nullptr) {
                TARN_LOG_ID(kTraceError, m_packetId, "AcquireBuffer failed");
                restore();
                return kEncDecNoBuffer;
            }
            *w->GetElement() = RtpPacket();
            w->IncReference();
            recovered.push_back(w);
            // Leaves 12 bytes in front of the block for the RTP header that RecoverRtpHeader fills
            // in.
            work[i] = w->GetElement()->data + 12;
            dataLost = dataLost || i < k;
        } else {
            work[i] = scratch.Block(used++);
        }
    }
    if (dataLost) {
        FLT::VexmarInfo job{blockBytes, k, m, D, data.data(), recovery.data()};
        rc = FLTDecode(work.data(), job);
        if (rc < 0) {
            TARN_LOG_ID(kTraceError, m_packetId, "vexmar decode failed, ret %d", rc);
            restore();
            return rc;
        }
    }
    // Comes before the headers are rebuilt, because the packet they are copied from may be one
    // whose stamp was zeroed.
    restore();
    return RecoverRtpHeader(p, recovered);
}

int32_t FecDecVexmar::RecoverRtpHeader(VexmarParamCom& p, FecPacketList& recovered)
{
    const uint32_t k = p.info.k;
    const uint32_t blockBytes = p.blockBytes;
    RtpPacket* ref = p.ref->GetElement();
    size_t j = 0;
    for (BufferWrapper<RtpPacket>* w : recovered) {
        RtpPacket* pkt = w->GetElement();
        uint32_t i = static_cast<uint32_t>(p.lostIdx[j++]);
        SeqType seq = p.info.first + static_cast<int64_t>(i);
        if (i < k) {
            // Brings in the SSRC; the other header fields are overwritten with the packet's own
            // values below.
            std::memcpy(pkt->data, ref->data, 12);
            const uint8_t* t = pkt->data + 12 + blockBytes - kFecTrailerLen;
            pkt->data[0] = t[0];
            pkt->data[1] = t[1];
            uint32_t length = BufferToUWord16(t + 2);
            uint32_t ts = BufferToUWord32(t + 4);
            // The length comes out of decoded bytes, so it is checked before it is used to clear
            // and size the packet. It must cover the header and leave room in the block for the
            // trailer.
            if (length > 1499 || length < 12 || length - 12 + kFecTrailerLen > blockBytes) {
                TARN_LOG_ID(kTraceError, m_packetId, "after fec dec, ts %u, length %u, blockBytes:%d, headlen %u sn %llu",
                            ts, length, static_cast<int32_t>(blockBytes), 12u,
                            static_cast<unsigned long long>(seq.SeqNum()));
                return kEncDecFailed;
            }
            // What the block held past the packet is padding and trailer.
            std::memset(pkt->data + length, 0, 12 + blockBytes - length);
            AssignUWord16ToBuffer(pkt->data + 2, seq.LowSeqNum());
            AssignUWord32ToBuffer(pkt->data + 4, ts);
            pkt->length = length;
            pkt->timestamp = ts;
            pkt->payload = pkt->data + 12;
            pkt->payloadLen = length - 12;
        } else {
            // Everything before the payload is the header, whether the model is a data or a FEC
            // packet. The first check guards the subtraction above, which would wrap otherwise.
            uint32_t headlen = ref->length - ref->payloadLen;
            if (ref->payloadLen > ref->length || headlen < 12 || headlen + 4 > kRtpPacketCapacity) {
                TARN_LOG_ID(kTraceError, m_packetId, "Copy header failed");
                return kEncDecCopyFailed;
            }
            std::memcpy(pkt->data, ref->data, headlen);
            AssignUWord16ToBuffer(pkt->data + 2, seq.LowSeqNum());
            // The copied big-sequence element must name this packet too.
            if (ref->bigSeqPos != 0 && ref->bigSeqPos + 2 <= headlen) {
                AssignUWord16ToBuffer(pkt->data + ref->bigSeqPos, seq.HighSeqNum());
                pkt->bigSeqPos = ref->bigSeqPos;
            }
            AssignUWord32ToBuffer(pkt->data + 4, ref->timestamp);
            pkt->data[1] = kFecPayloadType;
            // Writes the bytes 1, 0, 0, 0 as the whole payload. GetDecInput recognises the length
            // of 4 and refuses to use the packet as parity.
            std::memset(pkt->data + headlen, 0, 4);
            pkt->data[headlen] = 1;
            pkt->length = headlen + 4;
            pkt->timestamp = ref->timestamp;
            pkt->payload = pkt->data + headlen;
            pkt->payloadLen = 4;
            pkt->fecFlag = 1;
        }
        // The full sequence number comes from the group's position, while the header bytes hold
        // its low 16 bits.
        pkt->seqNum = seq;
        pkt->ssrc = ref->ssrc;
        pkt->recovered = 1;
        // A rebuilt packet has no send time of its own.
        pkt->bweFlag = 0;
    }
    return kEncDecOk;
}

}  // namespace tarn
