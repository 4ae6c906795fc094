// Two media connections joined by the link simulator in real time, through
// the function interface and the real QUIC glue: connection 1 sends a video
// and a real-time-data stream, connection 2 receives them. One thread per
// connection runs the turns (mask 1 every 1 ms, mask 6 every 2 ms); every
// UDP payload each side hands out is kept with its order.
#ifndef TARN_TESTS_CONN_E2E_PAIR_H
#define TARN_TESTS_CONN_E2E_PAIR_H

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "conn_driver.h"
#include "linksim.h"
#include "quelto_api.h"

namespace e2e {

inline uint64_t NowUs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

struct Frame {
    std::vector<uint8_t> bytes;
    bool key = false;
};

// Synthetic 30-fps frames: a key frame every 2 s, bytes from the frame number.
inline std::vector<uint8_t> FrameBytes(uint32_t f, size_t size)
{
    std::vector<uint8_t> b(size);
    uint32_t x = 0x9E3779B9u * (f + 1);
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<uint8_t>(x);
    }
    return b;
}

class Pair {
public:
    // The pair in use; the interface's callbacks carry no context.
    static Pair*& Current()
    {
        static Pair* p = nullptr;
        return p;
    }

    Pair(const linksim::DirectionParams& ab, const linksim::DirectionParams& ba, QueltoInitParams* overrides = nullptr)
        : m_link(ab, ba, 29, linksim::Clock::RealTime, linksim::Link::MonotonicNow())
    {
        Current() = this;
        for (int i = 0; i < 2; ++i) {
            QueltoInitParams p;
            std::memset(&p, 0, sizeof(p));
            if (overrides != nullptr) {
                p = overrides[i];
            }
            p.srcConnId = i == 0 ? 0x1111 : 0x2222;
            p.dstConnId = i == 0 ? 0x2222 : 0x1111;
            if (p.logCallback == nullptr) {
                p.logCallback = &Quiet;
            }
            conn[i] = QueltoConnCreate(static_cast<uint32_t>(i + 1), &p);
            if (conn[i] == nullptr) {
                return;
            }
            QueltoConnPktOutCallback out{&PacketOut};
            (void)QueltoConnRegPktOutCallback(conn[i], &out);
        }
        m_link.SetReceiver(0, [this](int, const uint8_t* d, size_t n, uint64_t) { Deliver(0, d, n); });
        m_link.SetReceiver(1, [this](int, const uint8_t* d, size_t n, uint64_t) { Deliver(1, d, n); });
    }

    // Streams and threads; false when a stream could not be made.
    bool Start()
    {
        if (conn[0] == nullptr || conn[1] == nullptr) {
            return false;
        }
        QueltoStreamAttrParams sendV{0, 10, 0x1000, 0x2000, 1};
        QueltoStreamAttrParams sendD{2, 20, 0x3000, 0x4000, 1};
        QueltoStreamAttrParams recvV{0, 10, 0x2000, 0x1000, 2};
        QueltoStreamAttrParams recvD{2, 20, 0x4000, 0x3000, 2};
        sv = QueltoStreamCreate(conn[0], 1, &sendV);
        sd = QueltoStreamCreate(conn[0], 2, &sendD);
        rv = QueltoStreamCreate(conn[1], 1, &recvV);
        rd = QueltoStreamCreate(conn[1], 2, &recvD);
        if (sv == nullptr || sd == nullptr || rv == nullptr || rd == nullptr) {
            return false;
        }
        QueltoStreamDataOutCallback dataOut;
        std::memset(&dataOut, 0, sizeof(dataOut));
        dataOut.onVideoData = &OnVideo;
        dataOut.onRealTimeData = &OnRtd;
        (void)QueltoStreamRegDataOutCallback(rv, &dataOut);
        (void)QueltoStreamRegDataOutCallback(rd, &dataOut);
        m_link.Start();
        for (QueltoConnHandle* c : conn) {
            m_threads.emplace_back(quelto_loop::DriveConnection, c, std::cref(m_stop));
        }
        return true;
    }

    ~Pair()
    {
        Stop();
        for (QueltoStreamHandle* h : {sv, sd}) {
            if (h != nullptr) {
                (void)QueltoStreamDelete(conn[0], h);
            }
        }
        for (QueltoStreamHandle* h : {rv, rd}) {
            if (h != nullptr) {
                (void)QueltoStreamDelete(conn[1], h);
            }
        }
        for (QueltoConnHandle* c : conn) {
            if (c != nullptr) {
                (void)QueltoConnDelete(c);
            }
        }
        Current() = nullptr;
    }

    void Stop()
    {
        m_stop.store(true);
        for (auto& t : m_threads) {
            t.join();
        }
        m_threads.clear();
        m_link.Stop();
    }

    // Frame f of a 30-fps stream: synthetic video of `size` bytes and one message.
    int32_t SendFrame(uint32_t f, size_t size) { return SendFrame(f, FrameBytes(f, size), f % 60 == 0); }

    // Frame f of a 30-fps stream: the given video frame and one message.
    int32_t SendFrame(uint32_t f, std::vector<uint8_t> bytes, bool key)
    {
        QueltoVideoDataInfo v;
        std::memset(&v, 0, sizeof(v));
        v.payloadType = 96;
        v.timestamp = static_cast<uint32_t>((f + 1) * 1000ull / 30);  // ms, as the receive side reads it
        v.frameId = f + 1;
        v.frameType = key ? 0 : 1;
        if (v.frameType != 0) {
            v.refCount = 1;
            v.refs[0].frameId = f;
        }
        std::vector<uint8_t> msg(64 + (f * 37) % 400);
        for (size_t i = 0; i < msg.size(); ++i) {
            msg[i] = static_cast<uint8_t>(f + i);
        }
        {
            std::lock_guard<std::mutex> g(mu);
            sentFrames[v.timestamp] = bytes;
            sentMessages[33 * (f + 1)] = msg;
        }
        const int32_t r = QueltoStreamInputVideoData(sv, bytes.data(), static_cast<uint32_t>(bytes.size()), &v);
        QueltoRealTimeDataInfo d;
        std::memset(&d, 0, sizeof(d));
        d.timestamp = 33 * (f + 1);
        (void)QueltoStreamInputRealTimeData(sd, msg.data(), static_cast<uint32_t>(msg.size()), &d);
        return r;
    }

    // Bitrate notices of connection 1 from now on.
    void WatchBitrate()
    {
        QueltoConnEventCallback cb{&OnBitrate};
        (void)QueltoConnRegEventCallback(conn[0], &cb);
    }

    // Waits until `frames` frames and messages arrived or `timeoutMs` passed.
    bool WaitDelivered(uint32_t frames, uint32_t timeoutMs)
    {
        const uint64_t end = NowUs() + timeoutMs * 1000ull;
        while (NowUs() < end) {
            {
                std::lock_guard<std::mutex> g(mu);
                if (framesDelivered >= frames && messagesDelivered >= frames) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::mutex mu;
    QueltoConnHandle* conn[2] = {nullptr, nullptr};
    QueltoStreamHandle* sv = nullptr;
    QueltoStreamHandle* sd = nullptr;
    QueltoStreamHandle* rv = nullptr;
    QueltoStreamHandle* rd = nullptr;
    // Every UDP payload each connection handed out, in its order, with the
    // time it left (µs).
    std::vector<std::vector<uint8_t>> wire[2];
    std::vector<uint64_t> wireUs[2];
    // Every UDP payload the link delivered to each connection, in its order,
    // with the time the connection had taken it in (µs).
    std::vector<std::vector<uint8_t>> received[2];
    std::vector<uint64_t> takenUs[2];
    std::map<uint32_t, std::vector<uint8_t>> sentFrames;  // by RTP timestamp
    std::map<uint32_t, std::vector<uint8_t>> sentMessages;
    uint32_t framesDelivered = 0;
    uint32_t framesExact = 0;
    uint32_t messagesDelivered = 0;
    uint32_t messagesExact = 0;
    // Every video frame delivered: (RTP timestamp, µs since start).
    std::vector<std::pair<uint32_t, uint64_t>> deliveries;
    // Bitrate notices of connection 1: (ms since start, info).
    std::vector<std::pair<uint64_t, QueltoBitrateInfo>> bitrates;
    uint64_t startUs = NowUs();
    linksim::Link& Link() { return m_link; }

private:
    static void Quiet(const char*, uint32_t) {}

    static int32_t PacketOut(uint32_t connectionId, QueltoPacketInfo* packet)
    {
        Pair* p = Current();
        const int from = connectionId == 1 ? 0 : 1;
        {
            std::lock_guard<std::mutex> g(p->mu);
            p->wire[from].emplace_back(packet->data, packet->data + packet->length);
            p->wireUs[from].push_back(NowUs());
        }
        p->m_link.Send(from, packet->data, packet->length);
        return 0;
    }

    void Deliver(int to, const uint8_t* d, size_t n)
    {
        QueltoPacketInfo p;
        std::memset(&p, 0, sizeof(p));
        p.data = const_cast<uint8_t*>(d);
        p.length = static_cast<uint32_t>(n);
        (void)QueltoConnRecvPacket(conn[to], &p);
        std::lock_guard<std::mutex> g(mu);
        received[to].emplace_back(d, d + n);
        takenUs[to].push_back(NowUs());
    }

    static void OnBitrate(uint32_t, QueltoBitrateInfo* info)
    {
        Pair* p = Current();
        std::lock_guard<std::mutex> g(p->mu);
        p->bitrates.emplace_back((NowUs() - p->startUs) / 1000, *info);
    }

    static int32_t OnVideo(uint32_t, const uint8_t* data, uint32_t length, const QueltoVideoDataInfo* info)
    {
        Pair* p = Current();
        std::lock_guard<std::mutex> g(p->mu);
        ++p->framesDelivered;
        p->deliveries.emplace_back(info->timestamp, NowUs() - p->startUs);
        auto it = p->sentFrames.find(info->timestamp);
        if (it != p->sentFrames.end() && it->second.size() == length &&
            std::memcmp(it->second.data(), data, length) == 0) {
            ++p->framesExact;
        }
        return 0;
    }

    static int32_t OnRtd(uint32_t, const uint8_t* data, uint32_t length, const QueltoRealTimeDataInfo* info)
    {
        Pair* p = Current();
        std::lock_guard<std::mutex> g(p->mu);
        ++p->messagesDelivered;
        auto it = p->sentMessages.find(info->timestamp);
        if (it != p->sentMessages.end() && it->second.size() == length &&
            std::memcmp(it->second.data(), data, length) == 0) {
            ++p->messagesExact;
        }
        return 0;
    }

    linksim::Link m_link;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

}  // namespace e2e

#endif
