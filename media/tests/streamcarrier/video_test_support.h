// A sending and a receiving frame-mode video stream on the two engines of an
// EnginePair, with host callbacks that record what reaches the host.
#ifndef SC_VIDEO_TEST_SUPPORT_H
#define SC_VIDEO_TEST_SUPPORT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_pair.h"
#include "queltoAdapter/QueltoContext.h"
#include "queltoAdapter/QueltoVideoStream.h"
#include "queltoAdapter/RtcCmdProtocol.h"

namespace sctest {

using VBytes = std::vector<uint8_t>;

// Builds a sending or receiving video stream, registers it in the shared QueltoContext and
// initialises it with the id that comes back. Host callbacks land in the recorders, which keep
// them in atomics or under a mutex, so a test thread can look at results while the streams run. A
// test creates a recorder, passes it to a Make function, checks rc, waits for frames or reads the
// counters, and ends the stream with DropVideo.
class UpRecorder : public streamCarrier::IStreamCarrierVideoUpStreamCallback {
public:
    int32_t OnIdrRequest(uint32_t) override
    {
        ++idr;
        return 0;
    }
    int32_t OnEncoderBitrate(uint32_t, uint32_t bitrate) override
    {
        std::lock_guard<std::mutex> lk(mu);
        bitrates.push_back(bitrate);
        return 0;
    }
    int32_t OnRemoteUserBitrate(uint64_t, uint32_t, uint32_t) override { return 0; }
    std::atomic<int> idr{0};
    // Guards bitrates only; idr is atomic and can be read without it.
    std::mutex mu;
    std::vector<uint32_t> bitrates;
};

// Owns copies of the payload and padding, so a record stays readable whatever happens to the
// callback's buffers afterwards.
struct Received {
    VBytes data;
    VBytes padding;
    uint32_t metadataLength = 0;
    uint32_t timeStamp = 0;
    uint32_t frameType = 0;
    uint64_t streamUid = 0;
    uint32_t codecType = 0;
    uint8_t isImage = 0;
    uint32_t width = 0;
};

class DownRecorder : public streamCarrier::IStreamCarrierVideoDownStreamCallback {
public:
    int32_t OnVideoFrame(uint32_t, streamCarrier::TransportVideoFrameInfo* f) override
    {
        // Runs before mu is taken, so a hook may block or call Count() without deadlock, and the
        // current frame is not yet counted. The hook itself is read without a lock: set it before
        // frames can arrive.
        if (hook) {
            hook();
        }
        Received r;
        r.data.assign(f->data, f->data + f->length);
        if (f->paddingData != nullptr) {
            r.padding.assign(f->paddingData, f->paddingData + f->paddingLength);
        }
        r.metadataLength = f->metadataLength;
        r.timeStamp = f->timeStamp;
        r.frameType = f->frameType;
        r.streamUid = f->streamUid;
        r.codecType = f->codecType;
        r.isImage = f->isImage;
        r.width = f->width;
        std::lock_guard<std::mutex> lk(mu);
        frames.push_back(std::move(r));
        cv.notify_all();
        return 0;
    }
    int32_t OnFirstPacket(uint32_t, uint32_t) override
    {
        ++firstPackets;
        return 0;
    }
    std::vector<Received> Wait(size_t count, int seconds)
    {
        std::unique_lock<std::mutex> lk(mu);
        // The predicate is tested under mu, so frames stored before the call count too. On timeout
        // the shorter list is returned, so callers must check its size.
        cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return frames.size() >= count; });
        return frames;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lk(mu);
        return frames.size();
    }
    std::function<void()> hook;  // runs on the event thread before recording
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Received> frames;
    std::atomic<int> firstPackets{0};
};

struct VideoStreamOptions {
    bool analysis = true;
    // All eight bytes differ, so a truncated or byte-swapped uid shows up as a different value.
    uint64_t uid = 0x0102030405060708ULL;
    streamCarrier::TransportVideoStreamType type = streamCarrier::TRANSPORT_VIDEO_STREAM_MAIN;
    uint32_t scene = 1;
    bool zeroStream = false;
};

inline std::shared_ptr<streamCarrier::QueltoVideoStream> MakeVideoUp(
    QueltoConnHandle* conn, int32_t connId, uint32_t ssrc, std::shared_ptr<UpRecorder> cb,
    streamCarrier::RtcCmdProtocol& proto, const VideoStreamOptions& o, int32_t* rc = nullptr)
{
    auto s = std::make_shared<streamCarrier::QueltoVideoStream>(
        conn, ssrc, streamCarrier::QUELTO_STREAM_DIRECTION_UP, o.type, static_cast<int64_t>(o.uid), o.analysis, cb,
        nullptr, ExtLogInfo(), proto, o.scene);
    streamCarrier::TransportStreamUpParam p;
    p.streamUid = o.uid;
    p.ssrc = ssrc;
    p.priority = 40;
    p.minBitrate = 500;
    p.maxBitrate = 30000;
    s->SetStreamUpParam(p);
    const int32_t id = streamCarrier::QueltoContext::Instance().CreateStream(ssrc, s);
    // Init needs the id from CreateStream, so a negative id skips it and reports -1. The stream
    // pointer is returned either way and is not null on failure; only rc tells the caller.
    const int32_t r = id < 0 ? -1 : s->Init(connId, id);
    if (rc != nullptr) {
        *rc = r;
    }
    return s;
}

inline std::shared_ptr<streamCarrier::QueltoVideoStream> MakeVideoDown(
    QueltoConnHandle* conn, int32_t connId, uint32_t ssrc,
    std::shared_ptr<streamCarrier::IStreamCarrierVideoDownStreamCallback> cb,
    streamCarrier::RtcCmdProtocol& proto, const VideoStreamOptions& o, int32_t* rc = nullptr)
{
    // The receiver is built with uid 0 and analysis off, so the uid and analysis options affect
    // only the sender, as zeroStream affects only the receiver.
    auto s = std::make_shared<streamCarrier::QueltoVideoStream>(
        conn, ssrc, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN, o.type, 0, false, nullptr, cb, ExtLogInfo(), proto,
        o.scene);
    streamCarrier::TransportStreamDownParam d;
    d.ssrc = ssrc;
    s->SetDownParam(d);
    streamCarrier::TransportVideoDownParam vd;
    vd.videoStreamType = o.type;
    vd.zeroStreamSwitch = o.zeroStream ? 1 : 0;
    s->SetVideoDownParam(vd);
    const int32_t id = streamCarrier::QueltoContext::Instance().CreateStream(ssrc, s);
    const int32_t r = id < 0 ? -1 : s->Init(connId, id);
    if (rc != nullptr) {
        *rc = r;
    }
    return s;
}

inline void DropVideo(const std::shared_ptr<streamCarrier::QueltoVideoStream>& s)
{
    if (s != nullptr) {
        // Undoes the set-up in reverse: Init came last, so UnInit goes first, then the context
        // entry. The caller's shared_ptr keeps the object alive through both calls.
        s->UnInit();
        streamCarrier::QueltoContext::Instance().DeleteStream(s->GetStreamId());
    }
}

}  // namespace sctest

#endif
