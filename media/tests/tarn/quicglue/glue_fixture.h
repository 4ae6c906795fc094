// Test rig of the QUIC glue: a small media connection over the real send
// queue and stream buffer, and the kit's server role across the link
// simulator on its virtual clock.
#ifndef TARN_TESTS_QUICGLUE_GLUE_FIXTURE_H
#define TARN_TESTS_QUICGLUE_GLUE_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit_harness.h"
#include "linksim.h"
#include "lsquic_time.h"
#include "packetbuffer/buffer_pool.h"
#include "pacing/priority_queue.h"
#include "pacing/stream_buffer.h"
#include "quicglue/foundation_adapter.h"

namespace gluetest {

#if defined(TARN_BUILD_CARRIER)
using Adapter = tarn::LsquicFoundationAdapter;
// This build swaps the byte order between the adapter's ids and the kit's settings, so 0x01020304
// becomes 0x04030201. SimRig and the settings checks go through this function so that one test
// body serves both builds.
inline uint32_t WireId(uint32_t v) { return __builtin_bswap32(v); }
#else
using Adapter = tarn::FoundationAdapter;
// Identity here: the ids reach the kit in host order, and callers need no build switch of their
// own.
inline uint32_t WireId(uint32_t v) { return v; }
#endif

// Kit log lines, captured while a test runs.
inline std::mutex& LogMutex()
{
    // A function-local static in an inline function is one object for the whole program and is
    // initialised on first use, so a sink called early finds it ready.
    static std::mutex m;
    return m;
}
// Shared by every adapter in the process, so hold LogMutex() while using the returned reference.
// Lines stay from one test to the next until ClearLog() runs.
inline std::vector<std::string>& LogLines()
{
    static std::vector<std::string> lines;
    return lines;
}
// Copies exactly len bytes, so the text needs no terminator and the caller may reuse its buffer
// afterwards.
inline void CaptureSink(const char* text, size_t len)
{
    std::lock_guard<std::mutex> g(LogMutex());
    LogLines().emplace_back(text, len);
}
// Finds a substring in any line kept since the last ClearLog(); it tells neither which adapter
// wrote the line nor in what order. It takes the lock itself, and std::mutex is not recursive, so
// don't call it with LogMutex() held.
inline bool Logged(const std::string& part)
{
    std::lock_guard<std::mutex> g(LogMutex());
    for (const auto& l : LogLines()) {
        if (l.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}
// Call this before the step under test. Otherwise a line from an earlier step can satisfy
// Logged(), or spoil a check that a line is absent.
inline void ClearLog()
{
    std::lock_guard<std::mutex> g(LogMutex());
    LogLines().clear();
}

// Builds the adapter but doesn't connect it; that happens once the listeners are registered
// through TestConnection::Attach. The ids are in host order. The defaults of log level 4 and
// connection id 9 are the values the PedInit test expects to find in the context.
inline std::unique_ptr<Adapter> MakeAdapter(uint32_t scid, uint32_t dcid, uint32_t logLevel = 4,
                                            uint32_t connId = 9)
{
#if defined(TARN_BUILD_CARRIER)
    // Passed on as constructed, with no method or secrets set; the test that needs secrets builds
    // its Adapter directly.
    PedSecurityParams none;
    return std::unique_ptr<Adapter>(new Adapter(scid, dcid, logLevel, CaptureSink, connId, none));
#else
    return std::unique_ptr<Adapter>(new Adapter(scid, dcid, logLevel, CaptureSink, connId));
#endif
}

// One reliable-stream frame: 0xCD 0xAB, one byte, 24-bit length, payload.
inline std::string Frame(const std::string& payload)
{
    std::string f;
    f += static_cast<char>(0xCD);
    f += static_cast<char>(0xAB);
    // Appended as a char on purpose: the literal "\0" would be taken as an empty C string and add
    // nothing, shifting the length field.
    f += '\0';
    // Three bytes hold the length, high byte first, so a payload must stay below 2^24 bytes.
    // "answer 0" has 8 bytes and gives CD AB 00 00 00 08 and then the text, 14 bytes in all.
    const uint32_t n = static_cast<uint32_t>(payload.size());
    f += static_cast<char>((n >> 16) & 0xFF);
    f += static_cast<char>((n >> 8) & 0xFF);
    f += static_cast<char>(n & 0xFF);
    return f + payload;
}

// Cuts complete frames out of a byte string through a real StreamBuffer.
inline std::vector<std::string> Frames(const std::string& bytes)
{
    tarn::StreamBuffer sb(1 << 16, tarn::TarnPacketId());
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        uint8_t* p = nullptr;
        uint32_t free = 0;
        sb.GetWriteSpace(p, free);
        // Bounded by the free space and by the input left, so it is 0 when the buffer is full or
        // the input is used up.
        const size_t n = std::min<size_t>(free, bytes.size() - pos);
        if (n > 0) {
            memcpy(p, bytes.data() + pos, n);
            sb.UpdateWriteSpace(static_cast<uint32_t>(n));
            pos += n;
        }
        bool any = false;
        for (;;) {
            uint8_t* payload = nullptr;
            uint32_t len = 0;
            sb.GetFrame(false, payload, len);
            if (payload == nullptr) {
                break;
            }
            // Copied into a string so that the result outlives sb, which is local to this call.
            out.emplace_back(reinterpret_cast<char*>(payload), len);
            any = true;
        }
        // Ends on the first pass that neither copied bytes in nor cut a frame out. A partial frame
        // at the end is left out of the result, which lets a test call this again and again on a
        // stream that is still arriving.
        if (n == 0 && !any) {
            return out;
        }
    }
}

// The media connection's side: the four listeners over the send queue.
class TestConnection : public tarn::DataReciver,
                       public tarn::DataSource,
                       public tarn::BWListener,
                       public tarn::QosListener {
public:
    explicit TestConnection(tarn::QueltoSendScheduling mode = tarn::kSchedulingStrictPriority)
        : pq(tarn::PriorityQueue::Create(1, mode))
    {
    }
    // The queue goes before the pool whose packet buffers it may still hold.
    ~TestConnection() { pq.reset(); }

    // Stores the pointer before registering, because registration starts the connection and
    // GetData and RecvFlow go through adapter. The adapter is borrowed, not owned.
    void Attach(Adapter* a)
    {
        adapter = a;
        a->RegDataSource(this);
        a->RegDataReceiver(this);
        a->RegBWListener(this);
        a->RegQosListener(this);
    }

    // Copies the bytes into a pooled packet without a length check, so they must fit
    // RtpPacket::data. Add the ssrc with pq->AddStream first, and call the adapter's SetDgFlag
    // afterwards to get the queue drained.
    void QueueDatagram(uint32_t ssrc, const std::string& bytes, uint8_t overSend = 0)
    {
        tarn::BufferWrapper<tarn::RtpPacket>* w = pool.AcquireBuffer(0);
        tarn::RtpPacket& p = *w->GetElement();
        // A pooled element may have been used before, so it is reset before the fields are filled
        // in.
        p = tarn::RtpPacket();
        p.ssrc = ssrc;
        memcpy(p.data, bytes.data(), bytes.size());
        p.length = static_cast<uint32_t>(bytes.size());
        p.overSendMark = overSend;
        // This function holds its own reference just across the enqueue. GetDataGram drops another
        // one after it has copied the packet out.
        w->IncReference();
        EXPECT_EQ(0, pq->EnqueuePacket(*w, false));
        w->DecReference();
    }

    // Allocates the frame and its data and hands both to the queue. ASSERT_EQ needs the void
    // return; on failure it leaves this function only, and the calling test runs on.
    void QueueFrame(uint32_t ssrc, const std::string& payload)
    {
        const std::string f = Frame(payload);
        tarn::StreamFrame* fr = new tarn::StreamFrame();
        fr->data = new uint8_t[f.size()];
        memcpy(fr->data, f.data(), f.size());
        // Counts the 6 header bytes too: a 100-byte payload gives 106. GetData works out what is
        // left to write from this figure.
        fr->totalLength = static_cast<uint32_t>(f.size());
        ASSERT_EQ(0, pq->EnqueueFrame(ssrc, *fr));
    }

    // DataReciver
    int32_t SendPkt(uint8_t* data, uint32_t length, const tarn::ExtInfo& ext) override
    {
        if (record) {
            sent.emplace_back(reinterpret_cast<char*>(data), length);
            sentExt.push_back(ext);
        }
        // Without a sink the packet is still reported as sent and goes nowhere, which is how an
        // adapter without a peer runs.
        if (out) {
            out(data, length);
        }
        return 0;
    }
    int32_t RecvDataGram(uint8_t* data, uint32_t length, uint64_t a, uint64_t b) override
    {
        received.emplace_back(reinterpret_cast<char*>(data), length);
        receivedTimes.emplace_back(a, b);
        return 0;
    }
    int32_t RecvFlow(uint32_t ssrc) override
    {
        ++recvFlowCalls;
        // One buffer per stream, made on first use and kept between calls, so a frame cut off at
        // the end of one read is completed by the next.
        std::unique_ptr<tarn::StreamBuffer>& sb = buffers[ssrc];
        if (!sb) {
            sb.reset(new tarn::StreamBuffer(1 << 16, tarn::TarnPacketId()));
        }
        for (;;) {
            uint8_t* p = nullptr;
            uint32_t free = 0;
            sb->GetWriteSpace(p, free);
            // A full buffer is asked to make room and then queried again. If there is still none,
            // n becomes 0 and the loop ends after cutting the frames already held.
            if (free == 0) {
                sb->ReSetBuf();
                sb->GetWriteSpace(p, free);
            }
            const int32_t n = free ? adapter->ReadReliableData(ssrc, p, free) : 0;
            if (n > 0) {
                sb->UpdateWriteSpace(static_cast<uint32_t>(n));
            }
            for (;;) {
                uint8_t* payload = nullptr;
                uint32_t len = 0;
                sb->GetFrame(false, payload, len);
                if (payload == nullptr) {
                    break;
                }
                frames[ssrc].emplace_back(reinterpret_cast<char*>(payload), len);
            }
            // Tested after the inner loop, so frames that were complete before the stream ran dry
            // are still delivered.
            if (n <= 0) {
                return 0;
            }
        }
    }

    // DataSource
    int32_t GetDataGram(uint8_t* buffer, uint32_t capacity, uint32_t& written, uint32_t& more,
                        tarn::ExtInfo& ext) override
    {
        // Hands over at most one packet per call; `more` tells the caller whether to ask again. An
        // empty queue gives written 0 and more 0.
        ++getDataGramCalls;
        written = 0;
        bool isRtcp = false;
        tarn::BufferWrapper<tarn::RtpPacket>* w = pq->DequeuePacket(isRtcp);
        if (w != nullptr) {
            const tarn::RtpPacket& p = *w->GetElement();
            if (p.length <= capacity) {
                memcpy(buffer, p.data, p.length);
                written = p.length;
            } else {
                // An oversized packet is counted and dropped, not put back: written stays 0 and
                // its reference is released below.
                ++tooLarge;
            }
            // These fields let a test follow a packet into sentExt: the over-send mark travels as
            // kind, and ssrc 0x100 gives the value 0xABCD0100.
            ext.kind = p.overSendMark;
            ext.tag = p.ssrc;
            ext.value = 0xABCD0000u + p.ssrc;
            // Last use of the buffer: p refers into it and must not be touched after this.
            w->DecReference();
        }
        more = pq->HaveDataGram() ? 1 : 0;
        return 0;
    }
    int32_t GetData(uint32_t ssrc, uint32_t& more) override
    {
        tarn::StreamFrame* f = pq->GetFrameAddrToSend(ssrc);
        while (f != nullptr) {
            // Resumes where an earlier partial write stopped. With 106 bytes in total and 60
            // already sent, 46 are offered now.
            const uint32_t left = f->totalLength - f->sendPos;
            const int32_t n = adapter->WriteData(ssrc, f->data + f->sendPos, left);
            if (n <= 0) {
                break;
            }
            // Worked out before DequeueFrame, because f is not to be used once the queue has been
            // told that the frame is finished; the next one is fetched afresh.
            const bool whole = static_cast<uint32_t>(n) == left;
            if (whole) {
                adapter->StreamFlush(ssrc);
            }
            pq->DequeueFrame(ssrc, static_cast<uint32_t>(n));
            // A short write means the stream takes no more for now. The rest stays queued, and
            // `more` below reports it.
            if (!whole) {
                break;
            }
            f = pq->GetFrameAddrToSend(ssrc);
        }
        more = pq->GetFrameAddrToSend(ssrc) != nullptr ? 1 : 0;
        return 0;
    }

    int32_t OnBWChange(uint32_t a, uint32_t b) override
    {
        bw.emplace_back(a, b);
        return 0;
    }
    int32_t OnQosChange(float loss, uint32_t rtt, int present, float factor) override
    {
        qos.push_back({loss, rtt, present, factor});
        return 0;
    }

    // The order of the fields matters: OnQosChange fills the struct by position.
    struct Qos {
        float loss;
        uint32_t rtt;
        int present;
        float factor;
    };

    Adapter* adapter = nullptr;
    // Declared ahead of pq, so it is destroyed after it.
    tarn::BufferPool<tarn::RtpPacket> pool;
    std::unique_ptr<tarn::PriorityQueue> pq;
    std::function<void(const uint8_t*, uint32_t)> out;
    std::vector<std::string> sent;
    std::vector<tarn::ExtInfo> sentExt;
    std::vector<std::string> received;
    std::vector<std::pair<uint64_t, uint64_t>> receivedTimes;
    std::map<uint32_t, std::unique_ptr<tarn::StreamBuffer>> buffers;
    std::map<uint32_t, std::vector<std::string>> frames;
    std::vector<std::pair<uint32_t, uint32_t>> bw;
    std::vector<Qos> qos;
    bool record = true;  // keep what was sent
    int recvFlowCalls = 0;
    int getDataGramCalls = 0;
    int tooLarge = 0;
};

// ctx is the Link passed to lsquic_time_set_clock, so the kit's time moves only when the link is
// advanced.
inline lsquic_time_t RigClock(void* ctx)
{
    return static_cast<linksim::Link*>(ctx)->Now();
}

// The adapter as client (link endpoint 0) against the kit's server role
// (endpoint 1), on the link's virtual clock.
struct SimRig {
    // Order matters here: clock, kit globals, server engine, then the adapter, which must find its
    // path to the link ready when it connects.
    SimRig(linksim::DirectionParams ab = {}, linksim::DirectionParams ba = {}, uint64_t seed = 1,
           uint32_t scid = 0x11223344, uint32_t dcid = 0x55667788)
        : link(ab, ba, seed)
    {
        // Set before any engine exists, so no timer starts on real time. The clock is process-wide
        // and also drives adapters made next to the rig.
        lsquic_time_set_clock(RigClock, &link);
        lsquic_global_init(LSQUIC_GLOBAL_SERVER);
        settings = kit_test::default_settings();
        server.index = 1;
        server.echo = false;
        server.send = [this](const struct lsquic_out_spec* specs, unsigned n) {
            for (unsigned i = 0; i < n; ++i) {
                // Sends the first iovec of each spec, so a packet has to sit in one piece.
                link.Send(1, specs[i].iov[0].iov_base, specs[i].iov[0].iov_len);
            }
            return static_cast<int>(n);
        };
        link.SetReceiver(0, [this](int, const uint8_t* d, size_t n, uint64_t) {
            if (adapter) {
                adapter->RecvPkt(d, static_cast<uint32_t>(n)
#if defined(TARN_BUILD_CARRIER)
                                 , nullptr, 0
#endif
                );
            }
        });
        link.SetReceiver(1, [this](int, const uint8_t* d, size_t n, uint64_t) {
            lsquic_engine_packet_in(server.engine, d, n, nullptr, nullptr, nullptr, 0);
        });
        lsquic_engine_api api{};
        api.ea_settings = &settings;
        api.ea_stream_if = kit_test::stream_if();
        api.ea_stream_if_ctx = &server;
        api.ea_packets_out = kit_test::packets_out;
        api.ea_packets_out_ctx = &server;
        api.ea_alpn = "echo";
        // The ids are crossed: what the client calls its destination is the server's source, and
        // the other way round.
        api.ea_scid = WireId(dcid);
        api.ea_dcid = WireId(scid);
        api.ea_cid_len = 4;
        server.engine = lsquic_engine_new(LSENG_SERVER, &api);
        EXPECT_NE(nullptr, server.engine);
        adapter = MakeAdapter(scid, dcid);
        // Set ahead of Attach, since packets sent while connecting would otherwise be lost.
        conn.out = [this](const uint8_t* d, uint32_t n) { link.Send(0, d, n); };
        conn.Attach(adapter.get());
    }

    // Tears down the client while conn can still take callbacks, then the server, then the kit's
    // globals. The clock is reset last because the steps before it may still read it.
    ~SimRig()
    {
        if (adapter) {
            adapter->DestroyConnection();
            adapter.reset();
        }
        lsquic_engine_destroy(server.engine);
        lsquic_global_cleanup();
        lsquic_time_set_clock(nullptr, nullptr);
    }

    // Ticks both sides until done() holds; false when the time limit passes
    // or nothing is scheduled.
    template <typename Pred>
    bool RunUntil(Pred done, uint64_t limitUs = 20000000)
    {
        const uint64_t end = link.Now() + limitUs;
        // The cap stops a run in which a side keeps asking to be ticked at once and the virtual
        // time never moves.
        for (unsigned iter = 0; iter < 2000000; ++iter) {
            uint32_t idle = 1;
            if (adapter) {
                adapter->Process(idle);
            }
            lsquic_engine_process_conns(server.engine);
            // Checked after both sides have run and before time moves, so a condition that already
            // holds costs no virtual time.
            if (done()) {
                return true;
            }
            const uint64_t now = link.Now();
            uint64_t next = UINT64_MAX, t;
            int diff;
            if (adapter && adapter->Context().engine &&
                lsquic_engine_earliest_adv_tick(adapter->Context().engine, &diff)) {
                // diff is the wait in microseconds, and zero or less means due now. At time 5000 a
                // diff of 300 gives 5300; a delivery due at 5200 would then win.
                next = std::min<uint64_t>(next, diff <= 0 ? now : now + static_cast<uint64_t>(diff));
            }
            if (lsquic_engine_earliest_adv_tick(server.engine, &diff)) {
                next = std::min<uint64_t>(next, diff <= 0 ? now : now + static_cast<uint64_t>(diff));
            }
            if (link.NextDelivery(&t)) {
                next = std::min(next, t);
            }
            // Returns without advancing, so the clock can stand short of the limit. A caller that
            // needs the full span has to advance the link itself.
            if (next == UINT64_MAX || next > end) {
                return false;
            }
            link.AdvanceTo(next);
        }
        return false;
    }

    // First member, so it is destroyed last; the clock and the send lambdas refer to it.
    linksim::Link link;
    lsquic_engine_settings settings;
    kit_test::Endpoint server;
    TestConnection conn;
    std::unique_ptr<Adapter> adapter;
};

}  // namespace gluetest

#endif
