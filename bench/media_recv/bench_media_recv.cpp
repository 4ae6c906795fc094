// The receive side of a media connection per packet, from QueltoConnRecvPacket
// to the frame handed to the data-out function, beside the kit alone taking
// the same RTP datagrams in lsquic_engine_packet_in with a bare datagram
// callback. Both rows run two live peers in one thread over an in-memory
// wire (no delay, no loss) and time only the receiving peer's packet-in
// calls (and, for the media row, its turns that handed a frame out: the
// jitter buffer releases frames there); a frame is fed, then both peers are
// pumped until it is delivered.
// The media row also reports the send side: the sender's turns from the
// queue through GetDataGram and on_send to the packet-out function, as
// packets per second of turn time (turns that sent nothing are left out).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "lsquic.h"
#include "plain_datagrams.h"
#include "quelto_api.h"

namespace {

constexpr uint32_t kFrameBytes = 12000;  // about ten 1200-byte packets: 2.9 Mbit/s at 30 fps
// Both rows use this limit: MediaPair sets it as the maximum packet size and KitPair as the MTU,
// so neither has more room per packet than the other.
constexpr uint32_t kMaxPacket = 1200;
constexpr uint32_t kIdA = 0x1111;
constexpr uint32_t kIdB = 0x2222;

// A steady clock does not jump when the system time is adjusted, so the differences taken from it
// stay usable as durations and deadlines.
uint64_t NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// One direction of the in-memory wire: a ring of UDP payloads.
struct Wire {
    // head and tail only count up and are reduced modulo kSlots on access, so tail - head is the
    // number of waiting packets. With head 1 and tail 4097 the difference is 4096 and the ring is
    // full, though both counters name slot 1.
    static constexpr size_t kSlots = 4096;
    std::vector<std::array<uint8_t, 1500>> slot = std::vector<std::array<uint8_t, 1500>>(kSlots);
    std::vector<uint16_t> len = std::vector<uint16_t>(kSlots);
    size_t head = 0;
    size_t tail = 0;
    // Counts accepted packets and does not fall when the ring is drained, so MediaPair::Pump can
    // compare it before and after a turn to see how many packets that turn sent.
    uint64_t pushed = 0;
    // Not owned. When set, it gets its own copy of every accepted packet, which stays valid after
    // the slot is reused; the target must outlive the wire's use.
    std::vector<std::vector<uint8_t>>* capture = nullptr;

    void Push(const uint8_t* d, size_t n)
    {
        if (n > 1500 || tail - head >= kSlots) {
            return;  // a full ring is a lost packet, as on a real link
        }
        std::memcpy(slot[tail % kSlots].data(), d, n);
        // The size check above limits n to 1500, so the narrowing cast loses nothing.
        len[tail % kSlots] = static_cast<uint16_t>(n);
        ++tail;
        ++pushed;
        if (capture != nullptr) {
            capture->emplace_back(d, d + n);
        }
    }
    bool Empty() const { return head == tail; }
};

// PacketOut is told only a connection id, so it finds the rings through these globals. The
// MediaPair constructor sets them and its destructor clears them, which allows one live pair at a
// time.
Wire* g_toA = nullptr;
Wire* g_toB = nullptr;

// Fills a frame by a xorshift generator seeded from f, so the same f gives the same bytes on every
// run. The multiplier is odd, so the seed is zero, and the frame all zeros, only if f + 1 wraps to
// zero; Feed passes values below 64.
std::vector<uint8_t> FrameBytes(uint32_t f)
{
    std::vector<uint8_t> b(kFrameBytes);
    uint32_t x = 0x9E3779B9u * (f + 1);
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<uint8_t>(x);
    }
    return b;
}

// ---- the media pair ----

uint32_t g_delivered = 0;
// Raised by OnVideo on a length other than kFrameBytes; the content is not compared.
uint32_t g_deliveredWrong = 0;
// True while Pump drains the receiver's ring, so OnVideo can tell frames handed out inside
// QueltoConnRecvPacket from those handed out in a processing turn.
bool g_inRecv = false;
uint32_t g_deliveredInRecv = 0;

int32_t OnVideo(uint32_t, const uint8_t*, uint32_t length, const QueltoVideoDataInfo*)
{
    ++g_delivered;
    if (length != kFrameBytes) {
        ++g_deliveredWrong;
    }
    if (g_inRecv) {
        ++g_deliveredInRecv;
    }
    return 0;
}

// Connection 1 is conn[0], the sender, so its packets go to toB; the other connection's go to toA.
// Push copies the bytes, so p->data is not needed after the return.
int32_t PacketOut(uint32_t connectionId, QueltoPacketInfo* p)
{
    (connectionId == 1 ? g_toB : g_toA)->Push(p->data, p->length);
    return 0;
}

void Quiet(const char*, uint32_t) {}

// Sums for one stretch of pumping. The benchmark loops use a fresh one per iteration and add it to
// a total; KitPair::Pump fills only recvNs and recvPackets.
struct Times {
    uint64_t recvNs = 0;
    uint64_t recvPackets = 0;
    uint64_t sendNs = 0;
    uint64_t sentPackets = 0;
    uint64_t deliverNs = 0;  // the receiver's turns that handed a frame out
    uint64_t deliverTurns = 0;
    uint64_t quietNs = 0;  // the same turns when they handed nothing out
    uint64_t quietTurns = 0;
};

// conn[0] sends and conn[1] receives. If a connection or stream cannot be created, the constructor
// returns early with ok still false, so callers check ok before feeding; the destructor copes with
// the half-built state.
class MediaPair {
public:
    explicit MediaPair(std::vector<std::vector<uint8_t>>* capture = nullptr)
    {
        // Only the direction towards the receiver is captured, since that is the one carrying the
        // media packets.
        toB.capture = capture;
        g_toA = &toA;
        g_toB = &toB;
        // Pump compares g_delivered with the pair's own frame count, which starts at 0, so the
        // counters must start again with each pair.
        g_delivered = g_deliveredWrong = g_deliveredInRecv = 0;
        for (int i = 0; i < 2; ++i) {
            QueltoInitParams p;
            std::memset(&p, 0, sizeof(p));
            p.srcConnId = i == 0 ? kIdA : kIdB;
            p.dstConnId = i == 0 ? kIdB : kIdA;
            p.logCallback = &Quiet;
            conn[i] = QueltoConnCreate(static_cast<uint32_t>(i + 1), &p);
            if (conn[i] == nullptr) {
                return;
            }
            uint32_t size = kMaxPacket;
            (void)QueltoConnSetParams(conn[i], QUELTO_CONN_MAX_PACKET_SIZE, &size);
            QueltoConnPktOutCallback out{&PacketOut};
            (void)QueltoConnRegPktOutCallback(conn[i], &out);
        }
        // The third and fourth values are swapped between the two ends, mirroring each other as
        // the connection ids do.
        QueltoStreamAttrParams sendV{0, 10, 0x1000, 0x2000, 1};
        QueltoStreamAttrParams recvV{0, 10, 0x2000, 0x1000, 2};
        send = QueltoStreamCreate(conn[0], 1, &sendV);
        recv = QueltoStreamCreate(conn[1], 1, &recvV);
        if (send == nullptr || recv == nullptr) {
            return;
        }
        QueltoStreamDataOutCallback dataOut;
        std::memset(&dataOut, 0, sizeof(dataOut));
        dataOut.onVideoData = &OnVideo;
        (void)QueltoStreamRegDataOutCallback(recv, &dataOut);
        ok = true;
    }
    // Streams go before the connections they were created on. The wire globals are cleared last,
    // because PacketOut dereferences them and a connection may still send while it is being
    // deleted.
    ~MediaPair()
    {
        if (send != nullptr) {
            (void)QueltoStreamDelete(conn[0], send);
        }
        if (recv != nullptr) {
            (void)QueltoStreamDelete(conn[1], recv);
        }
        for (QueltoConnHandle* c : conn) {
            if (c != nullptr) {
                (void)QueltoConnDelete(c);
            }
        }
        g_toA = g_toB = nullptr;
    }

    bool Feed()
    {
        QueltoVideoDataInfo v;
        std::memset(&v, 0, sizeof(v));
        v.payloadType = 96;
        // The step of 3000 is one frame at 30 fps on the 90 kHz clock usual for RTP video: 90000 /
        // 30.
        v.timestamp = 3000 * (frame + 1);
        v.frameId = frame + 1;
        // Frames 0, 60, 120 and so on get type 0 and no reference. The others refer to their
        // predecessor: ids are frame + 1, so at frame 5 the id is 6 and the reference is 5.
        v.frameType = frame % 60 == 0 ? 0 : 1;
        if (v.frameType != 0) {
            v.refCount = 1;
            v.refs[0].frameId = frame;
        }
        // Payloads are built on first use and then repeat: the first 64 calls each append one, and
        // call 65 has frame 64, index 0, and reuses the first.
        if (bytes.size() <= frame % 64) {
            bytes.push_back(FrameBytes(frame));
        }
        std::vector<uint8_t>& b = bytes[frame % 64];
        // Raised before the input call, so afterwards frame is the number of frames fed, which is
        // the total that callers pass to Pump.
        ++frame;
        return QueltoStreamInputVideoData(send, b.data(), static_cast<uint32_t>(b.size()), &v) == 0;
    }

    // Pumps both peers until `want` frames were delivered or 2 s passed.
    bool Pump(uint32_t want, Times& t)
    {
        const uint64_t deadline = NowNs() + 2000000000ull;
        uint32_t idle = 1;
        while (g_delivered < want) {
            if (NowNs() > deadline) {
                return false;
            }
            // The sender's last turn in the previous round may have left packets in toB, so a
            // non-empty ring would not show that this turn sent something; the change in pushed
            // does.
            const uint64_t before = toB.pushed;
            const uint64_t s0 = NowNs();
            (void)QueltoConnProcess(conn[0], nullptr, 1, &idle);
            const uint64_t s1 = NowNs();
            if (toB.pushed != before) {
                t.sendNs += s1 - s0;
                t.sentPackets += toB.pushed - before;
            }
            g_inRecv = true;
            while (!toB.Empty()) {
                QueltoPacketInfo p;
                std::memset(&p, 0, sizeof(p));
                // The packet is handed over in place, without a copy. head moves on only after the
                // call, so Push cannot reuse this slot while the receiver reads it.
                p.data = toB.slot[toB.head % Wire::kSlots].data();
                p.length = toB.len[toB.head % Wire::kSlots];
                const uint64_t r0 = NowNs();
                (void)QueltoConnRecvPacket(conn[1], &p);
                t.recvNs += NowNs() - r0;
                ++t.recvPackets;
                ++toB.head;
            }
            g_inRecv = false;
            (void)QueltoConnProcess(conn[1], nullptr, 1, &idle);
            // Only the receiver's second turn is timed. Comparing the count around it sorts its
            // time into deliverNs or quietNs; the turn before it enters neither sum.
            const uint32_t delivered = g_delivered;
            const uint64_t d0 = NowNs();
            (void)QueltoConnProcess(conn[1], nullptr, 6, &idle);
            const uint64_t d1 = NowNs();
            if (g_delivered != delivered) {
                t.deliverNs += d1 - d0;
                ++t.deliverTurns;
            } else {
                t.quietNs += d1 - d0;
                ++t.quietTurns;
            }
            // The way back to the sender must be drained for the connection to progress, but it is
            // not receive work and stays out of the timings.
            while (!toA.Empty()) {
                QueltoPacketInfo p;
                std::memset(&p, 0, sizeof(p));
                p.data = toA.slot[toA.head % Wire::kSlots].data();
                p.length = toA.len[toA.head % Wire::kSlots];
                (void)QueltoConnRecvPacket(conn[0], &p);
                ++toA.head;
            }
            (void)QueltoConnProcess(conn[0], nullptr, 6, &idle);
        }
        return true;
    }

    Wire toA;
    Wire toB;
    QueltoConnHandle* conn[2] = {nullptr, nullptr};
    QueltoStreamHandle* send = nullptr;
    QueltoStreamHandle* recv = nullptr;
    uint32_t frame = 0;
    std::vector<std::vector<uint8_t>> bytes;
    bool ok = false;
};

// The first frames open the path: the receive stream takes packets only once
// the connection gave it a bandwidth, and the kit's window grows.
bool WarmUp(MediaPair& pr)
{
    Times t;
    for (int i = 0; i < 30; ++i) {
        // The order matters: Feed raises pr.frame, and the || makes sure that Pump reads it
        // afterwards. The times gathered here are thrown away.
        if (!pr.Feed() || !pr.Pump(pr.frame, t)) {
            return false;
        }
    }
    return g_deliveredWrong == 0;
}

void BM_MediaRecv(benchmark::State& state)
{
    MediaPair pr;
    if (!pr.ok || !WarmUp(pr)) {
        state.SkipWithError("media pair did not start");
        return;
    }
    // The warm-up frames are already in both counters, so the share computed at the end works on
    // differences from here.
    const uint32_t inRecvBefore = g_deliveredInRecv;
    const uint32_t deliveredBefore = g_delivered;
    Times total;
    for (auto _ : state) {
        Times t;
        if (!pr.Feed() || !pr.Pump(pr.frame, t)) {
            state.SkipWithError("frame not delivered");
            break;
        }
        // Nanoseconds become the seconds the library expects: 40000 ns in packet-in and 10000 ns
        // in delivering turns give 0.00005 s, shown as 50 us. Quiet turns are left out.
        state.SetIterationTime(static_cast<double>(t.recvNs + t.deliverNs) / 1e9);
        total.recvNs += t.recvNs;
        total.deliverNs += t.deliverNs;
        total.deliverTurns += t.deliverTurns;
        total.quietNs += t.quietNs;
        total.quietTurns += t.quietTurns;
        total.recvPackets += t.recvPackets;
        total.sendNs += t.sendNs;
        total.sentPackets += t.sentPackets;
    }
    if (g_deliveredWrong != 0) {
        state.SkipWithError("a frame came out with the wrong length");
    }
    const double pkts = static_cast<double>(total.recvPackets);
    state.SetItemsProcessed(static_cast<int64_t>(total.recvPackets));
    state.counters["pkts_per_frame"] = pkts / static_cast<double>(state.iterations());
    state.counters["recv_ns_per_pkt"] =
        pkts > 0 ? static_cast<double>(total.recvNs + total.deliverNs) / pkts : 0.0;
    // Packet-in calls alone; the gap to recv_ns_per_pkt is the cost of the delivering turns spread
    // over the packets.
    state.counters["packet_in_ns_per_pkt"] = pkts > 0 ? static_cast<double>(total.recvNs) / pkts : 0.0;
    // What a turn costs without handing a frame out, for telling the frame's
    // own delivery from the turn's periodic work.
    state.counters["deliver_turn_ns"] =
        total.deliverTurns > 0 ? static_cast<double>(total.deliverNs) / static_cast<double>(total.deliverTurns) : 0.0;
    state.counters["quiet_turn_ns"] =
        total.quietTurns > 0 ? static_cast<double>(total.quietNs) / static_cast<double>(total.quietTurns) : 0.0;
    state.counters["frames_out_in_recv"] =
        static_cast<double>(g_deliveredInRecv - inRecvBefore) / static_cast<double>(g_delivered - deliveredBefore);
    // Packets per nanosecond scaled to seconds: 10 packets in 50000 ns of sending turns give
    // 200000.
    state.counters["send_pps"] = total.sendNs > 0 ? static_cast<double>(total.sentPackets) * 1e9 /
                                                        static_cast<double>(total.sendNs)
                                                  : 0.0;
}

// ---- the kit alone ----

// RTP datagrams of the media pair, grouped by frame, for the kit row to carry.
std::vector<std::vector<std::vector<uint8_t>>> CaptureFrames()
{
    // Declared outside the inner block because the pair's wire writes into it until the pair is
    // destroyed.
    std::vector<std::vector<uint8_t>> udp;
    {
        MediaPair pr(&udp);
        if (!pr.ok || !WarmUp(pr)) {
            return {};
        }
        // Drops the warm-up packets. The 60 frames that follow are numbers 30 to 89, so one of
        // them, frame 60, is of type 0.
        udp.clear();
        Times t;
        for (int i = 0; i < 60; ++i) {
            if (!pr.Feed() || !pr.Pump(pr.frame, t)) {
                return {};
            }
        }
    }
    std::vector<std::vector<std::vector<uint8_t>>> frames(1);
    for (const auto& u : udp) {
        std::vector<std::vector<uint8_t>> dgs;
        (void)plain_quic::ExtractDatagrams(u.data(), u.size(), 4, dgs);
        for (auto& d : dgs) {
            frames.back().push_back(std::move(d));
            const auto& last = frames.back().back();
            // Low seven bits of 72 to 95 are RTCP types 200 to 223 without their top bit. That bit
            // is set in RTCP too, so without this test type 200 would pass for an RTP packet with
            // the marker. Such datagrams stay in the current group but do not close it.
            const bool rtp = last.size() >= 12 && !((last[1] & 0x7F) >= 72 && (last[1] & 0x7F) <= 95);
            if (rtp && (last[1] & 0x80) != 0) {
                frames.emplace_back();  // the marker closes the frame
            }
        }
    }
    // A marker on the last RTP packet leaves a fresh empty group behind; this also makes the
    // result empty when nothing was captured.
    if (frames.back().empty()) {
        frames.pop_back();
    }
    return frames;
}

// One peer of the kit row. queue holds pointers to datagrams owned elsewhere and is only appended
// to, with next marking the first unsent one; received counts over the whole life of the pair.
struct KitEnd {
    lsquic_engine_t* engine = nullptr;
    lsquic_conn_t* conn = nullptr;
    Wire* out = nullptr;
    std::vector<const std::vector<uint8_t>*> queue;
    size_t next = 0;
    uint64_t received = 0;
};

// Returning the KitEnd as the connection context is what lets KitOf find it again in the later
// callbacks.
lsquic_conn_ctx_t* KitNewConn(void* ctx, lsquic_conn_t* c)
{
    auto* e = static_cast<KitEnd*>(ctx);
    e->conn = c;
    return reinterpret_cast<lsquic_conn_ctx_t*>(e);
}
KitEnd* KitOf(lsquic_conn_t* c) { return reinterpret_cast<KitEnd*>(lsquic_conn_get_ctx(c)); }
// The null pointer tells KitPair::Pump that the connection is gone, so it stops at once instead of
// waiting for the deadline.
void KitClosed(lsquic_conn_t* c) { KitOf(c)->conn = nullptr; }
lsquic_stream_ctx_t* KitNewStream(void*, lsquic_stream_t*) { return nullptr; }
void KitNoStream(lsquic_stream_t*, lsquic_stream_ctx_t*) {}

ssize_t KitDgWrite(lsquic_conn_t* c, void* buf, size_t sz, ExtInfo*)
{
    KitEnd* e = KitOf(c);
    // Either nothing is left or the next datagram does not fit. In both cases next stays put and
    // write interest goes off until Queue turns it on again.
    if (e->next >= e->queue.size() || e->queue[e->next]->size() > sz) {
        lsquic_conn_want_datagram_write(c, 0);
        return -1;
    }
    const std::vector<uint8_t>& d = *e->queue[e->next++];
    std::memcpy(buf, d.data(), d.size());
    if (e->next >= e->queue.size()) {
        lsquic_conn_want_datagram_write(c, 0);
    }
    return static_cast<ssize_t>(d.size());
}

// The bare datagram callback: counts and nothing else.
void KitDatagram(lsquic_conn_t* c, const void*, size_t, const ExtInfo*)
{
    ++KitOf(c)->received;
}

int KitSend(lsquic_conn_t* c, const unsigned char* payload, unsigned short len, const ExtInfo*)
{
    KitOf(c)->out->Push(payload, len);
    return 0;
}

// Packets leave through KitSend, so this callback accepts none.
int KitPacketsOut(void*, const struct lsquic_out_spec*, unsigned) { return -1; }

const lsquic_stream_if* KitIf()
{
    // The entries are positional and must follow the field order of lsquic_stream_if; the three
    // KitNoStream entries have the same type, so the compiler would not notice a swap among them.
    static const lsquic_stream_if sif = {
        KitNewConn, KitClosed,  KitNewStream, KitNoStream, KitNoStream, KitNoStream,
        KitDgWrite, KitDatagram, nullptr,     nullptr,     KitSend,
    };
    return &sif;
}

class KitPair {
public:
    KitPair()
    {
        lsquic_global_init(LSQUIC_GLOBAL_CLIENT);
        lsquic_engine_init_settings(&settings, 0);
        // Must come after lsquic_engine_init_settings, which fills the whole structure with
        // defaults.
        settings.es_datagrams = 1;
        // The outputs are crossed: what a sends lands in toB, which Pump feeds to b's engine, and
        // the reverse.
        a.out = &toB;
        b.out = &toA;
        KitEnd* ends[2] = {&a, &b};
        for (int i = 0; i < 2; ++i) {
            lsquic_engine_api api{};
            api.ea_settings = &settings;
            api.ea_stream_if = KitIf();
            api.ea_stream_if_ctx = ends[i];
            api.ea_packets_out = KitPacketsOut;
            api.ea_packets_out_ctx = ends[i];
            api.ea_alpn = "bench";
            api.ea_scid = i == 0 ? kIdA : kIdB;
            api.ea_dcid = i == 0 ? kIdB : kIdA;
            api.ea_cid_len = 4;
            ends[i]->engine = lsquic_engine_new(0, &api);
            if (ends[i]->engine == nullptr) {
                return;
            }
            (void)lsquic_engine_connect(ends[i]->engine, LSQVER_I001, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                        nullptr, 0, nullptr, 0);
            // The result of the connect call is ignored; KitNewConn must have stored the
            // connection by now, otherwise the pair counts as not started.
            if (ends[i]->conn == nullptr) {
                return;
            }
            lsquic_conn_set_mtu(ends[i]->conn, kMaxPacket);
        }
        ok = true;
    }
    ~KitPair()
    {
        // The engines go before the global cleanup. The wires and both KitEnds are still alive
        // here, as callbacks such as KitClosed need them during the destroy.
        for (KitEnd* e : {&a, &b}) {
            if (e->engine != nullptr) {
                lsquic_engine_destroy(e->engine);
            }
        }
        lsquic_global_cleanup();
    }

    // Stores addresses only, so frame must outlive the pair's use of it. Write interest has to be
    // switched on each time because KitDgWrite switches it off when the queue runs empty.
    void Queue(const std::vector<std::vector<uint8_t>>& frame)
    {
        for (const auto& d : frame) {
            a.queue.push_back(&d);
        }
        lsquic_conn_want_datagram_write(a.conn, 1);
    }

    // want is a running total of datagrams since the pair was built, as received is not reset
    // between calls.
    bool Pump(uint64_t want, Times& t)
    {
        const uint64_t deadline = NowNs() + 2000000000ull;
        while (b.received < want) {
            if (NowNs() > deadline || a.conn == nullptr || b.conn == nullptr) {
                return false;
            }
            lsquic_engine_process_conns(a.engine);
            while (!toB.Empty()) {
                const uint8_t* d = toB.slot[toB.head % Wire::kSlots].data();
                const size_t n = toB.len[toB.head % Wire::kSlots];
                const uint64_t r0 = NowNs();
                (void)lsquic_engine_packet_in(b.engine, d, n, nullptr, nullptr, nullptr, 0);
                t.recvNs += NowNs() - r0;
                ++t.recvPackets;
                ++toB.head;
            }
            lsquic_engine_process_conns(b.engine);
            while (!toA.Empty()) {
                (void)lsquic_engine_packet_in(a.engine, toA.slot[toA.head % Wire::kSlots].data(),
                                              toA.len[toA.head % Wire::kSlots], nullptr, nullptr, nullptr, 0);
                ++toA.head;
            }
        }
        return true;
    }

    lsquic_engine_settings settings;
    Wire toA;
    Wire toB;
    KitEnd a;
    KitEnd b;
    bool ok = false;
};

void BM_KitRecv(benchmark::State& state)
{
    // Static, so the capture runs once even though the library may call this function several
    // times to settle the iteration count, and the addresses that Queue stores stay valid.
    static const auto frames = CaptureFrames();
    if (frames.size() < 2) {
        state.SkipWithError("no datagrams captured from the media pair");
        return;
    }
    KitPair kp;
    if (!kp.ok) {
        state.SkipWithError("kit pair did not start");
        return;
    }
    Times warm;
    uint64_t want = 0;
    for (size_t i = 0; i < 30; ++i) {
        kp.Queue(frames[i % frames.size()]);
        want += frames[i % frames.size()].size();
        if (!kp.Pump(want, warm)) {
            state.SkipWithError("kit pair did not carry the datagrams");
            return;
        }
    }
    Times total;
    // Carries on where the warm-up stopped: with 60 groups the timed loop starts at index 30 and
    // wraps to 0 after 59.
    size_t f = 30;
    for (auto _ : state) {
        Times t;
        const auto& frame = frames[f++ % frames.size()];
        kp.Queue(frame);
        want += frame.size();
        if (!kp.Pump(want, t)) {
            state.SkipWithError("datagrams not delivered");
            break;
        }
        state.SetIterationTime(static_cast<double>(t.recvNs) / 1e9);
        total.recvNs += t.recvNs;
        total.recvPackets += t.recvPackets;
    }
    const double pkts = static_cast<double>(total.recvPackets);
    state.SetItemsProcessed(static_cast<int64_t>(total.recvPackets));
    state.counters["pkts_per_frame"] = pkts / static_cast<double>(state.iterations());
    state.counters["recv_ns_per_pkt"] = pkts > 0 ? static_cast<double>(total.recvNs) / pkts : 0.0;
}

}  // namespace

// Manual time makes the values from SetIterationTime the measured ones; otherwise the sender's
// work and the pumping would count as well.
BENCHMARK(BM_KitRecv)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MediaRecv)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
