// The frame records of the function interface as each build reads them: the
// metadata field (a value for the metadata element, or in the carrier build
// the count of trailing frame bytes that are metadata) and references by the
// caller's frame ids (POCs in the carrier build), sent and received.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "conn_fixture.h"

using conntest::Sink;

// Named, not anonymous: a unity batch shares one anonymous namespace among its files.
namespace data_info_test {

#if defined(TARN_BUILD_CARRIER)
constexpr bool kTrailingMetadata = true;
#else
constexpr bool kTrailingMetadata = false;
#endif

struct Got {
    std::vector<uint8_t> data;
    std::vector<uint8_t> padding;
    uint32_t metaData = 0;
    uint32_t frameId = 0;
    uint32_t frameType = 0;
    uint32_t refCount = 0;
    uint32_t ref0 = 0;
};

struct Received {
    std::mutex mu;
    std::map<uint32_t, Got> frames;  // by timestamp
};
Received g_received;

int32_t OnVideo(uint32_t, const uint8_t* data, uint32_t length, const QueltoVideoDataInfo* info)
{
    Got g;
    g.data.assign(data, data + length);
    if (info->paddingData != nullptr) {
        g.padding.assign(info->paddingData, info->paddingData + info->paddingLen);
    }
    g.metaData = info->metaData;
    g.frameId = info->frameId;
    g.frameType = info->frameType;
    g.refCount = info->refCount;
    g.ref0 = info->refs[0].frameId;
    std::lock_guard<std::mutex> l(g_received.mu);
    g_received.frames[info->timestamp] = std::move(g);
    return 0;
}

class DataInfoPair : public conntest::JoinedPair {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> l(g_received.mu);
            g_received.frames.clear();
        }
        conntest::JoinedPair::SetUp();
    }
};

TEST_F(DataInfoPair, TARN_SUITE(VideoMetadataAndReferencesEndToEnd))
{
    QueltoStreamAttrParams sendAttr{0, 10, 0x1000, 0x2000, 1};
    QueltoStreamAttrParams recvAttr{0, 10, 0x2000, 0x1000, 2};
    QueltoStreamHandle* s = QueltoStreamCreate(a, 1, &sendAttr);
    QueltoStreamHandle* r = QueltoStreamCreate(b, 1, &recvAttr);
    ASSERT_TRUE(s != nullptr && r != nullptr);
    QueltoStreamDataOutCallback out{};
    out.onVideoData = &OnVideo;
    ASSERT_EQ(0, QueltoStreamRegDataOutCallback(r, &out));

    // POCs restart at every key frame, as an encoder's do: the second run's
    // references must reach its own key frame, not the first one's.
    struct Frame {
        uint32_t poc;
        uint32_t type;  // 0 key, 1 inter
        uint32_t refPoc;
        uint32_t wantId;   // the engine's own number, as the receiver gets it
        uint32_t wantRef;  // the engine's number of the referenced frame
    } frames[] = {
        {0, 0, 0, 1, 1}, {2, 1, 0, 2, 1}, {4, 1, 2, 3, 2},
        {0, 0, 0, 4, 4}, {2, 1, 0, 5, 4}, {4, 1, 2, 6, 5},
    };
    std::map<uint32_t, std::vector<uint8_t>> sent;
    std::map<uint32_t, uint32_t> sentMeta;
    const std::vector<uint8_t> pad = {0x80, 3, 7, 8, 9};
    uint32_t n = 0;
    for (const Frame& f : frames) {
        std::vector<uint8_t> frame(2500 + 300 * n);
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = static_cast<uint8_t>(i * 7 + n);
        }
        QueltoVideoDataInfo v{};
        v.payloadType = 122;
        v.timestamp = 3000 * (n + 1);
        v.frameId = f.poc;
        v.frameType = f.type;
        v.refCount = 1;
        v.refs[0].frameId = f.refPoc;
        v.paddingData = const_cast<uint8_t*>(pad.data());
        v.paddingLen = static_cast<uint8_t>(pad.size());
        // The carrier build's count names the frame's last bytes; the media
        // library's value is opaque and may exceed the frame.
        v.metaData = kTrailingMetadata ? 10 + n : 0xA0B000 + n;
        ASSERT_EQ(0, QueltoStreamInputVideoData(s, frame.data(), static_cast<uint32_t>(frame.size()), &v)) << n;
        sent[v.timestamp] = frame;
        sentMeta[v.timestamp] = v.metaData;
        ++n;
        Turns(2);
    }
    for (int round = 0; round < 250; ++round) {
        Turns(10);
        std::lock_guard<std::mutex> l(g_received.mu);
        if (g_received.frames.size() >= sent.size()) {
            break;
        }
    }
    std::lock_guard<std::mutex> l(g_received.mu);
    ASSERT_EQ(sent.size(), g_received.frames.size());
    n = 0;
    for (const Frame& f : frames) {
        const uint32_t ts = 3000 * (n + 1);
        const Got& g = g_received.frames[ts];
        EXPECT_TRUE(g.data == sent[ts]) << n;  // trailing metadata bytes included, unchanged
        EXPECT_EQ(sentMeta[ts], g.metaData) << n;
        EXPECT_TRUE(g.padding == pad) << n;
        EXPECT_EQ(f.type, g.frameType) << n;
        EXPECT_EQ(f.wantId, g.frameId) << n;
        EXPECT_EQ(f.wantRef, g.ref0) << n;
        ++n;
    }
    (void)QueltoStreamDelete(a, s);
    (void)QueltoStreamDelete(b, r);
}

class DataInfoOne : public conntest::ConnTest {};

TEST_F(DataInfoOne, TARN_SUITE(MetadataCountAgainstTheFrame))
{
    QueltoStreamAttrParams va{0, 10, 0x1000, 0x2000, 1};
    QueltoStreamAttrParams aa{1, 10, 0x3000, 0x4000, 1};
    QueltoStreamHandle* v = QueltoStreamCreate(handle, 1, &va);
    QueltoStreamHandle* au = QueltoStreamCreate(handle, 2, &aa);
    ASSERT_TRUE(v != nullptr && au != nullptr);
    std::vector<uint8_t> data(1000, 5);
    struct Case {
        bool video;
        uint32_t length;
        uint32_t meta;
        int32_t media;    // result in the media library's build
        int32_t carrier;  // result in the carrier build
    } cases[] = {
        {true, 100, 0, 0, 0},         {true, 100, 100, 0, 0},  {true, 100, 101, 0, -1},
        {true, 1000, 0x123456, 0, -1}, {false, 50, 50, 0, 0},   {false, 50, 51, 0, -1},
    };
    uint32_t id = 0;
    for (const Case& c : cases) {
        Sink::Clear();
        int32_t got;
        if (c.video) {
            QueltoVideoDataInfo info{};
            info.payloadType = 122;
            info.timestamp = 3000 * ++id;
            info.frameId = id;
            info.metaData = c.meta;
            got = QueltoStreamInputVideoData(v, data.data(), c.length, &info);
        } else {
            QueltoAudioDataInfo info{};
            info.payloadType = 112;
            info.timestamp = 960 * ++id;
            info.metaData = c.meta;
            got = QueltoStreamInputAudioData(au, data.data(), c.length, &info);
        }
        const int32_t want = kTrailingMetadata ? c.carrier : c.media;
        EXPECT_EQ(want, got) << (c.video ? "video " : "audio ") << c.length << "/" << c.meta;
        EXPECT_EQ(want == 0 ? 0u : 1u, Sink::Count("metadata length:")) << c.length << "/" << c.meta;
    }
    (void)QueltoStreamDelete(handle, v);
    (void)QueltoStreamDelete(handle, au);
}

}  // namespace data_info_test
