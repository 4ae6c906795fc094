// The engine's redundant packets as tshark's RFC 2198 decoder reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_util.h"
#include "pcap_util.h"
#include "zidiri_test_util.h"

using namespace zidiritest;

// Packs sixteen packets at redundancy depth 3 and lets tshark, a decoder that shares no code with
// the engine, read the result. The first ten packets only fill the engine's history, so the
// capture starts with the eleventh. For each captured packet the expected field line is built from
// the recorded payload sizes and compared with tshark's line, and a second tshark run looks for
// packets marked malformed.
TEST(EnginePcap, RedundantPacketsDecodeAsPacked)
{
    // This is an assertion, so a machine without tshark fails the test instead of skipping it.
    ASSERT_EQ(0, system("command -v tshark >/dev/null 2>&1")) << "tshark is not installed";
    VirtualClock clock{3000000};
    tarntest::TmpDir dir;
    EngineHandle e;
    CodecHooks hooks;
    // The hooks must be registered before SetParams, which answers 0x550A without them.
    ZNA_AdaptZidIRI_RegisterCallback(e.h, &CodecHooks::Set, &CodecHooks::Get, &hooks);
    ZidIRIParam fixed = {0, 30000, 7000, 150000, 640, 320, 3, 6, 950, 50};
    ASSERT_EQ(0u, ZNA_AdaptZidIRI_SetParams(e.h, &fixed));

    // Payload sizes vary so that every block length differs; the last one is too big for three copies.
    std::vector<std::vector<uint8_t>> wire;
    std::vector<size_t> sizes;
    for (uint16_t i = 0; i < 16; ++i) {
        const size_t size = i == 15 ? 1150 : 20 + 3 * i;
        sizes.push_back(size);
        auto p = PacketOf(Plain(static_cast<uint16_t>(4000 + i), 960u * i, size));
        ASSERT_EQ(0u, ZNA_AdaptZidIRI_Pack(e.h, p.get()));
        if (i >= 10) {
            wire.push_back(BytesOf(*p));
        }
    }
    const std::string pcap = dir.Path() + "/red.pcap";
    tarntest::WritePcap(pcap, wire, 5004);
    // HOME points at the temporary directory so that no personal tshark preferences change the
    // decoding. The -d options are needed because neither port 5004 nor payload type 127 is tied
    // to a protocol by itself.
    const std::string base = "HOME='" + dir.Path() + "' tshark -n -r '" + pcap +
                             "' -d udp.port==5004,rtp -d rtp.pt==127,rtp_rfc2198 ";
    const std::string fields = tarntest::RunCommand(
        base + "-T fields -E 'separator=;' -E occurrence=a -E aggregator=, -e rtp.seq -e rtp.p_type -e rtp.follow "
               "-e rtp.timestamp-offset -e rtp.block-length 2>/dev/null");
    std::vector<std::string> lines;
    // Each packet's line starts with its sequence number, so keeping lines that begin with a digit
    // drops blanks and stray messages before the count is compared.
    for (const std::string& l : tarntest::Split(fields, '\n')) {
        if (!l.empty() && l[0] >= '0' && l[0] <= '9') {
            lines.push_back(l);
        }
    }
    ASSERT_EQ(wire.size(), lines.size()) << fields;
    for (size_t k = 0; k < wire.size(); ++k) {
        const size_t i = 10 + k;
        // Copies of the three packets before; two for the last (three would pass the 1319-byte budget).
        const size_t copies = i == 15 ? 2 : 3;
        std::string follow;
        std::string offsets;
        std::string lengths;
        std::string types = "127";
        // Blocks are written oldest first, so c counts down. For i = 12 the line is
        // 4012;127,111,111,111,111;1,1,1,0;2880,1920,960;47,50,53. The primary adds a type and a
        // follow bit of 0, but no offset or length, because its one-byte header has neither.
        for (size_t c = copies; c >= 1; --c) {
            follow += std::string(follow.empty() ? "" : ",") + "1";
            offsets += std::string(offsets.empty() ? "" : ",") + std::to_string(960 * c);
            lengths += std::string(lengths.empty() ? "" : ",") + std::to_string(sizes[i - c]);
            types += ",111";
        }
        follow += ",0";
        types += ",111";
        EXPECT_EQ(std::to_string(4000 + i) + ";" + types + ";" + follow + ";" + offsets + ";" + lengths, lines[k])
            << "packet " << i;
    }
    // The filter prints one line for each packet that a dissector marked malformed, so the
    // expected output is empty.
    const std::string malformed = tarntest::RunCommand(base + "-Y _ws.malformed 2>/dev/null");
    EXPECT_TRUE(malformed.empty()) << malformed;
}
