/*
 * Follows a media frame through its whole path: FrameDivide cuts it into fragments, RtpSender and
 * RtpReceiver write and read the packets, FrameBuild joins the payloads, and FrameRefBase decides
 * whether a frame's references have arrived. Fragments are caught by a Collector, and packets for
 * the builder sit in a PacketSet that holds the buffer references. The reference tests ask about
 * frames one after another, and each answer rests on which frames were accepted before, so the
 * order of the steps is part of the test. The last test joins the stages and expects the same
 * bytes back.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <vector>

#include "frame/frame_build.h"
#include "frame/frame_divide.h"
#include "packetbuffer/buffer_pool.h"
#include "rtp_fixture.h"
#include "tarn_test_util.h"

using namespace tarn;

namespace {

// Joins the pieces of each fragment into one byte vector as it is delivered, and keeps the
// RawPacket too. Some tests pass that RawPacket on to BuildPacket while the vector with the frame
// data is still in scope.
struct Collector : public PacketDeliverCallback {
    struct Frag {
        std::vector<uint8_t> bytes;
        RawPacket raw;
    };
    std::vector<Frag> frags;
    int32_t DeliverRawPacket(RawPacket& raw) override
    {
        Frag f;
        f.raw = raw;
        for (uint32_t i = 0; i < raw.pieceCount; ++i) {
            f.bytes.insert(f.bytes.end(), raw.pieces[i].data, raw.pieces[i].data + raw.pieces[i].len);
        }
        frags.push_back(f);
        return 0;
    }
};

TarnFrameInfo VideoFrame(std::vector<uint8_t>& data, int32_t frameType)
{
    TarnFrameInfo f;
    // Points into the caller's vector without copying, so the vector must outlive the frame and
    // must not be resized meanwhile.
    f.data = data.data();
    f.length = static_cast<uint32_t>(data.size());
    f.capacity = f.length;
    f.mediaKind = kMediaKindVideo;
    f.timestamp = 180000;
    f.payloadType = 96;
    f.video.frameType = frameType;
    f.video.frameId = 42;
    f.video.refFrameId = 41;
    f.video.tempId = 1;
    f.video.refList.Push(41);
    f.video.refCount = 1;
    return f;
}

std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // The step of 7 makes the bytes repeat after 256, and 1200 is not a multiple of that, so
        // chunks that are swapped or shifted give different data.
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return v;
}

}  // namespace

// A divider or builder exists if end-to-end encryption is on or the codec type is 3. Otherwise
// Create logs the reason and returns null.
TEST(TARN_SUITE(TarnFrameDivide), CreateNeedsE2EEOrCodecThree)
{
    tarntest::LogCapture cap;
    TarnPacketId id;
    EXPECT_EQ(FrameDivide::Create(false, 1, id), nullptr);
    EXPECT_EQ(cap.Count("frameDivide failed, enableE2EE:0, codecType:1"), 1u);
    EXPECT_NE(FrameDivide::Create(true, 1, id), nullptr);
    EXPECT_NE(FrameDivide::Create(false, 3, id), nullptr);
    EXPECT_EQ(FrameBuild::Create(false, 2), nullptr);
    EXPECT_EQ(cap.Count("frame build create failed: enableE2EE:0, codec:2"), 1u);
    EXPECT_NE(FrameBuild::Create(false, 3), nullptr);
}

TEST(TARN_SUITE(TarnFrameDivide), CutsIntoChunksWithFirstAndMarker)
{
    struct Case {
        size_t len;
        uint32_t divLen;
        std::vector<uint32_t> sizes;
    } cases[] = {
        {3000, 1200, {1200, 1200, 600}},
        {1200, 1200, {1200}},
        {1201, 1200, {1200, 1}},
        {10, 1200, {10}},
    };
    for (const auto& c : cases) {
        auto div = FrameDivide::Create(true, 1, TarnPacketId());
        Collector col;
        div->RegisterDeliverCallback(&col);
        std::vector<uint8_t> data = Pattern(c.len);
        TarnFrameInfo f = VideoFrame(data, 2);
        NalInfo nal;
        ASSERT_EQ(div->GetNalInfo(f, nal), 0);
        // Frame type 2 maps to type code 17 and stream type 7; the next test has frame type 1
        // mapping to 16 and 6.
        EXPECT_EQ(nal.typeCode, 17u);
        EXPECT_EQ(nal.streamNalType, 7u);
        ASSERT_EQ(div->Divide(f, nal, c.divLen), 0);
        ASSERT_EQ(col.frags.size(), c.sizes.size()) << c.len;
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < col.frags.size(); ++i) {
            const auto& fr = col.frags[i];
            EXPECT_EQ(fr.bytes.size(), c.sizes[i]);
            // A frame that fits in one chunk carries both marks, first and marker, on the same
            // fragment.
            EXPECT_EQ(fr.raw.first, i == 0 ? 1 : 0);
            EXPECT_EQ(fr.raw.marker, i + 1 == col.frags.size() ? 1 : 0);
            EXPECT_EQ(fr.raw.frameTypeCode, 1);
            EXPECT_EQ(fr.raw.frameId, 42u);
            EXPECT_EQ(fr.raw.refCount, 1);
            EXPECT_EQ(fr.raw.streamNalType, 7u);
            EXPECT_EQ(fr.raw.payloadType, 96);
            joined.insert(joined.end(), fr.bytes.begin(), fr.bytes.end());
        }
        EXPECT_EQ(joined, data);
    }
}

TEST(TARN_SUITE(TarnFrameDivide), ZeroDivLenFailsAndKindsMapToFragments)
{
    tarntest::LogCapture cap;
    TarnPacketId id;
    id.connectionId = 4;
    id.streamId = 2;
    auto div = FrameDivide::Create(true, 1, id);
    Collector col;
    div->RegisterDeliverCallback(&col);
    std::vector<uint8_t> data = Pattern(100);
    TarnFrameInfo f = VideoFrame(data, 1);
    NalInfo nal;
    div->GetNalInfo(f, nal);
    EXPECT_EQ(nal.typeCode, 16u);
    EXPECT_EQ(nal.streamNalType, 6u);
    // A length of 0 could never use up the frame, so it is refused before any fragment is
    // delivered.
    EXPECT_EQ(div->Divide(f, nal, 0), -1);
    EXPECT_TRUE(col.frags.empty());
    EXPECT_EQ(cap.Count("divLen is 0, notify idr, stream 2, connection 4"), 1u);

    // Real-time data whose first value is one above its second: no second value.
    TarnFrameInfo rtd;
    rtd.data = data.data();
    rtd.length = 10;
    rtd.mediaKind = kMediaKindRtd;
    rtd.rtd.rtmFlag = 5;
    // In 16 bits 65535 + 1 is 0, so the pair counts as neighbouring values.
    rtd.rtd.rtmValue1 = 0;
    rtd.rtd.rtmValue2 = 65535;
    div->GetNalInfo(rtd, nal);
    EXPECT_EQ(nal.streamNalType, 10u);
    div->Divide(rtd, nal, 1200);
    ASSERT_EQ(col.frags.size(), 1u);
    EXPECT_EQ(col.frags[0].raw.rtmHasValue2, 0);
    // The flag arrives as 5 and leaves as 1: any such value is brought down to a single bit.
    EXPECT_EQ(col.frags[0].raw.rtmFlag, 1);
    RtpSender sender(0);
    TarnRtpParams params;
    // The other extensions are switched off, so the length below measures the RTM element alone.
    params.enableBwe = 0;
    params.enableRtm = 1;
    sender.SetRtpParams(params);
    QueltoRTPExtHeadParams off{0, 0, 0, 0};
    sender.SetRtpExtHeadParams(off);
    RtpPacket pkt;
    ExtE2EInfo e2e;
    sender.BuildPacket(col.frags[0].raw, pkt, e2e);
    // The extension header itself takes the other 4 bytes.
    EXPECT_EQ(pkt.extLen, 8u);  // the RTM element is 4 bytes

    // 0 is not 7 + 1, so the second value has to be carried now.
    rtd.rtd.rtmValue2 = 7;
    // Emptied before each further call, so that frags[0] is the fragment just made.
    col.frags.clear();
    div->Divide(rtd, nal, 1200);
    EXPECT_EQ(col.frags[0].raw.rtmHasValue2, 1);

    TarnFrameInfo audio;
    audio.data = data.data();
    audio.length = 20;
    audio.mediaKind = kMediaKindAudio;
    audio.audio.voiceActivity = 1;
    audio.audio.audioLevel = 30;
    col.frags.clear();
    div->GetNalInfo(audio, nal);
    div->Divide(audio, nal, 1200);
    EXPECT_EQ(col.frags[0].raw.mediaKind, 2u);
    EXPECT_EQ(col.frags[0].raw.vad, 1);
    EXPECT_EQ(col.frags[0].raw.audioLevel, 30);

    // The send stream sizes fragments for at most five references.
    EXPECT_EQ(FrameDivide::RefExtraLen(1), 0u);
    EXPECT_EQ(FrameDivide::RefExtraLen(2), 4u);
    EXPECT_EQ(FrameDivide::RefExtraLen(3), 4u);
    EXPECT_EQ(FrameDivide::RefExtraLen(4), 8u);
    EXPECT_EQ(FrameDivide::RefExtraLen(5), 8u);
    EXPECT_EQ(FrameDivide::RefExtraLen(9), 8u);
    for (uint32_t n = 0; n <= 16; ++n) {
        // The divider's reserve and the writer's element must grow alike. With two references, for
        // example, both sides come to 8 + 4 = 12 bytes; if they drifted apart, fragments sized by
        // one would not fit the header written by the other.
        EXPECT_EQ(RtpSender::VideoInfoLen(n), 8u + FrameDivide::RefExtraLen(n)) << n;
    }
}

namespace {

// Holds one reference on each packet's buffer and gives them back in the destructor. The body of a
// destructor runs before the members are destroyed, so the pool is still there when the references
// are dropped.
struct PacketSet {
    BufferPool<RtpPacket> pool;
    std::vector<BufferWrapper<RtpPacket>*> packets;
    ~PacketSet()
    {
        for (auto* w : packets) {
            w->DecReference();
        }
    }
    RtpPacket& Add(const std::vector<uint8_t>& payload, uint32_t nal = 7, uint8_t fec = 0)
    {
        BufferWrapper<RtpPacket>* w = pool.AcquireBuffer(0);
        w->IncReference();
        RtpPacket& p = *w->element;
        // An empty vector may have a null data pointer, which must not be passed to memcpy even
        // for 0 bytes.
        if (!payload.empty()) {
            std::memcpy(p.data + 40, payload.data(), payload.size());
        }
        // The payload starts 40 bytes in, which leaves room in front as a header would.
        p.payload = p.data + 40;
        p.payloadLen = static_cast<uint32_t>(payload.size());
        p.streamNalType = nal;
        p.fecFlag = fec;
        packets.push_back(w);
        return p;
    }
};

}  // namespace

TEST(TARN_SUITE(TarnFrameBuild), ConcatenatesPayloads)
{
    auto builder = FrameBuild::Create(true, 1);
    PacketSet set;
    std::vector<uint8_t> a = Pattern(1200), b(1200, 0x11), c(600, 0x22), f(300, 0x33);
    set.Add(a);
    set.Add(f, 7, 1);  // an FEC packet among them is skipped
    set.Add(b);
    set.Add(c);
    // 1200 + 1200 + 600 = 3000 payload bytes and 12 in reserve. The 300 bytes of the FEC packet
    // are not counted.
    EXPECT_EQ(builder->CalcFrameLen(set.packets, true), 3012u);
    TarnFrameInfo frame;
    // The frame comes without a buffer, so the builder allocates one of the calculated size, and
    // the caller must free it with delete[].
    ASSERT_EQ(builder->BuildFrame(set.packets, frame, true), 0);
    EXPECT_EQ(frame.capacity, 3012u);
    EXPECT_EQ(frame.length, 3000u);
    std::vector<uint8_t> expect = a;
    expect.insert(expect.end(), b.begin(), b.end());
    expect.insert(expect.end(), c.begin(), c.end());
    EXPECT_EQ(std::vector<uint8_t>(frame.data, frame.data + frame.length), expect);
    delete[] frame.data;
    EXPECT_FALSE(builder->IsFirstFrame());

    tarntest::LogCapture cap;
    std::vector<uint8_t> small(3011);
    TarnFrameInfo given;
    given.data = small.data();
    // One byte less than the calculated 3012. It is refused although the 3000 bytes of payload
    // would fit, as the reserve counts too.
    given.capacity = 3011;
    EXPECT_EQ(builder->BuildFrame(set.packets, given, true), -2);
    EXPECT_EQ(cap.Count("No enough buffer."), 1u);

    // Without the whole frame, building stops after the first inter packet.
    std::list<BufferWrapper<RtpPacket>*> asList(set.packets.begin(), set.packets.end());
    std::vector<uint8_t> roomy(4000);
    TarnFrameInfo part;
    part.data = roomy.data();
    part.capacity = 4000;
    ASSERT_EQ(builder->BuildFrame(asList, part, false), 0);
    EXPECT_EQ(part.length, 1200u);

    builder->Reset();
    EXPECT_TRUE(builder->IsFirstFrame());
}

TEST(TARN_SUITE(TarnFrameBuild), NothingToBuild)
{
    tarntest::LogCapture cap;
    auto builder = FrameBuild::Create(true, 1);
    PacketSet set;
    std::vector<uint8_t> p(100, 1);
    // Types 9 and 4 add nothing to a frame, so the size comes to 0 and no buffer is allocated.
    set.Add(p, 9);
    set.Add(p, 4);
    TarnFrameInfo frame;
    EXPECT_EQ(builder->BuildFrame(set.packets, frame, true), -1);
    EXPECT_EQ(cap.Count("Error size 0"), 1u);
    EXPECT_EQ(frame.data, nullptr);

    std::vector<uint8_t> empty;
    // These packets have a type that is built, but no bytes. The size check lets them pass and the
    // failure comes later, as -3.
    set.Add(empty);
    set.Add(empty);
    EXPECT_EQ(builder->BuildFrame(set.packets, frame, true), -3);
    EXPECT_EQ(cap.Count("No build"), 1u);
    // A buffer may have been allocated before the failure; delete[] on a null pointer does
    // nothing.
    delete[] frame.data;
}

TEST(TARN_SUITE(TarnFrameBuild), ClassifiesPacketsAndUnits)
{
    auto builder = FrameBuild::Create(true, 1);
    RtpPacket p;
    // The checks have an order: FEC wins over all else, then the key frame flag, then the temporal
    // layer, where layer 2 gives 2 and layer 1 gives 3.
    p.fecFlag = 1;
    EXPECT_EQ(builder->GetFrameType(p), 0u);
    EXPECT_TRUE(NeedFilterPacket(p));
    p.fecFlag = 0;
    p.keyFrame = 1;
    EXPECT_EQ(builder->GetFrameType(p), 1u);
    p.keyFrame = 0;
    p.tempId = 2;
    EXPECT_EQ(builder->GetFrameType(p), 2u);
    p.tempId = 1;
    EXPECT_EQ(builder->GetFrameType(p), 3u);
    EXPECT_FALSE(NeedFilterPacket(p));

    struct Case {
        uint8_t byte;
        int32_t ret;
        uint32_t nal;
        uint8_t key, first, rewritten;
    } cases[] = {
        {0x90, 0, 6, 1, 1, 0x90}, {0x11, 0, 7, 0, 0, 0x11}, {0x13, 0, 10, 0, 0, 0x13},
        {0x06, 0, 9, 0, 0, 0x06}, {0xD2, 0, 9, 0, 1, 0xC6}, {0x05, -1, 0, 0, 0, 0x05},
    };
    for (const auto& c : cases) {
        uint8_t data[2] = {c.byte, 0};
        PacketParseInfo info;
        EXPECT_EQ(builder->ParsePacket(data, 2, info), c.ret) << int(c.byte);
        if (c.ret == 0) {
            EXPECT_EQ(info.streamNalType, c.nal);
            EXPECT_EQ(info.keyFrame, c.key);
            EXPECT_EQ(info.firstUnit, c.first);
            EXPECT_EQ(info.firstUnit2, c.first);
        }
        EXPECT_EQ(data[0], c.rewritten);
    }
    PacketParseInfo info;
    EXPECT_EQ(builder->ParsePacket(nullptr, 0, info), -1);
}

TEST(TARN_SUITE(TarnFrameRef), ChainsFromKeyFrames)
{
    tarntest::LogCapture cap;
    FrameRefBase ref;
    // Asks about one frame with a single reference. On success `out` receives the timestamp of
    // that reference, or the frame's own for a key frame.
    auto ask = [&](uint32_t ts, uint32_t refId, uint32_t frameId, bool key, bool complete, uint32_t& out) {
        RefFrameInfo info;
        info.timestamp = ts;
        info.refFrameId = refId;
        info.frameId = frameId;
        info.keyFrame = key ? 1 : 0;
        info.frameComplete = complete ? 1 : 0;
        return ref.RefedFrameComplete(info, out);
    };
    uint32_t out = 0;
    EXPECT_TRUE(ask(1000, 1, 1, true, true, out));
    EXPECT_EQ(out, 1000u);
    EXPECT_TRUE(ask(2000, 1, 2, false, true, out));
    EXPECT_EQ(out, 1000u);
    EXPECT_TRUE(ask(3000, 2, 3, false, true, out));
    EXPECT_EQ(out, 2000u);

    EXPECT_FALSE(ask(4000, 9, 4, false, true, out));
    // The same refusal is asked for twice but logged once, as the count below shows.
    EXPECT_FALSE(ask(4000, 9, 4, false, true, out));
    EXPECT_EQ(cap.Count("The ref(9) of frame(4000)  frameId 4 is not complete."), 1u);

    // An incomplete frame is not recorded, so its dependants are refused.
    EXPECT_FALSE(ask(5000, 3, 5, false, false, out));
    EXPECT_FALSE(ask(6000, 5, 6, false, true, out));

    // A new key frame forgets the earlier chain.
    EXPECT_TRUE(ask(7000, 7, 7, true, true, out));
    // Frame 3 was accepted earlier, but it lies before key frame 7 and no longer counts.
    EXPECT_FALSE(ask(8000, 3, 8, false, true, out));
    EXPECT_TRUE(ask(9000, 7, 9, false, true, out));

    ref.Reset();
    // Frame 9 was held until the reset, so this refusal shows that the table was emptied.
    EXPECT_FALSE(ask(10000, 9, 10, false, true, out));
    EXPECT_TRUE(ask(11000, 11, 11, true, true, out));
}

// A B picture names both of its lists: each reference must have arrived. A
// list whose last entry repeats its first (more references than the wire
// holds) needs every frame since the key frame.
TEST(TARN_SUITE(TarnFrameRef), EveryNamedReferenceMustHaveArrived)
{
    struct Step {
        uint32_t frameId;
        std::vector<uint32_t> refs;  // empty: key frame
        bool delivered;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"both lists held", {{1, {}, true}, {2, {1}, true}, {3, {1, 2}, true}, {4, {3, 2}, true}}},
        {"second list lost", {{1, {}, true}, {3, {1, 2}, false}, {4, {1}, true}, {5, {4, 3}, false}}},
        {"later entry lost", {{1, {}, true}, {2, {1}, true}, {4, {2, 1, 3}, false}}},
        {"overflow, chain whole", {{1, {}, true}, {2, {1}, true}, {3, {2}, true}, {4, {3, 2, 1, 3}, true}}},
        {"overflow, gap since key", {{1, {}, true}, {3, {1}, true}, {4, {3, 1, 3}, false}, {5, {3, 1}, true}}},
        {"overflow across 16-bit wrap", {{65534, {}, true}, {65535, {65534}, true}, {0, {65535}, true},
                                         {1, {0, 65535, 0}, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameRefBase ref;
        for (const Step& st : c.steps) {
            RefFrameInfo info;
            info.timestamp = 1000 + st.frameId;
            info.frameId = st.frameId;
            // A step without references is a key frame and names itself, as in the tests above.
            info.keyFrame = st.refs.empty() ? 1 : 0;
            info.refFrameId = st.refs.empty() ? st.frameId : st.refs[0];
            info.refCount = static_cast<uint8_t>(st.refs.size());
            for (size_t i = 0; i < st.refs.size(); ++i) {
                info.refs[i] = st.refs[i];
            }
            info.frameComplete = 1;
            uint32_t out = 0;
            EXPECT_EQ(ref.RefedFrameComplete(info, out), st.delivered) << "frame " << st.frameId;
        }
    }
}

namespace {
// The clock for the tests below. It is shared between them, so each sets its own start value.
uint64_t g_fakeNow = 1;
uint64_t FakeNow()
{
    return g_fakeNow;
}
}  // namespace

TEST(TARN_SUITE(TarnFrameRef), TrimsToThousandOncePerSecond)
{
    tarntest::LogCapture cap(kTraceInfo);
    FrameRefBase ref;
    ref.SetNowFunction(&FakeNow);
    g_fakeNow = 5000;
    uint32_t out = 0;
    RefFrameInfo info;
    info.frameComplete = 1;
    info.keyFrame = 1;
    info.frameId = 0;
    ASSERT_TRUE(ref.RefedFrameComplete(info, out));
    info.keyFrame = 0;
    // The clock stands still during the loop, so no trimming falls due and the table grows to 1500
    // entries.
    for (uint32_t id = 1; id < 1500; ++id) {
        info.frameId = id;
        info.refFrameId = id - 1;
        ASSERT_TRUE(ref.RefedFrameComplete(info, out)) << id;
    }
    EXPECT_EQ(ref.RefTableSize(), 1500u);
    // A full second has passed, so the next call trims. Frame 1499 is still held afterwards, while
    // frame 10 is gone.
    g_fakeNow += 1000;
    info.frameId = 1500;
    info.refFrameId = 1499;
    EXPECT_TRUE(ref.RefedFrameComplete(info, out));
    EXPECT_EQ(ref.RefTableSize(), 1001u);  // 1000 kept, then frame 1500 recorded
    info.frameId = 1501;
    info.refFrameId = 10;  // among the dropped
    EXPECT_FALSE(ref.RefedFrameComplete(info, out));
}

// "Every frame since the key frame" is running state: one key frame and
// 70,000 frames after it (past 1000 and past the 16-bit wire ids), each tied to
// the whole chain, are all delivered while the tables stay bounded; a frame that
// arrives late still closes its gap; one that never comes refuses every later
// tied frame until the next key frame.
TEST(TARN_SUITE(TarnFrameRef), WholeSinceKeyFrameIsRunningState)
{
    tarntest::LogCapture cap(kTraceInfo);
    FrameRefBase ref;
    ref.SetNowFunction(&FakeNow);
    g_fakeNow = 1000;
    uint32_t out = 0;
    // A frame naming `refs` (ids before 16-bit masking); more than one with the
    // last repeating the first ties it to the whole chain since the key frame.
    auto ask = [&](uint32_t id, std::vector<uint32_t> refs) {
        RefFrameInfo info;
        info.frameComplete = 1;
        info.keyFrame = refs.empty() ? 1 : 0;
        info.frameId = id & 0xFFFFu;
        info.timestamp = id * 3000;
        info.refFrameId = refs.empty() ? info.frameId : (refs[0] & 0xFFFFu);
        info.refCount = static_cast<uint8_t>(refs.size());
        for (size_t k = 0; k < refs.size(); ++k) {
            info.refs[k] = refs[k] & 0xFFFFu;
        }
        // At 33 ms a frame, 31 frames span 1023 ms, so up to 31 entries can gather between two
        // trims. This is the 31 in the limit below.
        g_fakeNow += 33;
        return ref.RefedFrameComplete(info, out);
    };
    // Names the three frames before it and repeats the first of them at the end, so at least three
    // frames must follow the key frame before this can be used.
    auto tied = [&](uint32_t id) { return ask(id, {id - 1, id - 2, id - 3, id - 1}); };
    const uint32_t first = 60000;  // the wire ids wrap 5,536 frames in
    ASSERT_TRUE(ask(first, {}));
    ASSERT_TRUE(ask(first + 1, {first}));
    ASSERT_TRUE(ask(first + 2, {first + 1}));
    size_t most = 0;
    for (uint32_t id = first + 3; id < first + 70000; ++id) {
        ASSERT_TRUE(tied(id)) << id;
        most = std::max(most, ref.RefTableSize());
    }
    EXPECT_LE(most, 1000u + 31u);  // trimmed once a second at 30 frames a second

    // Late: the frame after a gap waits until the gap is filled.
    const uint32_t id = first + 70000;
    // Frame `id` is skipped here. This frame names one that is held and is not tied to the chain,
    // so it passes in spite of the gap.
    EXPECT_TRUE(ask(id + 1, {id - 1}));
    EXPECT_FALSE(ask(id + 2, {id + 1, id - 1, id + 1}));  // frame id is not here yet
    EXPECT_TRUE(ask(id, {id - 1}));
    // The same frame is asked for again: the refusal above left nothing behind that would block
    // it.
    EXPECT_TRUE(ask(id + 2, {id + 1, id - 1, id + 1}));

    // Lost for good: no later tied frame passes, however many arrive.
    EXPECT_TRUE(ask(id + 4, {id + 2}));
    for (uint32_t k = id + 5; k < id + 2000; ++k) {
        EXPECT_FALSE(tied(k)) << k;
    }
    // Nearly 2000 refusals in a row must not make the table of missing frames grow without limit.
    EXPECT_LE(ref.MissingTableSize(), 1001u);
    // The new key frame ends the effect of the lost frame. The two plain frames after it give
    // tied() its three predecessors.
    EXPECT_TRUE(ask(id + 2000, {}));
    EXPECT_TRUE(ask(id + 2001, {id + 2000}));
    EXPECT_TRUE(ask(id + 2002, {id + 2001}));
    EXPECT_TRUE(tied(id + 2003));
    // An intra picture that is not a key frame names only itself and stands
    // alone; named twice, the frame itself is a reference never held.
    EXPECT_TRUE(ask(id + 2004, {id + 2004}));
    EXPECT_TRUE(tied(id + 2005));
    EXPECT_FALSE(ask(id + 2006, {id + 2006, id + 2006}));

    // A gap filled late, after more frames than the ring holds came past it
    // (across the 16-bit wrap): the chain is whole again once it is filled.
    const uint32_t key = 65400;
    ASSERT_TRUE(ask(key, {}));
    // Frame key + 1 is left out while 398 later ones pass, each naming the key frame alone. The
    // numbers wrap after 136 frames.
    for (uint32_t k = key + 2; k < key + 400; ++k) {
        ASSERT_TRUE(ask(k, {key})) << k;
    }
    EXPECT_TRUE(ask(key + 1, {key}));
    // Tied to the whole chain, so this passes only because key + 1 was filled in just before.
    EXPECT_TRUE(tied(key + 400));
}

TEST(TARN_SUITE(TarnFrameBuild), ReferenceChecksThroughTheBuilder)
{
    auto builder = FrameBuild::Create(true, 1);
    uint32_t out = 0;
    // The braces hold the frame's timestamp and the number of its reference. The result 0 means
    // the references are there and 7 means refused.
    EXPECT_EQ(builder->CheckFrameRefed({1000, 1}, true, out, 0, 1), 0);
    EXPECT_EQ(out, 1000u);
    EXPECT_EQ(builder->CheckFrameRefed({2000, 1}, false, out, 0, 2), 0);
    EXPECT_EQ(builder->CheckFrameRefed({3000, 8}, false, out, 0, 3), 7);
    // Reference 2 is held, so the refusal comes from the fourth argument, which marks the frame as
    // incomplete.
    EXPECT_EQ(builder->CheckFrameRefed({3000, 2}, false, out, 1, 3), 7);  // not complete

    PacketSet set;
    // Each reason has its own result: 1 for no packets at all, 5 when there is nothing but FEC,
    // and 7 for a missing reference. A 4 passed in comes straight back.
    EXPECT_EQ(builder->IsInterFrameComplete(set.packets, 0), 1);
    std::vector<uint8_t> p(10, 1);
    RtpPacket& fec = set.Add(p, 7, 1);
    (void)fec;
    EXPECT_EQ(builder->IsInterFrameComplete(set.packets, 4), 4);
    EXPECT_EQ(builder->IsInterFrameComplete(set.packets, 0), 5);
    // The reference points to the pooled packet and not into the vector, so changes made through
    // it after Add() are seen by the checks below.
    RtpPacket& inter = set.Add(p, 7);
    inter.timestamp = 4000;
    // Frame 2 was accepted through CheckFrameRefed above: both calls work on the same chain in the
    // builder.
    inter.refFrameId = 2;
    inter.frameId = 4;
    EXPECT_EQ(builder->IsInterFrameComplete(set.packets, 0), 0);
    // Given a number of its own, so that the refusal comes from the unknown reference 77 and not
    // from frame 4 having been seen.
    inter.frameId = 5;
    inter.refFrameId = 77;
    EXPECT_EQ(builder->IsInterFrameComplete(set.packets, 0), 7);
}

TEST(TARN_SUITE(TarnFrame), DivideSendParseRebuild)
{
    // A frame through divider, writer, reader and builder comes back whole.
    auto div = FrameDivide::Create(true, 3, TarnPacketId());
    Collector col;
    div->RegisterDeliverCallback(&col);
    std::vector<uint8_t> data = Pattern(50000);
    TarnFrameInfo f = VideoFrame(data, 1);
    NalInfo nal;
    div->GetNalInfo(f, nal);
    ASSERT_EQ(div->Divide(f, nal, 1200), 0);
    // 50000 bytes make 41 chunks of 1200, which is 49200, and a last one of 800.
    ASSERT_EQ(col.frags.size(), 42u);

    RtpSender sender(0);
    tarntest::SetupVideoSender(sender);
    RtpReceiver receiver;
    PacketSet set;
    for (auto& fr : col.frags) {
        RtpPacket built;
        ExtE2EInfo e2e;
        ASSERT_EQ(sender.BuildPacket(fr.raw, built, e2e), 0);
        BufferWrapper<RtpPacket>* w = set.pool.AcquireBuffer(0);
        // The set takes its own reference before the packet is filled; its destructor drops it
        // again.
        w->IncReference();
        // Parsed into the pooled packet, because `built` ends with each turn of the loop while the
        // builder needs all the packets together.
        ASSERT_EQ(receiver.InputPacket(built.data, built.length, *w->element), 0);
        set.packets.push_back(w);
    }
    // First mark, marker and type now come from the parsed bytes, so they show that the header
    // carried them across.
    EXPECT_EQ(set.packets.front()->element->firstOfFrame, 1);
    EXPECT_EQ(set.packets.back()->element->marker, 1);
    EXPECT_EQ(set.packets.front()->element->streamNalType, 6u);
    auto builder = FrameBuild::Create(true, 3);
    TarnFrameInfo out;
    ASSERT_EQ(builder->BuildFrame(set.packets, out, true), 0);
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.length), data);
    delete[] out.data;
}
