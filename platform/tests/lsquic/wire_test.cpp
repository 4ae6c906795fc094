// Wire format: varints, packet numbers, headers and every frame's writer
// against its reader, with truncated and overlong input.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "lsquic_parse.h"
#include "lsquic_varint.h"

namespace {

const parse_funcs &pf = lsquic_parse_funcs_ietf_v1;

// Takes two hex digits at a time, so "4025" gives 0x40, 0x25. A lone last digit is dropped, and
// std::stoi throws if a pair does not start with a hex digit.
std::vector<unsigned char> hex(const char *s)
{
    std::vector<unsigned char> v;
    for (; s[0] && s[1]; s += 2)
        v.push_back((unsigned char) std::stoi(std::string(s, 2), nullptr, 16));
    return v;
}

// Copies input to a heap buffer of exactly its size, so that ASan sees any
// read past the end.
struct Exact
{
    // For n = 0 one byte is allocated and nothing is copied, so the readers get a real pointer
    // together with a length of 0.
    explicit Exact(const unsigned char *p, size_t n) : buf(new unsigned char[n ? n : 1]), len(n)
    { if (n) memcpy(buf.get(), p, n); }
    std::unique_ptr<unsigned char[]> buf;
    size_t len;
};

TEST(Varint, Rfc9000A1Vectors)
{
    // The top two bits of the first byte give the length and the rest is the value: 0x7bbd starts
    // with 01, so it has two bytes and holds 0x3bbd = 15293. The last two rows are both 37, once
    // in the shortest form and once in two bytes, so the reader has to accept longer forms than
    // needed.
    struct { const char *hex; uint64_t value; } cases[] = {
        { "c2197c5eff14e88c", 151288809941952652ull },
        { "9d7f3e7d", 494878333 },
        { "7bbd", 15293 },
        { "25", 37 },
        { "4025", 37 },
    };
    for (auto &c : cases)
    {
        auto in = hex(c.hex);
        Exact e(in.data(), in.size());
        uint64_t v = 0;
        EXPECT_EQ((int) in.size(), vint_read(e.buf.get(), e.buf.get() + e.len, &v)) << c.hex;
        EXPECT_EQ(c.value, v) << c.hex;
        // Writing in the same length gives the same bytes.
        unsigned char out[8];
        // The length is passed explicitly because the shortest form of 37 is one byte, which could
        // not reproduce 0x4025.
        ASSERT_EQ((int) in.size(), vint_write_len(out, sizeof(out), c.value, (unsigned) in.size()));
        EXPECT_EQ(0, memcmp(out, in.data(), in.size())) << c.hex;
    }
}

TEST(Varint, LengthBoundariesAndShortInput)
{
    // The values sit on both sides of each change of length: 63 fits in one byte and 64 needs two,
    // 16383 fits in two and 16384 needs four. lens holds the expected size at the same index, so
    // both arrays must be extended together.
    const uint64_t values[] = { 0, 63, 64, 16383, 16384, (1ull << 30) - 1, 1ull << 30,
                                VINT_MAX_VALUE };
    const unsigned lens[] = { 1, 1, 2, 2, 4, 4, 8, 8 };
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i)
    {
        EXPECT_EQ(lens[i], vint_size(values[i]));
        unsigned char buf[8];
        ASSERT_EQ((int) lens[i], vint_write(buf, sizeof(buf), values[i]));
        uint64_t v;
        EXPECT_EQ((int) lens[i], vint_read(buf, buf + lens[i], &v));
        EXPECT_EQ(values[i], v);
        // Starts at n = 0, so empty input must be refused as well.
        for (unsigned n = 0; n < lens[i]; ++n)
        {
            Exact e(buf, n);
            EXPECT_EQ(-1, vint_read(e.buf.get(), e.buf.get() + n, &v)) << values[i] << " " << n;
        }
        // One byte too little room must fail. For the one-byte values that means no room at all.
        EXPECT_EQ(-1, vint_write(buf, lens[i] - 1, values[i]));
    }
    unsigned char buf[8];
    // 2^62 has no encoding. The size function reports this as 0, while the writer returns -1.
    EXPECT_EQ(0u, vint_size(VINT_MAX_VALUE + 1));
    EXPECT_EQ(-1, vint_write(buf, sizeof(buf), VINT_MAX_VALUE + 1));
    // One byte leaves six bits for the value, so 63 is the largest it can hold. The writer must
    // refuse a forced length that is too short and not cut the value.
    EXPECT_EQ(-1, vint_write_len(buf, sizeof(buf), 64, 1));
}

TEST(PacketNumber, Rfc9000A3AndEncodingLength)
{
    // The arguments are the truncated number, its width in bits and the largest number seen. The
    // next expected number is 0xa82f30eb, and 0xa82f9b32 lies 0x6a47 above it, less than half of
    // the 0x10000 window, so the upper bits stay as they are.
    EXPECT_EQ(0xa82f9b32ull, lsquic_restore_packno(0x9b32, 16, 0xa82f30ea));
    // Around wrap points of the window.
    EXPECT_EQ(0x100ull, lsquic_restore_packno(0x00, 8, 0xff));
    // After 0x100 the number 0x101 is expected. 0xff is 2 away from it and 0x1ff is 254 away, so
    // the result goes back across the wrap point.
    EXPECT_EQ(0xffull, lsquic_restore_packno(0xff, 8, 0x100));
    EXPECT_EQ(5ull, lsquic_restore_packno(5, 8, 0));
    // RFC 9000 A.2: 0xac5c02 with 0xabe8b3 acknowledged needs 2 bytes, and
    // 0xace8fe needs 3.
    EXPECT_EQ(PACKNO_BITS_1, pf.pf_calc_packno_bits(0xac5c02, 0xabe8b3 + 1));
    // The second argument is the first number not yet acknowledged, hence the + 1. The encoding
    // must cover twice the distance to the largest acknowledged number: 29519 doubled is 59038 and
    // fits in 16 bits, while 65611 doubled is 131222 and does not.
    EXPECT_EQ(PACKNO_BITS_2, pf.pf_calc_packno_bits(0xace8fe, 0xabe8b3 + 1));
    EXPECT_EQ(PACKNO_BITS_0, pf.pf_calc_packno_bits(0, 0));
}

TEST(PacketHeader, ShortHeaderRoundTripAndRefusals)
{
    lsquic_cid_t dcid{};
    dcid.len = 4;
    memcpy(dcid.idbuf, "\x78\x56\x34\x12", 4);
    // The enum value is the number of packet number bytes less one, which is why bits + 1 appears
    // in the checks below.
    for (int bits = PACKNO_BITS_0; bits <= PACKNO_BITS_3; ++bits)
    {
        unsigned char buf[32];
        // Keeps just the bytes that the chosen length can carry: 0x67, 0x4567, 0x234567 and then
        // the whole 0x1234567.
        const lsquic_packno_t packno = 0x1234567 & ((1ull << (8 * (bits + 1))) - 1);
        const int w = pf.pf_gen_reg_pkt_header(buf, sizeof(buf), &dcid, packno,
                                               (enum packno_bits) bits, 0);
        ASSERT_EQ((int) pf.pf_packout_header_size(4, (enum packno_bits) bits), w);
        packin_header hdr;
        // A short header does not carry the length of its connection ID, so the caller has to pass
        // the 4.
        ASSERT_EQ(0, pf.pf_parse_packet_in_begin(buf, (size_t) w, 4, &hdr));
        EXPECT_EQ(HETY_SHORT, hdr.type);
        EXPECT_EQ((unsigned) bits + 1, hdr.pn_len);
        // One flags byte plus the 4-byte ID. The packet number is not counted here, so the value
        // is the same for all four lengths.
        EXPECT_EQ(5u, hdr.header_sz);
        EXPECT_EQ(0, memcmp(hdr.dcid.idbuf, dcid.idbuf, 4));
        // Prefixes of 5 bytes or more hold the complete flags and ID but not the whole packet
        // number, and they must be refused too.
        for (int n = 0; n < w; ++n)
        {
            Exact e(buf, (size_t) n);
            EXPECT_EQ(-1, pf.pf_parse_packet_in_begin(e.buf.get(), e.len, 4, &hdr));
        }
        EXPECT_EQ(-1, pf.pf_gen_reg_pkt_header(buf, (size_t) w - 1, &dcid, packno,
                                               (enum packno_bits) bits, 0));
    }
    // Six bytes are enough for flags, a 4-byte ID and a one-byte packet number, so the refusal
    // comes from the clear 0x40 bit and not from the length.
    const unsigned char no_fixed_bit[] = { 0x00, 1, 2, 3, 4, 5 };
    packin_header hdr;
    EXPECT_EQ(-1, pf.pf_parse_packet_in_begin(no_fixed_bit, sizeof(no_fixed_bit), 4, &hdr));
}

TEST(PacketHeader, LongHeaderVersionTypeAndIds)
{
    // Initial packet, version 1, DCID 8 bytes, SCID 3 bytes.
    auto in = hex("c000000001088394c8f03e5157080301020300");
    Exact e(in.data(), in.size());
    packin_header hdr;
    // The 4 is the ID length for short headers. It must have no effect here, since a long header
    // states its own lengths, 8 and 3 in this packet.
    ASSERT_EQ(0, pf.pf_parse_packet_in_begin(e.buf.get(), e.len, 4, &hdr));
    EXPECT_EQ(HETY_INITIAL, hdr.type);
    EXPECT_EQ(QUIC_V1_VERSION, hdr.version);
    EXPECT_EQ(8, hdr.dcid.len);
    EXPECT_EQ(3, hdr.scid.len);
    EXPECT_EQ(0x83, hdr.dcid.idbuf[0]);
    EXPECT_EQ(0x03, hdr.scid.idbuf[2]);
    // The type is in the bits 0x30 of the first byte: 0xc0 has 00 there and 0xe0 has 10.
    in[0] = 0xe0;   // handshake
    ASSERT_EQ(0, pf.pf_parse_packet_in_begin(in.data(), in.size(), 4, &hdr));
    EXPECT_EQ(HETY_HANDSHAKE, hdr.type);
    // Flags, version, two length bytes and the IDs take 1 + 4 + 1 + 8 + 1 + 3 = 18 bytes, so each
    // shorter prefix ends before the IDs are complete.
    for (size_t n = 0; n < 18; ++n)
    {
        Exact t(in.data(), n);
        EXPECT_EQ(-1, pf.pf_parse_packet_in_begin(t.buf.get(), t.len, 4, &hdr)) << n;
    }
    auto bad = hex("c00000000115");     // id length 21
    // Version 1 allows IDs of up to 20 bytes. The padding to 40 leaves room for 21, so the packet
    // is refused for the stated length and not for being too short.
    bad.resize(40, 0);
    EXPECT_EQ(-1, pf.pf_parse_packet_in_begin(bad.data(), bad.size(), 4, &hdr));
}

TEST(FrameType, TableAndMultiByteTypes)
{
    // Types that carry flags in their low bits are listed with both ends of their range, such as
    // 0x08 and 0x0f for STREAM. Types above 0x3f need a two-byte varint: 0x40 0xaf is type 0xaf,
    // and 0x42 0xf5 is type 0x2f5.
    const struct { std::vector<unsigned char> bytes; quic_frame_type type; } cases[] = {
        { { 0x00 }, QUIC_FRAME_PADDING },
        { { 0x01 }, QUIC_FRAME_PING },
        { { 0x02 }, QUIC_FRAME_ACK },
        { { 0x03 }, QUIC_FRAME_ACK },
        { { 0x08 }, QUIC_FRAME_STREAM },
        { { 0x0f }, QUIC_FRAME_STREAM },
        { { 0x10 }, QUIC_FRAME_MAX_DATA },
        { { 0x11 }, QUIC_FRAME_MAX_STREAM_DATA },
        { { 0x1c }, QUIC_FRAME_CONNECTION_CLOSE },
        { { 0x1d }, QUIC_FRAME_CONNECTION_CLOSE },
        { { 0x30 }, QUIC_FRAME_DATAGRAM },
        { { 0x31 }, QUIC_FRAME_DATAGRAM },
        { { 0x40, 0xaf }, QUIC_FRAME_ACK_FREQUENCY },
        { { 0x42, 0xf5 }, QUIC_FRAME_TIMESTAMP },
        { { 0x40 }, QUIC_FRAME_INVALID },   // truncated two-byte type
        { { 0x3f }, QUIC_FRAME_INVALID },
    };
    for (auto &c : cases)
        EXPECT_EQ(c.type, lsquic_iquic_parse_frame_type(c.bytes.data(), c.bytes.size()))
            << (int) c.bytes[0];
    // These checks pin the order of the enum's last entries. A new entry placed between them
    // shifts the values and fails here, and the bit mask constant must remain 1 shifted by its
    // enum value.
    EXPECT_EQ(QUIC_FRAME_DATAGRAM + 3, (int) N_QUIC_FRAMES);
    EXPECT_EQ(QUIC_FRAME_DATAGRAM + 1, (int) QUIC_FRAME_FEEDBACK);
    EXPECT_EQ(QUIC_FRAME_DATAGRAM + 2, (int) QUIC_FRAME_TIMESTAMP_4DG);
    EXPECT_EQ(1u << QUIC_FRAME_DATAGRAM, (unsigned) QUIC_FTBIT_DATAGRAM);
}

// Each reader, given a prefix of a valid frame, either refuses or consumes
// no more than the prefix.
template <typename F>
void check_truncations(const std::vector<unsigned char> &frame, F parse, bool refuse_all)
{
    // The full frame is left out and the empty prefix is included. The caller's lambda writes to
    // the caller's own variables, so results of the full parse have to be checked before this
    // runs.
    for (size_t n = 0; n < frame.size(); ++n)
    {
        Exact e(frame.data(), n);
        const int r = parse(e.buf.get(), e.len);
        // The looser check is for frames without a length field, where a prefix can be a valid
        // shorter frame. A refusal passes it as well, since -1 is never above n.
        if (refuse_all)
            EXPECT_EQ(-1, r) << "prefix " << n;
        else
            EXPECT_LE(r, (int) n) << "prefix " << n;
    }
}

std::vector<uint64_t> boundary_values()
{
    // Gives the values on both sides of each varint length change, so the frame tests see fields
    // of 1, 2, 4 and 8 bytes.
    return { 0, 1, 63, 64, 16383, 16384, (1ull << 30) - 1, 1ull << 30, VINT_MAX_VALUE };
}

TEST(Frames, MaxDataAndMaxStreamData)
{
    for (uint64_t v : boundary_values())
    {
        unsigned char buf[32];
        int w = pf.pf_gen_max_data_frame(buf, sizeof(buf), v);
        ASSERT_GT(w, 0);
        // The frame is copied because buf is written again below, by the short-room call and by
        // the stream variant.
        std::vector<unsigned char> f(buf, buf + w);
        uint64_t got;
        EXPECT_EQ(w, pf.pf_parse_max_data_frame(f.data(), f.size(), &got));
        EXPECT_EQ(v, got);
        check_truncations(f, [&](const unsigned char *p, size_t n) {
            return pf.pf_parse_max_data_frame(p, n, &got); }, true);
        EXPECT_EQ(-1, pf.pf_gen_max_data_frame(buf, (size_t) w - 1, v));

        // The three IDs take 1, 4 and 8 bytes, so each limit value is combined with several field
        // positions.
        for (uint64_t id : { 0ull, 0x12345678ull, VINT_MAX_VALUE })
        {
            w = pf.pf_gen_max_stream_data_frame(buf, sizeof(buf), id, v);
            ASSERT_GT(w, 0);
            std::vector<unsigned char> g(buf, buf + w);
            lsquic_stream_id_t gid;
            EXPECT_EQ(w, pf.pf_parse_max_stream_data_frame(g.data(), g.size(), &gid, &got));
            EXPECT_EQ(id, gid);
            EXPECT_EQ(v, got);
            check_truncations(g, [&](const unsigned char *p, size_t n) {
                return pf.pf_parse_max_stream_data_frame(p, n, &gid, &got); }, true);
        }
    }
}

TEST(Frames, StreamEveryForm)
{
    std::vector<unsigned char> data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (unsigned char) (i * 7);
    for (uint64_t id : { 0ull, 0x12345678ull, 16384ull })
        for (uint64_t off : boundary_values())
            for (size_t len : { (size_t) 0, (size_t) 1, (size_t) 63, (size_t) 64, (size_t) 2000 })
                for (int fin : { 0, 1 })
                    for (size_t room_extra : { (size_t) 0, (size_t) 5, (size_t) 4000 })
                    {
                        // Leaves out streams that would end past the largest varint, and frames
                        // with neither data nor FIN. With the largest offset just len = 0 with FIN
                        // remains.
                        if (off + len > VINT_MAX_VALUE || (len == 0 && !fin))
                            continue;
                        // Type byte, ID and offset, where an offset of 0 takes no space. ID 16384
                        // with offset 64 gives 1 + 4 + 2 = 7. No length field is counted, so
                        // room_extra = 0 fits the data exactly without one, and 4000 leaves ample
                        // room for one.
                        const size_t base = 1 + vint_size(id) + (off ? vint_size(off) : 0);
                        const size_t bufsz = base + len + room_extra;
                        std::vector<unsigned char> buf(bufsz);
                        size_t n_data = 0;
                        const int w = pf.pf_gen_stream_frame(buf.data(), bufsz, id, off, fin,
                                                            data.data(), len, &n_data);
                        if (w < 0)
                        {
                            // Only an exact fit of zero data with FIN can fail here.
                            EXPECT_TRUE(len == 0 && room_extra == 0);
                            continue;
                        }
                        ASSERT_LE((size_t) w, bufsz);
                        // The reader gets exactly w bytes, because a frame without a length field
                        // ends where its input ends.
                        Exact e(buf.data(), (size_t) w);
                        stream_frame sf;
                        ASSERT_EQ(w, pf.pf_parse_stream_frame(e.buf.get(), e.len, &sf));
                        EXPECT_EQ(id, sf.stream_id);
                        EXPECT_EQ(off, sf.offset);
                        EXPECT_EQ(n_data, (size_t) sf.data_len);
                        // FIN marks the end of the stream, so it may be set just when the writer
                        // took all the data.
                        EXPECT_EQ(fin && n_data == len, !!sf.fin);
                        EXPECT_EQ(0, memcmp(sf.data, data.data(), n_data));
                        // Bit 0x04 says that an offset field is present.
                        EXPECT_EQ(!!(buf[0] & 0x04), off != 0);
                    }
}

TEST(Frames, StreamPartialFitAndRefusals)
{
    std::vector<unsigned char> data(100, 0xab);
    unsigned char buf[50];
    size_t n_data = 0;
    // Data larger than the room: runs to the end without a length field.
    int w = pf.pf_gen_stream_frame(buf, sizeof(buf), 4, 10, 1, data.data(), data.size(), &n_data);
    ASSERT_EQ((int) sizeof(buf), w);
    EXPECT_EQ(0, buf[0] & 0x02);
    EXPECT_EQ(0, buf[0] & 0x01);    // FIN waits for the rest
    // Type, ID 4 and offset 10 take one byte each, so 47 of the 100 data bytes fit.
    EXPECT_EQ(sizeof(buf) - 3, n_data);
    // Every prefix of a frame with a length field is refused.
    w = pf.pf_gen_stream_frame(buf, sizeof(buf), 4, 10, 1, data.data(), 20, &n_data);
    ASSERT_GT(w, 0);
    // 20 bytes of data leave part of buf free, so the length bit 0x02 is needed to mark where the
    // data ends. Without it a prefix would parse as a shorter frame.
    EXPECT_NE(0, buf[0] & 0x02);
    std::vector<unsigned char> f(buf, buf + w);
    stream_frame sf;
    check_truncations(f, [&](const unsigned char *p, size_t n) {
        return pf.pf_parse_stream_frame(p, n, &sf); }, true);
    // Offset plus length above 2^62 - 1.
    unsigned char over[] = { 0x0e, 0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00 };
    // 0x0e announces an offset and a length. The offset is 2^62 - 1 and the length 1, and the one
    // data byte is there, so the sum alone is at fault.
    EXPECT_EQ(-1, pf.pf_parse_stream_frame(over, sizeof(over), &sf));
    // A length that points past the packet.
    unsigned char longer[] = { 0x0a, 0x04, 0x10, 0x00 };
    // The length says 16 bytes, but one follows.
    EXPECT_EQ(-1, pf.pf_parse_stream_frame(longer, sizeof(longer), &sf));
}

TEST(Frames, AckRangesDelayAndEcn)
{
    // The fixed seed gives the same frames in each run, so a failing round can be repeated.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round)
    {
        ack_info in{};
        in.has_ecn = round % 2;
        // The frame carries the delay divided by 2^ACK_DELAY_EXPONENT. The shift keeps the low
        // bits zero, otherwise the comparison after parsing would fail.
        in.lack_delta = (rng() % 100000) << ACK_DELAY_EXPONENT;
        in.ecn_counts[0] = rng() % 1000;
        in.ecn_counts[1] = rng() % 70000;
        in.ecn_counts[2] = round;
        // A range and the gap after it use at most 299 + 2 + 19999 = 20300 numbers, so 40 of them
        // stay below 812000 and high cannot wrap below 0.
        lsquic_packno_t high = 1000000 + rng() % 1000000;
        const unsigned n = 1 + (unsigned) (rng() % 40);
        for (unsigned i = 0; i < n; ++i)
        {
            const lsquic_packno_t low = high - rng() % 300;
            in.ranges[i] = { low, high };
            // Ranges must be at least 2 apart. After low = 100 the next high is 98 or less, with
            // 99 missing, and the frame stores that smallest gap as 0. Adjacent ranges have no
            // encoding.
            high = low - 2 - rng() % 20000;
        }
        in.n_ranges = n;
        std::vector<unsigned char> buf(2000);
        int n_written;
        const int w = pf.pf_gen_ack_frame(buf.data(), buf.size(), &in, &n_written);
        ASSERT_GT(w, 0);
        ASSERT_EQ((int) n, n_written);
        buf.resize((size_t) w);
        Exact e(buf.data(), buf.size());
        ack_info out;
        ASSERT_EQ(w, pf.pf_parse_ack_frame(e.buf.get(), e.len, &out));
        ASSERT_EQ(in.n_ranges, out.n_ranges);
        for (unsigned i = 0; i < n; ++i)
        {
            EXPECT_EQ(in.ranges[i].low, out.ranges[i].low);
            EXPECT_EQ(in.ranges[i].high, out.ranges[i].high);
        }
        EXPECT_EQ(in.lack_delta, out.lack_delta);
        EXPECT_EQ(in.has_ecn, out.has_ecn);
        if (in.has_ecn)
        {
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(in.ecn_counts[i], out.ecn_counts[i]);
        }
        // Parsing each prefix is slow for long frames, so 20 rounds have to do. They alternate
        // between frames with and without ECN counts.
        if (round < 20)
            check_truncations(buf, [&](const unsigned char *p, size_t len) {
                return pf.pf_parse_ack_frame(p, len, &out); }, true);
    }
}

TEST(Frames, AckWriterTrimsRangesToRoomAndReaderRefusesBadGaps)
{
    ack_info in{};
    in.n_ranges = 100;
    lsquic_packno_t high = 100000;
    // Each range has 6 packets with 4 missing before the next, which takes one byte for the gap
    // and one for the length. 100 ranges would need about 200 bytes, far more than the 40 in buf.
    for (unsigned i = 0; i < in.n_ranges; ++i, high -= 10)
        in.ranges[i] = { high - 5, high };
    unsigned char buf[40];
    int n_written;
    const int w = pf.pf_gen_ack_frame(buf, sizeof(buf), &in, &n_written);
    ASSERT_GT(w, 0);
    EXPECT_LT(n_written, 100);
    ack_info out;
    ASSERT_EQ(w, pf.pf_parse_ack_frame(buf, (size_t) w, &out));
    // The range count in the frame must be the trimmed one, or the reader would look for ranges
    // that were not written.
    EXPECT_EQ((unsigned) n_written, out.n_ranges);
    // First range larger than the largest acknowledged.
    const unsigned char bad_first[] = { 0x02, 0x05, 0x00, 0x00, 0x06 };
    // The first range reaches 6 below packet 5, which is less than 0.
    EXPECT_EQ(-1, pf.pf_parse_ack_frame(bad_first, sizeof(bad_first), &out));
    // Gap that runs below packet 0.
    const unsigned char bad_gap[] = { 0x02, 0x05, 0x00, 0x01, 0x00, 0x04, 0x00 };
    // The next range would end at 5 - 4 - 2 = -1. A gap of 3 would still reach packet 0.
    EXPECT_EQ(-1, pf.pf_parse_ack_frame(bad_gap, sizeof(bad_gap), &out));
}

TEST(Frames, ConnectionCloseBothTypes)
{
    for (int app : { 0, 1 })
        for (uint64_t code : boundary_values())
        {
            const char reason[] = "Error parsing frame";
            unsigned char buf[64];
            const int w = pf.pf_gen_connect_close_frame(buf, sizeof(buf), app, code, reason,
                                                        strlen(reason));
            ASSERT_GT(w, 0);
            // The transport form 0x1c has an extra field for the offending frame type, which 0x1d
            // lacks. The reader has to skip it to arrive at w.
            EXPECT_EQ(app ? 0x1d : 0x1c, buf[0]);
            std::vector<unsigned char> f(buf, buf + w);
            conn_close_info cci;
            ASSERT_EQ(w, pf.pf_parse_connect_close_frame(f.data(), f.size(), &cci));
            EXPECT_EQ(app, cci.app_error);
            EXPECT_EQ(code, cci.error_code);
            // The reason has no terminating NUL in the frame, so it is read by its length.
            EXPECT_EQ(std::string(reason), std::string((const char *) cci.reason, cci.reason_len));
            check_truncations(f, [&](const unsigned char *p, size_t n) {
                return pf.pf_parse_connect_close_frame(p, n, &cci); }, true);
            EXPECT_EQ(-1, pf.pf_gen_connect_close_frame(buf, (size_t) w - 1, app, code, reason,
                                                        strlen(reason)));
        }
}

TEST(Frames, DatagramBothTypes)
{
    for (size_t len : { (size_t) 0, (size_t) 1, (size_t) 63, (size_t) 64, (size_t) 1200 })
    {
        std::vector<unsigned char> payload(len, 0x5a);
        for (int with_len : { 0, 1 })
        {
            // The 8 spare bytes cover the type and a length field, which takes two bytes for 1200.
            std::vector<unsigned char> buf(len + 8);
            const int w = pf.pf_gen_datagram_frame(buf.data(), buf.size(), payload.data(), len,
                                                   with_len);
            ASSERT_GT(w, 0);
            EXPECT_EQ(with_len ? 0x31 : 0x30, buf[0]);
            // Cutting the buffer to w matters for type 0x30, whose payload runs to the end of the
            // input: spare bytes would be read as data.
            buf.resize((size_t) w);
            Exact e(buf.data(), buf.size());
            const unsigned char *data;
            size_t dlen;
            ASSERT_EQ(w, pf.pf_parse_datagram_frame(e.buf.get(), e.len, &data, &dlen));
            EXPECT_EQ(len, dlen);
            // An empty vector may return a null data(), which must not be passed to memcmp.
            EXPECT_EQ(0, len ? memcmp(data, payload.data(), len) : 0);
            // A prefix of a 0x30 frame is itself a valid, shorter datagram, so just the form with
            // a length can demand refusal.
            if (with_len)
                check_truncations(buf, [&](const unsigned char *p, size_t n) {
                    return pf.pf_parse_datagram_frame(p, n, &data, &dlen); }, true);
        }
    }
}

TEST(Frames, AckFrequencyTimestampPingPadding)
{
    for (uint64_t v : boundary_values())
    {
        unsigned char buf[64];
        // The tolerance becomes 1 when v is 0, since the reader refuses 0. The flag takes the low
        // bit of v, so both of its values occur.
        ack_freq_info in{ v, v ? v : 1, v, (int) (v & 1) };
        int w = pf.pf_gen_ack_frequency_frame(buf, sizeof(buf), &in);
        ASSERT_GT(w, 0);
        std::vector<unsigned char> f(buf, buf + w);
        ack_freq_info out;
        ASSERT_EQ(w, pf.pf_parse_ack_frequency_frame(f.data(), f.size(), &out));
        EXPECT_EQ(in.seqno, out.seqno);
        EXPECT_EQ(in.pack_tol, out.pack_tol);
        EXPECT_EQ(in.max_ack_delay, out.max_ack_delay);
        EXPECT_EQ(in.ignore_order, out.ignore_order);
        check_truncations(f, [&](const unsigned char *p, size_t n) {
            return pf.pf_parse_ack_frequency_frame(p, n, &out); }, true);

        w = ietf_v1_gen_timestamp_frame(buf, sizeof(buf), v);
        ASSERT_GT(w, 0);
        std::vector<unsigned char> t(buf, buf + w);
        uint64_t ts;
        ASSERT_EQ(w, ietf_v1_parse_timestamp_frame(t.data(), t.size(), &ts));
        EXPECT_EQ(v, ts);
        check_truncations(t, [&](const unsigned char *p, size_t n) {
            return ietf_v1_parse_timestamp_frame(p, n, &ts); }, true);
        EXPECT_EQ(-1, ietf_v1_gen_timestamp_frame(buf, (size_t) w - 1, v));
    }
    // A packet tolerance of 0 and an ignore-order byte other than 0 or 1.
    const unsigned char zero_tol[] = { 0x40, 0xaf, 0x00, 0x00, 0x00, 0x00 };
    const unsigned char bad_flag[] = { 0x40, 0xaf, 0x00, 0x01, 0x00, 0x02 };
    ack_freq_info out;
    // Both arrays differ in one byte from 40 af 00 01 00 00, the valid frame that the loop writes
    // for v = 0.
    EXPECT_EQ(-1, pf.pf_parse_ack_frequency_frame(zero_tol, sizeof(zero_tol), &out));
    EXPECT_EQ(-1, pf.pf_parse_ack_frequency_frame(bad_flag, sizeof(bad_flag), &out));

    // The nonzero bytes show that the padding writer really clears what it claims, and the 6 at
    // index 5 is where the padding reader has to stop, although it is given all 8 bytes.
    unsigned char buf[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    EXPECT_EQ(1, pf.pf_gen_ping_frame(buf, 1));
    EXPECT_EQ(1, pf.pf_parse_ping_frame(buf, 1));
    EXPECT_EQ(-1, pf.pf_gen_ping_frame(buf, 0));
    EXPECT_EQ(5, pf.pf_gen_padding_frame(buf, 8, 5));
    EXPECT_EQ(5, pf.pf_parse_padding_frame(buf, 8));
    // Padding that does not fit is refused as a whole and not shortened.
    EXPECT_EQ(-1, pf.pf_gen_padding_frame(buf, 4, 5));
}

}  // namespace
