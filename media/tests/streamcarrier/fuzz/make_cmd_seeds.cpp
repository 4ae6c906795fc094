// Seeds of the command fuzz target: packets of the four standard builders and
// of Build, and padding, metadata and start/stop areas, each after the byte
// that picks the kind.
#include <cstdio>
#include <string>
#include <vector>

#include "queltoAdapter/RtcCmdProtocol.h"

namespace {

// kindIndex is a position in the fuzz target's kKinds table, not the kind itself: 1 picks kind 1,
// 3 picks 11, 4 picks 99 and 5 picks 104.
void Write(const std::string& path, unsigned char kindIndex, const unsigned char* p, size_t n)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
        // The target takes its first byte as the selector and parses only what follows.
        std::fputc(kindIndex, f);
        std::fwrite(p, 1, n, f);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    streamCarrier::RtcCmdProtocol proto;
    proto.Init(0x1234);
    unsigned char buf[1024];
    std::string body = "command body";
    streamCarrier::CmdMsgInfo m;
    // Points into body's own storage, so body must stay alive and unchanged while m is in use.
    m.payload = reinterpret_cast<unsigned char*>(&body[0]);
    m.payloadLen = static_cast<uint32_t>(body.size());
    int n = proto.BuildExternalUserCmd(buf, sizeof(buf), 0x0102030405060708ull, m, 3);
    Write(dir + "/external", 4, buf, static_cast<size_t>(n));
    // Left at its defaults, so this seed carries no payload of its own.
    streamCarrier::CmdMsgInfo u;
    n = proto.BuildInternalUserCmd(buf, sizeof(buf), 42, u);
    Write(dir + "/internal_user", 5, buf, static_cast<size_t>(n));
    n = proto.BuildInternalBitrateNotify(buf, sizeof(buf), 7, 100, 900);
    Write(dir + "/notify", 5, buf, static_cast<size_t>(n));
    n = proto.BuildUpAllStreamsBitrateNotify(buf, sizeof(buf), {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    Write(dir + "/notify_all", 5, buf, static_cast<size_t>(n));

    streamCarrier::CmdMsgInfo ctl;
    // Matches index 5 in the Write call below, so the target's TLV parser is given this same kind.
    ctl.kind = 104;
    streamCarrier::QueltoCmdTlv report;
    report.type = 2;
    report.length = 6;
    report.value.bitrateReport.bitrate = 500;
    report.value.bitrateReport.ssrc = 9;
    streamCarrier::QueltoCmdTlv user;
    user.type = 9;
    user.length = 16;
    streamCarrier::QueltoCmdTlv startStop;
    startStop.type = 10;
    // The two lengths count the array entries filled below: two SSRCs to pause, one to resume.
    startStop.value.startStop.pauseLen = 2;
    startStop.value.startStop.resumeLen = 1;
    startStop.value.startStop.pauseSsrc[0] = 11;
    startStop.value.startStop.pauseSsrc[1] = 12;
    startStop.value.startStop.resumeSsrc[0] = 13;
    // Three entry types in one packet give the fuzzer a list to mutate, not just a single entry.
    ctl.entries = {report, user, startStop};
    n = proto.Build(buf, sizeof(buf), ctl);
    Write(dir + "/control", 5, buf, static_cast<size_t>(n));

    // TLV areas alone: video padding (key info, sync timestamp, user data).
    std::list<streamCarrier::QueltoCmdTlv> pad(3);
    // The list already holds three default entries; the iterator steps through them, setting types
    // 1, 8 and 128 with lengths 8, 8 and 5.
    auto it = pad.begin();
    it->type = 1;
    it->length = 8;
    (++it)->type = 8;
    it->length = 8;
    (++it)->type = 128;
    it->length = 5;
    // Written without a command packet around it, since the target also runs ParseTlv directly on
    // its input. Kind 1 here goes with index 1 in Write.
    n = proto.BuildTlv(buf, sizeof(buf), 1, pad);
    Write(dir + "/video_padding", 1, buf, static_cast<size_t>(n));
    std::list<streamCarrier::QueltoCmdTlv> meta(1);
    meta.front().type = 1;
    meta.front().length = 8;
    // Type 1 again, but built under kind 11, which index 3 selects.
    n = proto.BuildTlv(buf, sizeof(buf), 11, meta);
    Write(dir + "/video_metadata", 3, buf, static_cast<size_t>(n));
    return 0;
}
