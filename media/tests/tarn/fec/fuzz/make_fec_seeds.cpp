// Writes the seed corpus of the FEC and RED fuzz targets from our own
// writers: block FEC groups with some packets left out, and RED packets.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fec/fec_enc_red.h"
#include "fec_wire.h"

using namespace tarn;
using tarntest::Datagram;

namespace {

void Write(const std::string& path, const std::vector<uint8_t>& d)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        fwrite(d.data(), 1, d.size(), f);
        fclose(f);
    }
}

struct GroupSeed {
    const char* name;
    uint32_t type;
    bool bwe;
    // len is the upper bound of a payload's random size, not its exact size.
    uint32_t k, m, len;
    // Positions in the group, data first and then FEC: with k = 6, position 7 is the second FEC
    // packet.
    std::vector<uint32_t> lost;
};

bool WriteGroup(const std::string& dir, const GroupSeed& s, std::mt19937& rng)
{
    // Numbering starts near the top of the 16-bit range, so the 264-packet group crosses the wrap
    // while the short groups stay below it.
    tarntest::FecWire wire(s.type, s.bwe, 65500);
    std::vector<Datagram> payloads(s.k);
    for (Datagram& p : payloads) {
        // Sizes run from 1 to len, so no payload is empty.
        p.resize(1 + rng() % s.len);
        for (uint8_t& b : p) {
            b = static_cast<uint8_t>(rng());
        }
    }
    std::vector<Datagram> out;
    if (wire.SendGroup(payloads, 90000, s.m, out) != 0) {
        return false;
    }
    std::vector<Datagram> kept;
    for (uint32_t i = 0; i < out.size(); ++i) {
        bool lost = false;
        for (uint32_t x : s.lost) {
            lost = lost || x == i;
        }
        if (!lost) {
            kept.push_back(out[i]);
        }
    }
    // These must stay the bits the block FEC target reads from its first byte: type 1 with BWE
    // gives 2, type 2 without it gives 1.
    uint8_t options = static_cast<uint8_t>((s.type == 2 ? 1 : 0) | (s.bwe ? 2 : 0));
    Write(dir + "/" + s.name, tarntest::FuzzRecords(options, kept));
    return true;
}

struct RedSink : PacketDeliverCallback {
    int32_t DeliverRawPacket(RawPacket&) override { return 0; }
    int32_t DeliverRedPacket(BufferWrapper<RtpPacket>& w) override
    {
        // The bytes are copied out, so the datagrams don't depend on the pooled buffer being kept.
        sent.emplace_back(w.GetElement()->data, w.GetElement()->data + w.GetElement()->length);
        return 0;
    }
    std::vector<Datagram> sent;
};

void WriteRed(const std::string& dir)
{
    BufferPool<RtpPacket> pool;
    RedSink sink;
    FecEncRed enc(0, TarnPacketId());
    enc.RegisterPacketPool(&pool);
    enc.RegisterDeliverCallback(&sink);
    // One below the first packet's number, 100.
    enc.SetInitSeq(99);
    enc.SetMinRedRate(300);
    uint32_t bw = 0;
    enc.SetBandWidth(128, bw);
    const uint32_t lens[] = {200, 180, 300, 60, 1100, 1100};
    uint32_t ts = 0;
    for (uint32_t i = 0; i < sizeof(lens) / sizeof(lens[0]); ++i) {
        BufferWrapper<RtpPacket>* w = pool.AcquireBuffer(0);
        *w->GetElement() = RtpPacket();
        w->IncReference();
        RtpPacket* p = w->GetElement();
        p->data[0] = 0x80;
        p->data[1] = 111;
        AssignUWord16ToBuffer(p->data + 2, static_cast<uint16_t>(100 + i));
        // The timestamps come out as 960, 1920, 2880, 146880, 147840 and 148800.
        ts += i == 3 ? 3 * 48000 : 960;  // one long pause
        AssignUWord32ToBuffer(p->data + 4, ts);
        AssignUWord32ToBuffer(p->data + 8, 0xabcdef01);
        for (uint32_t j = 12; j < lens[i]; ++j) {
            p->data[j] = static_cast<uint8_t>(i * 7 + j);
        }
        p->length = lens[i];
        p->seqNum = SeqType(static_cast<uint16_t>(100 + i));
        p->timestamp = ts;
        p->ssrc = 0xabcdef01;
        enc.InputPacket(*w, true);
        w->DecReference();
    }
    for (size_t i = 0; i < sink.sent.size(); ++i) {
        // RED seeds are bare datagrams: their target takes the whole input as one packet, with no
        // options byte or length fields.
        Write(dir + "/red" + std::to_string(i), sink.sent[i]);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // The first argument is the directory for block FEC seeds, the second the one for RED seeds.
    // Neither is created here.
    if (argc < 3) {
        return 1;
    }
    // The fixed seed gives the same payloads on every run.
    std::mt19937 rng(2024);
    // Each group loses no more than its m packets and keeps at least one FEC packet, so enough
    // arrives to rebuild it. k = 260 doesn't fit the one-byte k of the short FEC header.
    const GroupSeed groups[] = {
        {"type1_k4m2", 1, false, 4, 2, 1000, {1}},
        {"type1_k6m3_bwe", 1, true, 6, 3, 1200, {0, 3, 7}},
        {"type1_k5m2_fec_only", 1, false, 5, 2, 300, {0, 1}},
        {"type2_k3m2", 2, false, 3, 2, 800, {2}},
        {"type2_k260m4_long", 2, false, 260, 4, 16, {5, 100, 261}},
    };
    for (const GroupSeed& g : groups) {
        if (!WriteGroup(argv[1], g, rng)) {
            fprintf(stderr, "seed %s failed\n", g.name);
            return 1;
        }
    }
    WriteRed(argv[2]);
    return 0;
}
