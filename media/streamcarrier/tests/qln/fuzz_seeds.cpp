// Writes the header fuzz corpus from the SDK's own builders, and with a second
// folder the sampling corpus: the SMP and ETP traffic of one measured stream.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qln_head.h"
#include "qln_measure.h"

namespace {

// The selector is the first byte of the file and the packet bytes follow unchanged, so a target
// can split the two again. A file that cannot be opened is passed over and the remaining seeds are
// still written.
void write_seed(const std::string& dir, int index, uint8_t selector, const uint8_t* p, size_t n) {
    std::string path = dir + "/seed" + std::to_string(index);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    fputc(selector, f);
    fwrite(p, 1, n, f);
    fclose(f);
}

// Writes in network byte order, high byte first. It never grows the vector, so bytes at and at + 1
// must already exist; put32 needs four.
void put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    put16(p, at, static_cast<uint16_t>(v >> 16));
    put16(p, at + 2, static_cast<uint16_t>(v));
}

// The head both measured kinds share: 0xFF, kind, head words, marked as over the overlay, stream 4242.
std::vector<uint8_t> measured_head(size_t size, uint8_t kind, uint8_t words) {
    // Zero-filled, so callers set only the fields that matter. The stream id takes bytes 4 to 11;
    // writing 4242 into the low half at 8 leaves the high half zero.
    std::vector<uint8_t> p(size, 0);
    p[0] = 0xFF;
    p[1] = kind;
    p[2] = words;
    p[3] = 0x21;
    put32(p, 8, 4242);
    return p;
}

std::vector<uint8_t> smp_packet(uint8_t group) {
    // A head of 7 words is 28 bytes, so the other 20 of the 48 are the sampled packet itself. Byte
    // 28 is its first, 0x80 as in an RTP packet of version 2.
    std::vector<uint8_t> p = measured_head(48, 0xAB, 7);
    p[12] = group;
    p[13] = 2;
    p[28] = 0x80;
    return p;
}

// ETP head with chunks of other nodes: SDK and SFU chunks (id, offset, QoS) and an edge chunk.
std::vector<uint8_t> etp_packet(uint8_t group, int nodes) {
    std::vector<uint8_t> p = measured_head(24, 0xAC, 6);
    p[16] = group;
    p[17] = 2;
    for (int i = 0; i < nodes; ++i) {
        // Each chunk starts where the packet now ends. Positions are kept as indexes, not
        // pointers, because the resize may move the buffer.
        size_t c = p.size();
        bool edge = i == 2;
        p.resize(c + (edge ? 8 + 24 + 28 : 8 + 20 + 8 + 48), 0);
        p[c] = edge ? 0x12 : static_cast<uint8_t>(0x10 + i);
        // The length is in 4-byte words and covers the 8-byte chunk head: an edge chunk is 60
        // bytes, so 15, and the other form is 84 bytes, so 21. Chunk sizes must stay multiples of
        // four.
        p[c + 1] = static_cast<uint8_t>((p.size() - c) / 4);
        put16(p, c + 2, 1);
        put32(p, c + 4, 1000 + i);
        size_t b = c + 8;
        if (edge) {
            p[b] = 0x96, p[b + 1] = 6, p[b + 2] = 2;
            put32(p, b + 4, 99);
            p[b + 8] = 10, p[b + 11] = 1;
            b += 24;
            p[b] = 0x97, p[b + 1] = 7;
            put32(p, b + 4, 250);
            put16(p, b + 12, 95);
            put16(p, b + 16, 94);
            continue;
        }
        // The parts inside a chunk also open with a kind and a length in words. Here 5, 2 and 12
        // words make 19, and with the 2 of the chunk head the 21 stated above. Changing one part
        // means changing its length byte, its step of b and the resize together.
        p[b] = 0x64, p[b + 1] = 5, p[b + 2] = static_cast<uint8_t>(i % 4), p[b + 3] = 1;
        for (int k = 0; k < 16; ++k) p[b + 4 + k] = static_cast<uint8_t>(0xA0 + k);
        b += 20;
        p[b] = 0x40, p[b + 1] = 2;
        put32(p, b + 4, 30 * i);
        b += 8;
        p[b] = 0x65, p[b + 1] = 12;
        put32(p, b + 4, 300 + 100 * i);
        put32(p, b + 8, 20);
        put16(p, b + 12, 100), put16(p, b + 14, 99), put16(p, b + 24, 99), put16(p, b + 26, 98);
        put32(p, b + 36, 40), put32(p, b + 40, 50);
    }
    // The chunk count in the head has to agree with the chunks appended, as a reader may walk by
    // either.
    put16(p, 20, static_cast<uint16_t>(nodes));
    return p;
}

// One record of the sampling target: selector, 2-byte length, packet.
void add_record(std::vector<uint8_t>& in, uint8_t selector, const std::vector<uint8_t>& pkt) {
    // Matches how fuzz_smp.cpp reads a record: selector, length with the high byte first, then
    // that many bytes. Two length bytes limit a packet to 65535.
    in.push_back(selector);
    in.push_back(static_cast<uint8_t>(pkt.size() >> 8));
    in.push_back(static_cast<uint8_t>(pkt.size()));
    in.insert(in.end(), pkt.begin(), pkt.end());
}

void write_smp_seeds(const std::string& dir) {
    // Selector bits: 1 sending, 2 ETP, 4 stage 1, 8 no spare room, 16 IPv6 local, 32 instance id.
    const std::vector<std::vector<std::pair<uint8_t, std::vector<uint8_t>>>> runs = {
        {{0x01, smp_packet(1)}, {0x05, smp_packet(1)}, {0x00, smp_packet(1)}},
        {{0x00, smp_packet(2)}, {0x00, smp_packet(2)}, {0x07, etp_packet(2, 1)}, {0x02, etp_packet(2, 2)}},
        {{0x00, smp_packet(3)}, {0x22, etp_packet(3, 3)}, {0x12, etp_packet(4, 0)}},
        {{0x0A, etp_packet(5, 1)}, {0x0F, etp_packet(5, 1)}, {0x08, smp_packet(5)}},
    };
    // Packets of one run mostly share a group, so later records meet the statistics of earlier
    // ones. For example, 0x0F is 1 + 2 + 4 + 8: an ETP packet sent at stage 1 in a buffer with no
    // spare room.
    int index = 0;
    for (const auto& run : runs) {
        std::vector<uint8_t> in;
        for (const auto& r : run) add_record(in, r.first, r.second);
        // write_seed puts its selector in front, so the first byte of the run is passed that way
        // and the rest from the second byte on. The file then equals the run byte for byte.
        write_seed(dir, index++, in[0], in.data() + 1, in.size() - 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    std::string dir = argv[1];
    util_log_set_lvl(UTIL_LOG_BUTT);
    sockaddr_in s4{}, d4{};
    s4.sin_family = d4.sin_family = AF_INET;
    s4.sin_port = htons(4000);
    d4.sin_port = htons(5000);
    inet_pton(AF_INET, "127.0.0.1", &s4.sin_addr);
    inet_pton(AF_INET, "10.0.0.2", &d4.sin_addr);
    sockaddr_in6 s6{}, d6{};
    s6.sin6_family = d6.sin6_family = AF_INET6;
    s6.sin6_port = htons(4000);
    d6.sin6_port = htons(5000);
    inet_pton(AF_INET6, "::1", &s6.sin6_addr);
    inet_pton(AF_INET6, "2001:db8::2", &d6.sin6_addr);
    int index = 0;
    const uint16_t flags[] = {0x0000, 0x0001, 0x0010, 0x0011, 0x0020, 0x1010, 0x2010, 0x0008};
    for (int fam : {AF_INET, AF_INET6}) {
        for (uint8_t version : {0, 1, 2, 3}) {
            for (uint16_t f : flags) {
                qln_head h;
                qln_init_head(&h, fam, 16, 0, 0);
                // Only IPv4 heads take the loop's version; IPv6 heads keep what qln_init_head gave
                // them.
                if (fam == AF_INET) h.version = h.type = version;
                // Bits 0x10 and 0x20 are held back here because the overlay and multicast calls
                // below add those parts with their data. With f = 0x1010 this call gets 0x1000 and
                // the overlay call follows.
                qln_init_head_flag_without_opt(&h, f & ~0x30);
                if (f & 0x10) qln_init_head_overlay(&h, fam == AF_INET ? (sockaddr*)&s4 : (sockaddr*)&s6,
                                                    fam == AF_INET ? (sockaddr*)&d4 : (sockaddr*)&d6);
                if (f & 0x20) qln_init_head_multicast(&h, 7, fam == AF_INET ? (sockaddr*)&d4 : (sockaddr*)&d6, 3);
                uint8_t buf[QLN_HEAD_MAX_LEN + 16];
                // The builder is told exactly the expected length as its room, not the size of
                // buf. A combination it turns down returns 0 and uses up no index, so the seed
                // numbers have no gaps.
                uint32_t n = qln_build_pkt_head(buf, qln_pkt_head_expect_len(&h), &h, nullptr);
                if (n == 0) continue;
                // Sixteen bytes of filler stand for the payload after the head; buf is that much
                // longer than the longest head.
                memset(buf + n, 0x5A, 16);
                write_seed(dir, index++, fam == AF_INET6 ? 1 : 0, buf, n + 16);
            }
        }
    }
    uint8_t req[128];
    uint32_t n = qln_build_sfu_measure(req, sizeof req, (sockaddr*)&s4, (sockaddr*)&d4, 1);
    write_seed(dir, index++, 0, req, n);
    // The same request with only byte 3 changed. It has to be written before the IPv6 request
    // below overwrites req.
    req[3] = 0x14;
    write_seed(dir, index++, 0, req, n);
    n = qln_build_sfu_measure(req, sizeof req, (sockaddr*)&s6, (sockaddr*)&d6, 1);
    write_seed(dir, index++, 1, req, n);
    // A measurement head without payload whose option area is a TLV block.
    uint8_t tlv[20 + 12 + 4 + 34 + 4] = {0x00, 255, 0x00, 0x12, 0, 0, 0, 0x80, 0, 0, 0xFF, 0xFF};
    memcpy(tlv + 20, &s4.sin_port, 2);
    memcpy(tlv + 22, &d4.sin_port, 2);
    memcpy(tlv + 24, &d4.sin_addr, 4);
    memcpy(tlv + 28, &s4.sin_addr, 4);
    uint8_t* b = tlv + 32;
    b[0] = 3;
    b[1] = 1;
    b[4] = 1;
    // An entry's length includes its own type and length bytes: the first starts at 4 and is 34
    // long, so the next starts at 38 and its 4 bytes end the block at 42.
    b[5] = 34;
    b[38] = 3;
    b[39] = 4;
    write_seed(dir, index++, 0, tlv, sizeof tlv);
    // The block once more on its own, without the head in front.
    write_seed(dir, index++, 0, b, 4 + 34 + 4);
    if (argc > 2) write_smp_seeds(argv[2]);
    return 0;
}
