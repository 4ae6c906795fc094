// Writes the seed corpus of the two fuzz targets from our own writers: RTP
// packets of the codec and RTCP from the composers plus report compounds.
#include <cstdio>
#include <string>
#include <vector>

#include "common/rtp/CVZnaMulti.h"
#include "common/rtp/RtpParser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds small RTP and RTCP packets in memory and writes each to its own file, RCTP under the
// first folder argument and RTP under the second. RTP comes from the project's encoder, with
// extension elements passed in as id and bytes. RTCP comes from the composers, a sender report
// laid out by hand, the SDES builder and a fixed run of bytes.
void Write(const std::string& path, const Bytes& b)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
}

Bytes Rtp(uint8_t pt, const std::vector<std::pair<uint8_t, Bytes>>& elements, size_t payloadLen)
{
    Bytes payload(payloadLen, 0x5A);
    RtpParser p(payload.data(), static_cast<uint32_t>(payload.size()));
    for (const auto& e : elements) {
        p.EncodExtend(e.first, e.second.data(), static_cast<uint8_t>(e.second.size()));
    }
    RTPHeader h;
    h.sequenceNumber = 1000;
    h.timestamp = 123456;
    h.ssrc = 0x01020304;
    uint8_t* out = nullptr;
    uint32_t len = 0;
    p.Encode(&h, pt, &out, &len);
    return out == nullptr ? Bytes() : Bytes(out, out + len);
}

void Put32(Bytes& b, uint32_t v)
{
    // Most significant byte first, as RTCP fields are sent: 0x01020304 is pushed as 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(static_cast<uint8_t>(v >> s));
    }
}

Bytes Sr(uint32_t sender, std::vector<uint32_t> blocks)
{
    // The block count shares its byte with the version bits, so it must stay below 32. The length
    // field counts 32-bit words minus one: two blocks give 18, which is 19 words or the 76 bytes
    // built here (28 + 2 * 24).
    Bytes b = {static_cast<uint8_t>(0x80 | blocks.size()), 200, 0, static_cast<uint8_t>(6 + 6 * blocks.size())};
    Put32(b, sender);
    b.resize(28, 0x11);
    for (uint32_t s : blocks) {
        Put32(b, s);
        b.resize(b.size() + 20, 0x22);
    }
    return b;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    const std::string rtcpDir = argv[1];
    const std::string rtpDir = argv[2];
    Write(rtpDir + "/media", Rtp(100, {{30, {0, 7}}}, 200));
    Write(rtpDir + "/cmd", Rtp(99, {{21, {0, 0, 0, 1, 0, 0, 0, 0}}, {2, {1, 2, 3, 4, 5, 6, 7, 8, '1', '2'}}}, 16));
    Write(rtpDir + "/plain", Rtp(100, {}, 40));
    Bytes padded = Rtp(100, {{30, {0, 9}}}, 8);
    // Sets the RTP padding bit; the last byte then gives the padding length, so 3 of the 8 payload
    // bytes count as padding.
    padded[0] |= 0x20;
    padded.back() = 3;
    Write(rtpDir + "/padded", padded);

    uint8_t buf[ZNA_COMPOSE_MAX_LEN];
    uint32_t len = 0;
    RTCP_TMMBR_INFO r[3] = {{1, 1000}, {2, 64}, {3, 20000}};
    ZNA_ComposeTMMBRStream(0xABCD, r, 3, buf, &len);
    Write(rtcpDir + "/compound0", Bytes(buf, buf + len));
    RTCP_TMMBN_INFO n[1] = {{4, 500}};
    ZNA_ComposeTMMBNStream(0xABCD, n, 1, buf, &len);
    Write(rtcpDir + "/tmmbn", Bytes(buf, buf + len));

    Bytes full = Sr(0xAAAA, {0x1111, 0x2222});
    uint32_t l = static_cast<uint32_t>(full.size());
    // Room for the longest SDES has to exist before buildSDES writes into the vector. The length
    // goes in as the end of the report and comes back as the new end, to which the vector is cut.
    full.resize(l + ZNA_SDES_MAX_LEN);
    buildSDES(full.data(), &l, 0xAAAA, "seed");
    full.resize(l);
    const Bytes fb = {0x81, 205, 0, 3, 0, 0, 0x22, 0x22, 0, 0, 0x22, 0x22, 0, 5, 0, 1,
                      0x84, 206, 0, 4, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0x11, 0x11, 9, 0, 0, 0,
                      0x83, 206, 0, 3, 0, 0, 0, 5, 0, 0, 0x11, 0x11, 1, 2, 3, 4,
                      0x80, 207, 0, 3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0x33, 0x33,
                      0x81, 201, 0, 7, 0, 0, 0xBB, 0xBB, 0, 0, 0x44, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      0, 0, 0, 0, 0, 0, 0, 0, 0x81, 203, 0, 1, 0, 0, 0xAA, 0xAA};
    full.insert(full.end(), fb.begin(), fb.end());
    Write(rtcpDir + "/compound1", full);
    return 0;
}
