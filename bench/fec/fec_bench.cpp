// Block FEC per group of 1200-byte packets: the FEC layer (blocks in place,
// trailers, pool packets, headers, delivery; on receive, the store, group
// tracking and the rebuild) beside the bare FLT codec on the same blocks and
// ISA-L's matrix code at the same k and m, in the same run.
// Args of every row: FEC type, k, m.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FLT.h"
#include "base/tarn_time.h"
#include "fec/fec_receiver.h"
#include "fec_wire.h"
#include "rtp/rtp_sender.h"

#ifdef KRX_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace {

using tarn::BufferPool;
using tarn::BufferWrapper;
using tarn::RtpPacket;
using Wrapper = BufferWrapper<RtpPacket>;

// Each row prepares its packets or blocks from seeded random data, times one encode, decode or
// send per iteration, and reports an error if the codec fails. The FEC layer rows work on pooled,
// reference-counted packets: DataPackets supplies the media packets, Stream receives the FEC
// packets, and Recovered counts what the receiver rebuilds. The bare codec rows use the plain
// buffers of Blocks instead. Decode rows share one loss pattern and compare rebuilt data with the
// originals outside the timed loop. KeyFrameSender joins planning, RTP writing and encoding for
// whole frames.
constexpr uint32_t kPacketLen = 1200;
const uint32_t kBlock = tarn::VexmarBlockBytes(kPacketLen);

void Label(benchmark::State& state, const char* who)
{
    const int64_t k = state.range(1), m = state.range(2);
    // Only the k data packets count as throughput, not the recovery output, so rows of the same
    // shape compare directly. For k = 10 that is 12000 bytes per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * kPacketLen);
    state.SetLabel(std::string(who) + " k=" + std::to_string(k) + " m=" + std::to_string(m) +
                   " len=" + std::to_string(kPacketLen));
}

// The worst loss: m data packets, spread over the group.
std::vector<uint32_t> WorstLoss(uint32_t k, uint32_t m)
{
    std::vector<uint32_t> lost;
    // No more than k data packets can be lost, and capping n at k also keeps the indices distinct.
    const uint32_t n = m < k ? m : k;
    for (uint32_t t = 0; t < n; ++t) {
        // Steps of k / n rounded down: k = 10 and m = 4 give packets 0, 2, 5 and 7. The product is
        // formed in 64 bits so that it cannot overflow.
        lost.push_back(static_cast<uint32_t>(static_cast<uint64_t>(t) * k / n));
    }
    return lost;
}

// Holds the codec of one version for a benchmark's lifetime.
struct Codec {
    explicit Codec(uint32_t type) : ok(tarntest::InitFltCodec(type) == 0) {}
    ~Codec()
    {
        // Only a successful initialisation is paired with a free.
        if (ok) {
            FLTFree();
        }
    }
    bool ok;
};

// The stream's side of the encoder: FEC packets from the pool, numbered on
// delivery; kept only when asked.
class Stream : public tarn::PacketDeliverCallback {
public:
    explicit Stream(BufferPool<RtpPacket>& pool) : m_pool(pool) {}
    ~Stream() override
    {
        // Gives back the references taken in DeliverFecPacket. The pool must therefore outlive
        // this object, which is why the benchmarks declare it first.
        for (Wrapper* w : kept) {
            w->DecReference();
        }
    }
    int32_t DeliverRawPacket(tarn::RawPacket&) override { return 0; }
    Wrapper* AllocateFecPacket(bool, uint32_t& headerLength) override
    {
        // A null result is passed on to the encoder; otherwise the packet is handed over with one
        // reference already taken.
        Wrapper* w = m_pool.AcquireBuffer(0);
        if (w != nullptr) {
            w->IncReference();
        }
        headerLength = tarn::kRtpHeaderLen;
        return w;
    }
    int32_t DeliverFecPacket(Wrapper& w, bool) override
    {
        ++delivered;
        // The encode row leaves keep off and so times only the counting here. The decode row turns
        // it on to collect complete packets for the receiver.
        if (keep) {
            RtpPacket* p = w.GetElement();
            p->seqNum = tarn::SeqType(nextSeq++);
            // The sequence number is set first because the header bytes below are written from the
            // packet's fields. They follow the RTP layout: sequence number in bytes 2 and 3,
            // timestamp in 4 to 7, SSRC in 8 to 11.
            p->data[0] = 0x80;
            p->data[1] = tarn::kFecPayloadType;
            tarn::AssignUWord16ToBuffer(p->data + 2, p->seqNum.LowSeqNum());
            tarn::AssignUWord32ToBuffer(p->data + 4, p->timestamp);
            tarn::AssignUWord32ToBuffer(p->data + 8, p->ssrc);
            // A reference of our own keeps the packet out of the pool for as long as it is listed
            // in kept.
            w.IncReference();
            kept.push_back(&w);
        }
        return 0;
    }
    uint64_t delivered = 0;
    bool keep = false;
    uint16_t nextSeq = 0;
    std::vector<Wrapper*> kept;

private:
    BufferPool<RtpPacket>& m_pool;
};

// k data packets of kPacketLen bytes from the pool, numbered from first.
struct DataPackets {
    DataPackets(BufferPool<RtpPacket>& pool, uint32_t k, uint16_t first)
    {
        // Seeding with k makes two objects of the same k and first sequence number byte for byte
        // equal. The decode row relies on this for its untouched copies.
        std::mt19937 rng(k);
        for (uint32_t i = 0; i < k; ++i) {
            Wrapper* w = pool.AcquireBuffer(0);
            *w->GetElement() = RtpPacket();
            w->IncReference();
            RtpPacket* p = w->GetElement();
            p->data[0] = 0x80;
            // Payload type 96, with the RTP marker bit set on the last packet of the group only:
            // 96 becomes 224 there.
            p->data[1] = static_cast<uint8_t>(96 | (i + 1 == k ? 0x80 : 0));
            p->seqNum = tarn::SeqType(static_cast<uint16_t>(first + i));
            tarn::AssignUWord16ToBuffer(p->data + 2, p->seqNum.LowSeqNum());
            p->timestamp = 90000;
            tarn::AssignUWord32ToBuffer(p->data + 4, p->timestamp);
            p->ssrc = 0x5eed0001;
            tarn::AssignUWord32ToBuffer(p->data + 8, p->ssrc);
            // The payload starts after the 12 header bytes, leaving 1188 random bytes per packet.
            for (uint32_t j = 12; j < kPacketLen; ++j) {
                p->data[j] = static_cast<uint8_t>(rng());
            }
            p->length = kPacketLen;
            p->payload = p->data + 12;
            p->payloadLen = kPacketLen - 12;
            // Both containers point at the same packets, but only this one is used to release
            // them. The list exists because the encoder takes its input in that form.
            packets.push_back(w);
            list.push_back(w);
        }
    }
    ~DataPackets()
    {
        for (Wrapper* w : packets) {
            w->DecReference();
        }
    }
    std::vector<Wrapper*> packets;
    tarn::FecPacketList list;
};

// Blocks of the bare codec rows: k data, m recovery, w work.
struct Blocks {
    // One store holds the blocks in the order data, recovery, work. With k = 10 and m = 4, data is
    // blocks 0 to 9, recovery 10 to 13, and work starts at 14. The pointers stay valid because the
    // store is never resized after construction.
    Blocks(uint32_t k, uint32_t m, uint32_t w) : store(k + m + w, std::vector<uint8_t>(kBlock)), data(k), rec(m), work(w)
    {
        std::mt19937 rng(k * 7 + m);
        for (auto& b : store) {
            for (auto& x : b) {
                x = static_cast<uint8_t>(rng());
            }
        }
        for (uint32_t i = 0; i < k; ++i) {
            data[i] = store[i].data();
        }
        for (uint32_t r = 0; r < m; ++r) {
            rec[r] = store[k + r].data();
        }
        for (uint32_t i = 0; i < w; ++i) {
            work[i] = store[k + m + i].data();
        }
    }
    std::vector<std::vector<uint8_t>> store;
    std::vector<uint8_t*> data, rec, work;
};

void BM_FecEncode(benchmark::State& state)
{
    const uint32_t type = state.range(0), k = state.range(1), m = state.range(2);
    BufferPool<RtpPacket> pool;
    Stream stream(pool);
    tarntest::FixedFecEncoder enc(type);
    enc.RegisterDeliverCallback(&stream);
    enc.RegisterPacketPool(&pool);
    enc.SetFecNum(m);
    DataPackets data(pool, k, 1000);
    // The same packets are encoded again in each iteration, so packet creation is not timed.
    for (auto _ : state) {
        if (enc.InputFrame(data.list, tarn::GroupInfo(3, false)) != 0) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    // Each iteration must deliver exactly m FEC packets. This catches an encoder that returns
    // success but produces too few or too many.
    if (stream.delivered != static_cast<uint64_t>(state.iterations()) * m) {
        state.SkipWithError("FEC packets missing");
    }
    Label(state, "fec");
}

void BM_FltEncode(benchmark::State& state)
{
    const uint32_t type = state.range(0), k = state.range(1), m = state.range(2);
    Codec codec(type);
    const uint32_t w = FLTEncodeWorkCnt(k, m);
    // No recovery blocks are requested, since the codec writes its output into the work blocks.
    Blocks b(k, 0, w);
    // The two null pointers are the data and recovery inputs that only decoding fills in; see
    // BM_FltDecode.
    FLT::VexmarInfo info{kBlock, k, m, w, nullptr, nullptr};
    for (auto _ : state) {
        if (FLTEncode(b.data.data(), b.work.data(), info) != 0) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    Label(state, "flt");
}

// The receive side for one group: the FEC packets tracked, the group
// gathered from a filled store and its lost packets rebuilt.
class Recovered : public tarn::FecEventProcessCallback {
public:
    void NeedKeyFrame() override { ++keyFrames; }
    void OnRecoverdPackets(tarn::FecPacketList& packets) override
    {
        count += packets.size();
        if (check != nullptr) {
            for (Wrapper* w : packets) {
                RtpPacket* p = w->GetElement();
                // The distance from the first original is the index in the group: packet 1003 in a
                // group starting at 1000 is number 3. A negative distance turns into a huge
                // unsigned value and fails the bound below.
                uint32_t i = static_cast<uint32_t>(p->seqNum - check->front()->GetElement()->seqNum);
                if (i < check->size()) {
                    const RtpPacket* o = (*check)[i]->GetElement();
                    // The length is compared first, so memcmp runs only on packets of equal
                    // length.
                    wrong += (p->length != o->length || std::memcmp(p->data, o->data, o->length) != 0) ? 1 : 0;
                }
            }
        }
    }
    uint64_t count = 0;
    uint64_t keyFrames = 0;
    uint64_t wrong = 0;
    // Null switches the comparison off, so the timed passes only count packets.
    const std::vector<Wrapper*>* check = nullptr;
};

void BM_FecDecode(benchmark::State& state)
{
    const uint32_t type = state.range(0), k = state.range(1), m = state.range(2);
    BufferPool<RtpPacket> pool;
    Codec codec(type);
    Stream stream(pool);
    stream.keep = true;
    // FEC packets continue the numbering after the data: with k = 10 the data uses 1000 to 1009
    // and the FEC starts at 1010.
    stream.nextSeq = static_cast<uint16_t>(1000 + k);
    tarntest::FixedFecEncoder enc(type);
    enc.RegisterDeliverCallback(&stream);
    enc.SetFecNum(m);
    DataPackets data(pool, k, 1000);
    // Originals to compare against: the same bytes, never encoded.
    DataPackets copies(pool, k, 1000);
    // The data packets are encoded once, before any timing. The rest of the row needs all m FEC
    // packets, because m data packets are going to be missing.
    if (enc.InputFrame(data.list, tarn::GroupInfo(3, false)) != 0 || stream.kept.size() != m) {
        state.SkipWithError("encode failed");
        return;
    }
    auto recv = tarn::FecReceiver::Create(type, 0, tarn::TarnPacketId());
    auto store = std::make_shared<tarn::PacketBuffer>();
    store->EnableBigSeqNum(false);
    Recovered events;
    recv->RegisterPacketBuffer(store);
    recv->RegisterPacketPool(&pool);
    recv->RegisterEventCallback(&events);
    std::vector<bool> lost(k, false);
    for (uint32_t i : WorstLoss(k, m)) {
        lost[i] = true;
    }
    // Only surviving packets enter the store. The lost ones are simply never put in, so the
    // receiver has to rebuild them.
    for (uint32_t i = 0; i < k; ++i) {
        if (!lost[i]) {
            store->InputPacket(data.packets[i]->GetElement()->seqNum, data.packets[i]);
        }
    }
    for (Wrapper* w : stream.kept) {
        store->InputPacket(w->GetElement()->seqNum, w);
    }
    recv->UpdateBuildInfo(data.packets[0]->GetElement()->seqNum, 90000);
    // One full receive pass over the same group. Reinit comes first so that the FEC packets of the
    // previous pass can be fed in again, and ProcessEvent then follows once all of them are in.
    auto once = [&]() {
        recv->Reinit();
        for (Wrapper* w : stream.kept) {
            tarn::QueltoStreamFrameStatus status = tarn::kStreamFrameNone;
            recv->InputPacket(*w, status);
        }
        recv->ProcessEvent(tarn::SteadyMS());
    };
    // A first, untimed pass compares the rebuilt packets with the copies. The timed passes then
    // skip the comparison, whose cost would otherwise be measured too.
    events.check = &copies.packets;
    once();
    events.check = nullptr;
    if (events.count != m || events.wrong != 0 || events.keyFrames != 0) {
        state.SkipWithError("decode wrong");
        return;
    }
    for (auto _ : state) {
        once();
        benchmark::ClobberMemory();
    }
    // The extra one stands for the untimed pass, as count is not reset: 100 iterations with m = 4
    // must give 404 packets. A request for a key frame also counts as failure.
    if (events.count != (static_cast<uint64_t>(state.iterations()) + 1) * m || events.keyFrames != 0) {
        state.SkipWithError("decode failed");
    }
    Label(state, "fec");
}

void BM_FltDecode(benchmark::State& state)
{
    const uint32_t type = state.range(0), k = state.range(1), m = state.range(2);
    Codec codec(type);
    const uint32_t ew = FLTEncodeWorkCnt(k, m), dw = FLTDecodeWorkCnt(k, m);
    // The same work blocks serve the encode below and the timed decode, so there must be enough
    // for whichever needs more.
    Blocks b(k, m, ew > dw ? ew : dw);
    FLT::VexmarInfo enc{kBlock, k, m, ew, nullptr, nullptr};
    if (FLTEncode(b.data.data(), b.work.data(), enc) != 0) {
        state.SkipWithError("encode failed");
        return;
    }
    // The recovery data has to be moved out of the work blocks, because decoding uses those for
    // its own output.
    for (uint32_t r = 0; r < m; ++r) {
        std::memcpy(b.rec[r], b.work[r], kBlock);
    }
    // Only the pointers are copied. A null entry marks a lost block for the decoder, while b.data
    // still reaches the original bytes for the final comparison.
    std::vector<uint8_t*> dp(b.data);
    for (uint32_t i : WorstLoss(k, m)) {
        dp[i] = nullptr;
    }
    FLT::VexmarInfo info{kBlock, k, m, dw, dp.data(), b.rec.data()};
    for (auto _ : state) {
        if (FLTDecode(b.work.data(), info) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    // A rebuilt block is found in the work block with the index of the lost data block. The check
    // looks at the result of the last iteration.
    for (uint32_t i : WorstLoss(k, m)) {
        if (std::memcmp(b.work[i], b.data[i], kBlock) != 0) {
            state.SkipWithError("decode wrong");
        }
    }
    Label(state, "flt");
}

// A 200 KB key frame through the send side at 10 % loss: planning, the RTP
// writer for each data packet, the encoder with its FEC packets under the
// writer's header. What the send stream adds (queues, pacing) is not here.
class KeyFrameSender : public tarn::PacketDeliverCallback {
public:
    explicit KeyFrameSender(uint32_t type) : m_sender(1)
    {
        tarn::TarnRtpParams params;
        params.pt = 96;
        params.enableBwe = type == 1 ? 1 : 0;
        m_sender.SetRtpParams(params);
        // The encoder gets its type, callback and pool before the network status, so all of them
        // are in place by the time the loss figure arrives.
        m_enc = tarn::FecEncBase::Create(type, 0, tarn::TarnPacketId());
        m_enc->SetFecType(type, 0);
        m_enc->RegisterDeliverCallback(this);
        m_enc->RegisterPacketPool(&m_pool);
        tarn::NetworkStatus status;
        status.loss = 10.0f;
        status.rtt = 40;
        m_enc->UpdateNetworkStatus(status);
    }
    bool Send(const std::vector<uint8_t>& frame, uint32_t ts)
    {
        m_enc->SetMaxDivideLength(1200);
        tarn::TarnFrameInfo info;
        info.data = const_cast<uint8_t*>(frame.data());
        info.length = static_cast<uint32_t>(frame.size());
        info.timestamp = ts;
        tarn::FrameFecInfo plan;
        // The probe packet carries no payload. It only serves to learn how long the header
        // extension will be, which the plan needs before the frame can be cut.
        tarn::RawPacket probe;
        probe.payloadType = 96;
        uint8_t flags = 0;
        uint32_t extLen = 0;
        m_sender.CalcExtHeaderLen(probe, flags, extLen, false);
        plan.fixedFecHeadLen = m_enc->GetMaxFixedFecHeadLen(static_cast<uint16_t>(extLen));
        // A piece length of zero is rejected here because the loop below would never advance.
        if (m_enc->CalcFecInfo(info, plan) != 0 || plan.nalDivLen == 0) {
            return false;
        }
        for (uint32_t off = 0; off < frame.size(); off += plan.nalDivLen) {
            // The last piece takes what remains. If the plan gave 1100 bytes, the 200000-byte
            // frame would make 182 packets, the last with 900 bytes.
            uint32_t len = std::min<uint32_t>(plan.nalDivLen, static_cast<uint32_t>(frame.size()) - off);
            bool last = off + len >= frame.size();
            Wrapper* w = Acquire();
            if (w == nullptr) {
                return false;
            }
            tarn::RawPacket raw;
            raw.payloadType = 96;
            raw.timestamp = ts;
            raw.marker = last ? 1 : 0;
            raw.AddPiece(frame.data() + off, len);
            tarn::ExtE2EInfo e2e;
            bool ok = m_sender.BuildPacket(raw, *w->GetElement(), e2e) == 0;
            ++dataPackets;
            if (ok) {
                // The last flag tells the encoder that the frame ends with this packet. FEC
                // packets come back through AllocateFecPacket and DeliverFecPacket.
                m_enc->InputPacket(*w, last);
            }
            // Our reference is dropped on success and failure alike, before the early return, so
            // that a failed build does not keep the packet from the pool.
            w->DecReference();
            if (!ok) {
                return false;
            }
        }
        return true;
    }
    int32_t DeliverRawPacket(tarn::RawPacket&) override { return 0; }
    Wrapper* AllocateFecPacket(bool, uint32_t& headerLength) override
    {
        tarn::RawPacket raw;
        raw.payloadType = tarn::kFecPayloadType;
        raw.fecFlag = 1;
        uint8_t flags = 0;
        uint32_t extLen = 0;
        // The extension length is computed for a packet marked as FEC, so the encoder leaves
        // exactly the header room this packet's own flags call for.
        m_sender.CalcExtHeaderLen(raw, flags, extLen, false);
        headerLength = tarn::kRtpHeaderLen + extLen;
        return Acquire();
    }
    int32_t DeliverFecPacket(Wrapper& w, bool) override
    {
        m_sender.BuildFecPacket(*w.GetElement(), false);
        ++fecPackets;
        return 0;
    }
    uint64_t dataPackets = 0;
    uint64_t fecPackets = 0;

private:
    // Takes a pool packet with one reference held for the caller, or returns null when the pool
    // has none to give.
    Wrapper* Acquire()
    {
        Wrapper* w = m_pool.AcquireBuffer(0);
        if (w != nullptr) {
            w->IncReference();
        }
        return w;
    }
    // Declared before the encoder, so it is destroyed after the encoder that was given its
    // address.
    BufferPool<RtpPacket> m_pool;
    tarn::RtpSender m_sender;
    std::unique_ptr<tarn::FecEncBase> m_enc;
};

void BM_KeyFrameSend(benchmark::State& state)
{
    const uint32_t type = state.range(0);
    KeyFrameSender sender(type);
    std::vector<uint8_t> frame(200000);
    std::mt19937 rng(5);
    for (uint8_t& b : frame) {
        b = static_cast<uint8_t>(rng());
    }
    uint32_t ts = 0;
    for (auto _ : state) {
        // Each frame gets a new timestamp, so successive sends of the same bytes count as
        // different frames.
        if (!sender.Send(frame, ts += 3000)) {
            state.SkipWithError("send failed");
            break;
        }
    }
    const double frames = static_cast<double>(state.iterations());
    // The totals are divided by the iterations to give packets per frame. The ratio of the two
    // counters shows how much redundancy the plan chose.
    state.counters["data_pkts"] = sender.dataPackets / frames;
    state.counters["fec_pkts"] = sender.fecPackets / frames;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200000);
    // These rows have only the type argument, so they cannot use Label, which reads k and m from
    // the second and third.
    state.SetLabel("fec type=" + std::to_string(type) + " key frame 200000 bytes, loss 10%");
}

#ifdef KRX_HAVE_ISAL
// ISA-L's AVX-512 routines can leave the upper vector state dirty, which
// slows every later legacy-SSE instruction: clear it after each ISA-L row.
__attribute__((target("avx"))) void ClearUpperState()
{
    __builtin_ia32_vzeroupper();
}

// Declared at the top of each ISA-L row, so its destructor runs on every way out. The CPU is asked
// first because vzeroupper is itself an AVX instruction and would be illegal without that support.
struct AfterIsal {
    ~AfterIsal()
    {
        if (__builtin_cpu_supports("avx")) {
            ClearUpperState();
        }
    }
};

void BM_IsalEncode(benchmark::State& state)
{
    AfterIsal clear;
    const int k = state.range(1), m = state.range(2);
    // The matrix has one row of k coefficients per block, data and recovery, and the tables take
    // 32 bytes per recovery coefficient. For k = 10 and m = 4 that is 140 and 1280 bytes.
    std::vector<uint8_t> a((k + m) * k), tbls(32 * k * m);
    gf_gen_cauchy1_matrix(a.data(), k + m, k);
    // The first k rows are the identity and reproduce the data itself, so the tables start at row
    // k, where the recovery rows begin.
    ec_init_tables(k, m, &a[k * k], tbls.data());
    Blocks b(k, m, 0);
    for (auto _ : state) {
        ec_encode_data(kBlock, k, m, tbls.data(), b.data.data(), b.rec.data());
        benchmark::ClobberMemory();
    }
    Label(state, "isal");
}

// What a receiver does per group: invert the surviving rows, build the
// tables, decode.
void BM_IsalDecode(benchmark::State& state)
{
    AfterIsal clear;
    const int k = state.range(1), m = state.range(2);
    std::vector<uint8_t> a((k + m) * k), tbls(32 * k * m);
    gf_gen_cauchy1_matrix(a.data(), k + m, k);
    ec_init_tables(k, m, &a[k * k], tbls.data());
    Blocks b(k, m, m);
    // Real recovery blocks are needed as decoder input, so they are made once before timing
    // starts.
    ec_encode_data(kBlock, k, m, tbls.data(), b.data.data(), b.rec.data());
    const std::vector<uint32_t> lost = WorstLoss(k, m);
    std::vector<bool> isLost(k, false);
    for (uint32_t i : lost) {
        isLost[i] = true;
    }
    std::vector<uint8_t> mat(k * k), inv(k * k), dec(k * m), dtbls(32 * k * m);
    std::vector<uint8_t*> src(k), out(lost.size());
    for (size_t e = 0; e < lost.size(); ++e) {
        out[e] = b.work[e];
    }
    for (auto _ : state) {
        int row = 0, r = 0;
        // Surviving data rows come first, and src lists the blocks in the same order as the matrix
        // rows. If the two orders differed, the inverse would be applied to the wrong blocks.
        for (int i = 0; i < k; ++i) {
            if (isLost[i]) {
                continue;
            }
            std::memcpy(&mat[row * k], &a[i * k], k);
            src[row++] = b.data[i];
        }
        // Recovery rows fill the places of the lost ones until the matrix is square. With k = 10
        // and packets 0, 2, 5 and 7 lost, six data rows are followed by recovery rows 0 to 3.
        for (; row < k; ++row, ++r) {
            std::memcpy(&mat[row * k], &a[(k + r) * k], k);
            src[row] = b.rec[r];
        }
        if (gf_invert_matrix(mat.data(), inv.data(), k) != 0) {
            state.SkipWithError("singular");
            break;
        }
        // Row i of the inverse expresses data block i through the blocks in src, so only the rows
        // of the lost blocks are needed.
        for (size_t e = 0; e < lost.size(); ++e) {
            std::memcpy(&dec[e * k], &inv[lost[e] * k], k);
        }
        ec_init_tables(k, static_cast<int>(lost.size()), dec.data(), dtbls.data());
        // Decoding is the same matrix product as encoding, only with the inverse's rows as
        // coefficients. Output e is the block lost[e].
        ec_encode_data(kBlock, k, static_cast<int>(lost.size()), dtbls.data(), src.data(), out.data());
        benchmark::ClobberMemory();
    }
    for (size_t e = 0; e < lost.size(); ++e) {
        if (std::memcmp(out[e], b.data[lost[e]], kBlock) != 0) {
            state.SkipWithError("decode wrong");
        }
    }
    Label(state, "isal");
}
#endif

void AllShapes(benchmark::internal::Benchmark* b)
{
    // The last shape has 360 blocks in a group and runs with type 2; the others use type 1. It has
    // no ISA-L counterpart.
    b->Args({1, 10, 4})->Args({1, 32, 8})->Args({1, 100, 20})->Args({2, 300, 60});
}

// ISA-L codes only k + m up to 256.
void IsalShapes(benchmark::internal::Benchmark* b)
{
    b->Args({1, 10, 4})->Args({1, 32, 8})->Args({1, 100, 20});
}

BENCHMARK(BM_FecEncode)->Apply(AllShapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FltEncode)->Apply(AllShapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FecDecode)->Apply(AllShapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FltDecode)->Apply(AllShapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyFrameSend)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
#ifdef KRX_HAVE_ISAL
BENCHMARK(BM_IsalEncode)->Apply(IsalShapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsalDecode)->Apply(IsalShapes)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
