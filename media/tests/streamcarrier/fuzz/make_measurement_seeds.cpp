// Writes the measurement fuzz seeds: what the module's own senders write (a
// time-sync request and its answer, SMP-headed packets of a sampled stream)
// and the reports of a sending client and a relay, in both relay modes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "measurement_fuzz.h"

namespace {

// Drives two time-sync modules and a sampling sender under virtual time, collects the datagrams
// they emit, adds two built reports and stores them as fuzz inputs. An input is a mode byte
// followed by length-prefixed records, so the same three datagram lists are written once per relay
// mode and then joined into one packet-mode file. A file that cannot be written in full ends the
// process with status 1.
void Write(const std::string& path, uint8_t mode, const std::vector<mtest::Bytes>& datagrams)
{
    std::vector<uint8_t> out{mode};
    for (const auto& d : datagrams) {
        scfuzz::AppendRecord(out, d);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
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
    mtest::VirtualTimers timers;
    std::vector<mtest::Bytes> fromA, fromB;
    MeasurementTimeSync a([&](const unsigned char* d, uint32_t n, const QueltoPacketInfo*) {
        fromA.emplace_back(d, d + n);
        return true;
    }, {});
    MeasurementTimeSync b([&](const unsigned char* d, uint32_t n, const QueltoPacketInfo*) {
        fromB.emplace_back(d, d + n);
        return true;
    }, {});
    a.Start();
    b.Start();
    a.SetStreamInfo(0xA1B2C3D4, 0x0102030405060708LL);
    a.TimerProc();
    timers.clock.AdvanceMs(3);
    // The request must be in fromA before this call, and the answer in fromB before sync is built,
    // since back() on an empty vector is undefined.
    b.RecvData(fromA.back().data(), static_cast<unsigned>(fromA.back().size()));
    std::vector<mtest::Bytes> sync{fromA.back(), fromB.back()};

    std::vector<mtest::Bytes> sampled;
    MeasurementSendManage sender(9, 0x55, TRANSPORT_STREAM_VIDEO, "", mtest::OnConfig(), nullptr, nullptr, {});
    for (uint32_t i = 0; i < 6; ++i) {
        SmpHeader h{};
        // A packet gets a header and joins the list only when Sampling returns 0, so fewer than
        // six may be kept. Timestamps run from 0 to 15000.
        if (sender.Sampling(i * 3000, h) == 0) {
            sampled.push_back(mtest::WithHeader(h, mtest::Rtp(0x55, i * 3000, static_cast<uint16_t>(i))));
        }
    }

    mtest::JoinerReport joiner;
    mtest::Bytes joinerEtp = mtest::JoinerEtp(joiner);
    mtest::Bytes relayEtp = joinerEtp;
    mtest::RelayChunk relay;
    relay.meanDelay = 20;
    mtest::AppendRelayChunk(relayEtp, relay);
    std::vector<mtest::Bytes> reports{joinerEtp, relayEtp};

    for (uint8_t mode : {0, 1}) {
        const std::string m = mode ? "frame_" : "packet_";
        Write(dir + "/" + m + "timesync", mode, sync);
        Write(dir + "/" + m + "sampled", mode, sampled);
        Write(dir + "/" + m + "reports", mode, reports);
    }
    std::vector<mtest::Bytes> all = sync;
    all.insert(all.end(), sampled.begin(), sampled.end());
    all.insert(all.end(), reports.begin(), reports.end());
    Write(dir + "/packet_all", 0, all);
    return 0;
}
