// A receive side in miniature for the jitter-buffer tests: frames are cut by
// the real divider, written by the RTP writer, read back into pooled packets
// and fed to a real jitter buffer on an injected clock.
#ifndef TARN_JB_FIXTURE_H
#define TARN_JB_FIXTURE_H

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "frame/frame_build.h"
#include "frame/frame_divide.h"
#include "jitterbuffer/jitter_buffer.h"
#include "rtp/rtp_receiver.h"
#include "rtp/rtp_sender.h"

namespace tarntest {

// Injected time in microseconds, starting at 5,000,000 ms. The buffer's now function reads us
// directly, while Step passes Ms(), which drops the fraction: 1999 us reads as 1 ms.
struct JbClock {
    uint64_t us = 5000000000ull;
    uint64_t Ms() const { return us / 1000; }
    void Advance(uint64_t ms) { us += ms * 1000; }
};

// Stream side of the buffer: records events, delivered frames and packets.
struct RecStream : public tarn::JbEventProcessCallback, public tarn::StreamOutputCallback {
    struct Out {
        uint32_t ts = 0;
        std::vector<uint8_t> bytes;
        tarn::TarnFrameInfo info;
        uint64_t timeMs = 0;
    };
    std::vector<Out> frames;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<tarn::TarnPacketInfo> packetInfos;
    std::vector<uint32_t> builtTs;
    std::vector<uint64_t> outSeq;
    int needKey = 0;
    int reinit = 0;
    // Set by the harness, which owns the buffer. OnReinitJb counts the request and then calls back
    // into the buffer; while this is null it only counts.
    tarn::JitterBuffer* jb = nullptr;
    const JbClock* clock = nullptr;
    // Set it only while output packets come from the external allocator. SendPacket then frees
    // each one after copying its bytes, so read packets, not the data pointers kept in
    // packetInfos.
    bool freeExt = false;

    void NeedKeyFrame() override { ++needKey; }
    void OnBuildFrame(tarn::SeqType, tarn::SeqType, uint32_t ts) override { builtTs.push_back(ts); }
    void OnOutputFrame(tarn::SeqType, tarn::SeqType work) override { outSeq.push_back(work.SeqNum()); }
    void OnReinitJb() override
    {
        ++reinit;
        if (jb != nullptr) {
            jb->Reinit();
        }
    }
    int32_t SendFrame(tarn::TarnPacketId&, tarn::TarnFrameInfo& info) override
    {
        Out o;
        o.ts = info.timestamp;
        // The bytes are copied because tests compare them after this callback has returned; null
        // data leaves them empty.
        if (info.data != nullptr) {
            o.bytes.assign(info.data, info.data + info.length);
        }
        o.info = info;
        o.timeMs = clock != nullptr ? clock->Ms() : 0;
        frames.push_back(o);
        return 0;
    }
    int32_t SendPacket(tarn::TarnPacketId&, tarn::TarnPacketInfo& info) override
    {
        packets.emplace_back(info.data, info.data + info.length);
        packetInfos.push_back(info);
        if (freeExt) {
            tarn::ExtFree(info.data);
        }
        return 0;
    }
};

// Gathers what the divider hands out during one MakeFrame call, which then builds one RTP packet
// from each entry.
struct DivCollector : public tarn::PacketDeliverCallback {
    std::vector<tarn::RawPacket> raws;
    std::vector<std::vector<uint8_t>> bytes;
    int32_t DeliverRawPacket(tarn::RawPacket& raw) override
    {
        raws.push_back(raw);
        return 0;
    }
};

// The size must be at least 1, because byte 0 is overwritten with the unit header. With seed 1,
// byte 1 is (31 + 7 + 1) & 0x7F = 39. Seeds less than 128 apart differ in every byte after the
// first, so a frame built from a neighbour's data does not compare equal.
inline std::vector<uint8_t> FramePattern(size_t n, uint32_t seed, bool key)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>((i * 31 + seed * 7 + 1) & 0x7F);
    }
    v[0] = key ? 0x90 : 0x91;  // unit header with the first-macroblock bit
    return v;
}

struct FrameSpec {
    uint32_t ts = 0;
    uint32_t frameId = 0;
    bool key = false;
    size_t size = 3000;
    uint32_t ref = 0;  // referenced frame id (inter frames)
    uint8_t tempId = 0;
    uint8_t ltr = 0;
    uint32_t kind = tarn::kMediaKindVideo;
    uint8_t rtmDrop = 0;
    uint16_t rtmSeq = 0;
    bool rtmHasDep = false;
    uint16_t rtmDep = 0;
};

// Each pointer in pkts stands for one reference taken in Parse. The harness gives it up, in its
// destructor or in Feed, so a Cut must not release packets itself, nor may they be used after the
// harness is gone.
struct Cut {
    uint32_t ts = 0;
    std::vector<uint8_t> data;
    std::vector<tarn::BufferWrapper<tarn::RtpPacket>*> pkts;
};

// The buffer and the divider keep pointers to members, and the clock function captures this, so a
// harness has to stay where it was constructed.
class JbHarness {
public:
    explicit JbHarness(tarn::QueltoStreamType type = tarn::kJbStreamVideo, bool big = false, uint16_t initSeq = 100)
        : m_sender(0)
    {
        tarn::TarnRtpParams params;
        params.pt = 96;
        params.enableRef = 1;
        params.initSeq = initSeq;
        params.initHighSeq = 3;
        params.enableBigSeq = big ? 1 : 0;
        params.enableRtm = type == tarn::kJbStreamRtd ? 1 : 0;
        m_sender.SetRtpParams(params);
        QueltoRTPExtHeadParams ext{static_cast<uint8_t>(big ? 1 : 0), 0, 1, 1};
        m_sender.SetRtpExtHeadParams(ext);
        m_sender.SetLocalSsrc(0x11223344u);
        m_sender.SetCodecType(3);
        // The reader gets the writer's own parameters, so both agree on the payload type, the
        // starting sequence numbers and the optional fields.
        m_receiver.SetRtpParams(params);
        tarn::TarnPacketId id;
        id.connectionId = 1;
        id.streamId = 2;
        m_divide = tarn::FrameDivide::Create(false, 3, id);
        m_divide->RegisterDeliverCallback(&m_col);
        build = tarn::FrameBuild::Create(false, 3);
        jb.reset(new tarn::JitterBuffer(id, type));
        jb->SetNowFunction([this]() { return clock.us; });
        jb->EnableBigSeqNum(big);
        rec.jb = jb.get();
        rec.clock = &clock;
        jb->RegisterJbEventCallback(&rec);
        jb->RegisterFrameBuild(build);
        jb->RegisterDataOutputCallback(&rec);
    }
    // The buffer goes first, while the harness's references still keep the packets alive; then
    // those are dropped. The pool, declared before the other members, is destroyed last.
    ~JbHarness()
    {
        jb.reset();
        for (auto* w : m_held) {
            w->DecReference();
        }
    }

    // Parameters not named here are zero. With the default minDepth of 0 a complete frame can
    // leave in the same step, without advancing the clock.
    int32_t SetPolicy(uint32_t policy, uint32_t minDepth = 0, uint32_t maxDepth = 2000)
    {
        QueltoJitterBufferParams p;
        std::memset(&p, 0, sizeof(p));
        p.policy = policy;
        p.minDepth = minDepth;
        p.maxDepth = maxDepth;
        p.outputFrameInterval = 20;
        return jb->SetParams(p);
    }

    // Frames take the writer's sequence numbers in the order of these calls, so make them in
    // sending order and reorder or lose packets when feeding. At the default divLen a 3000-byte
    // frame gives three packets.
    Cut MakeFrame(const FrameSpec& s, uint32_t divLen = 1000)
    {
        Cut cut;
        cut.ts = s.ts;
        cut.data = FramePattern(s.size, s.frameId, s.key);
        tarn::TarnFrameInfo f;
        f.data = cut.data.data();
        f.length = static_cast<uint32_t>(cut.data.size());
        f.capacity = f.length;
        f.mediaKind = s.kind;
        f.timestamp = s.ts;
        f.payloadType = 96;
        f.video.frameType = s.key ? 1 : 3;
        f.video.frameId = s.frameId;
        f.video.tempId = s.tempId;
        f.video.ltrFlag = s.ltr;
        if (!s.key) {
            f.video.refList.Push(s.ref);
            f.video.refCount = 1;
            f.video.refFrameId = s.ref;
        }
        f.rtd.rtmFlag = s.rtmDrop;
        f.rtd.rtmValue1 = s.rtmSeq;
        f.rtd.rtmValue2 = s.rtmDep;
        // Without this the previous frame's pieces would be built and sent again with this one.
        m_col.raws.clear();
        tarn::NalInfo nal;
        m_divide->GetNalInfo(f, nal);
        m_divide->Divide(f, nal, divLen);
        for (auto& raw : m_col.raws) {
            if (s.kind == tarn::kMediaKindRtd) {
                raw.rtmHasValue2 = s.rtmHasDep ? 1 : 0;
            }
            tarn::RtpPacket built;
            tarn::ExtE2EInfo e2e;
            m_sender.BuildPacket(raw, built, e2e);
            cut.pkts.push_back(Parse(built));
            // Set after Parse, which starts from a blank packet and would wipe an earlier value.
            cut.pkts.back()->element->mediaKind = s.kind;
        }
        return cut;
    }

    // An FEC packet carrying the given timestamp, with the writer's next number.
    tarn::BufferWrapper<tarn::RtpPacket>* MakeFec(uint32_t ts)
    {
        tarn::RtpPacket fec;
        fec.length = 200;
        fec.timestamp = ts;
        m_sender.BuildFecPacket(fec, false);
        return Parse(fec);
    }

    // Stamps the arrival time from the injected clock, so advance the clock before feeding. The
    // status stays kStreamFrameNone unless the buffer sets another.
    tarn::QueltoStreamFrameStatus Feed(tarn::BufferWrapper<tarn::RtpPacket>* w)
    {
        w->element->time = clock.Ms();
        w->element->recvTimeUs = clock.us;
        tarn::QueltoStreamFrameStatus st = tarn::kStreamFrameNone;
        jb->InputPacket(*w, st);
        // From here only references the buffer took itself keep the packet alive: the caller must
        // not touch it or feed it again.
        if (dropAfterFeed) {
            w->DecReference();
        }
        return st;
    }
    void FeedAll(const Cut& c)
    {
        for (auto* w : c.pkts) {
            Feed(w);
        }
    }
    // Feeding alone does not run the buffer's timed events; tests call this after feeding or
    // advancing the clock.
    void Step() { jb->ProcessEvent(clock.Ms()); }

    // Frames delivered so far whose bytes equal the cut frame.
    bool Delivered(const Cut& c) const
    {
        for (const auto& o : rec.frames) {
            if (o.ts == c.ts) {
                // The first frame with this timestamp decides; a later duplicate is not compared.
                return o.bytes == c.data;
            }
        }
        return false;
    }
    // Timestamps in delivery order, duplicates included, so tests can check both.
    std::vector<uint32_t> DeliveredTs() const
    {
        std::vector<uint32_t> v;
        for (const auto& o : rec.frames) {
            v.push_back(o.ts);
        }
        return v;
    }

    // Declared first so that it outlives the buffer and every packet pointer held below.
    tarn::BufferPool<tarn::RtpPacket> pool;
    JbClock clock;
    // Long runs: the harness gives up its reference once a packet is fed.
    bool dropAfterFeed = false;
    std::shared_ptr<tarn::FrameBuild> build;
    RecStream rec;
    std::unique_ptr<tarn::JitterBuffer> jb;
    tarn::RtpSender& Sender() { return m_sender; }

private:
    // Reads a written packet back as the receive side would, into a pooled element that is blanked
    // first because the pool may hand out a used one.
    tarn::BufferWrapper<tarn::RtpPacket>* Parse(const tarn::RtpPacket& built)
    {
        tarn::BufferWrapper<tarn::RtpPacket>* w = pool.AcquireBuffer(0);
        w->IncReference();
        // Choose dropAfterFeed before making the first frame. A packet made while it is false and
        // fed while it is true would lose its reference twice, in Feed and in the destructor.
        if (!dropAfterFeed) {
            m_held.push_back(w);
        }
        *w->element = tarn::RtpPacket();
        m_receiver.InputPacket(built.data, built.length, *w->element);
        tarn::RtpPacket& p = *w->element;
        // Marks packets that open a unit, as told by the first two payload bytes. FEC packets are
        // left out, since their payload is not a media unit.
        if (p.payload != nullptr && p.payloadLen != 0 && p.fecFlag == 0) {
            // A one-byte payload gets a zero second byte, so the parser can be given two bytes
            // without reading past the end.
            uint8_t head[2] = {p.payload[0], p.payloadLen > 1 ? p.payload[1] : uint8_t(0)};
            tarn::PacketParseInfo info;
            if (build->ParsePacket(head, 2, info) == 0 && info.firstUnit) {
                p.firstMb = 1;
            }
        }
        return w;
    }

    tarn::RtpSender m_sender;
    tarn::RtpReceiver m_receiver;
    std::unique_ptr<tarn::FrameDivide> m_divide;
    DivCollector m_col;
    // Packets whose reference the destructor drops; nothing is added while dropAfterFeed is set.
    std::vector<tarn::BufferWrapper<tarn::RtpPacket>*> m_held;
};

}  // namespace tarntest

#endif
