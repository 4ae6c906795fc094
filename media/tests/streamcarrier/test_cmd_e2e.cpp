// 10,000 ordered external commands between two real engine connections
// through a relay that loses and reorders: each arrives once, in order.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "engine_pair.h"
#include "queltoAdapter/QueltoCmdStream.h"
#include "queltoAdapter/QueltoContext.h"

using streamCarrier::QueltoCmdStream;
using streamCarrier::QueltoContext;

namespace {

// Collects the index carried by each command in arrival order, so that loss, repeats and
// reordering all show in one list. The mutex lets the test poll the list while callbacks append to
// it.
class SeqHost : public streamCarrier::IStreamCarrierCmdDownStreamCallback {
public:
    void OnExternalCmd(const uint8_t* data, uint32_t length) override
    {
        // A body under 4 bytes is not recorded and would show up as a missing command in the final
        // count.
        if (length >= 4) {
            std::lock_guard<std::mutex> lk(mu);
            seqs.push_back(static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                           static_cast<uint32_t>(data[2]) << 8 | data[3]);
        }
    }
    void OnInternalCmd(const uint8_t*, uint32_t) override {}
    size_t Count()
    {
        std::lock_guard<std::mutex> lk(mu);
        return seqs.size();
    }
    std::mutex mu;
    std::vector<uint32_t> seqs;
};

TEST(CmdStreamE2e, OrderedCommandsThroughALossyReorderingRelay)
{
    sctest::EnginePair::Options o;
    o.relay = true;
    o.toSide1.delay_us = 5000;
    o.toSide1.jitter_us = 6000;  // packets overtake one another
    o.toSide1.loss = 0.02;
    o.toSide0.delay_us = 5000;
    o.toSide0.loss = 0.02;
    o.seed = 11;
    sctest::EnginePair pair(o);
    ASSERT_TRUE(pair.Start());
    streamCarrier::RtcCmdProtocol upProto;
    streamCarrier::RtcCmdProtocol downProto;
    upProto.Init(0x7300);
    downProto.Init(0x7300);
    auto host = std::make_shared<SeqHost>();
    // Builds and starts one end of the stream. CreateStream comes before Init because Init takes
    // the id it returns.
    auto make = [&](int side, streamCarrier::QueltoStreamDirection dir) {
        auto s = std::make_shared<QueltoCmdStream>(pair.Conn(side), 0x7300, dir, host, nullptr, ExtLogInfo(),
                                                   side == 0 ? upProto : downProto);
        streamCarrier::TransportCmdUpParam p;
        // Under mode 1 external commands go to the engine with enableDrop 0, which the
        // exactly-once check depends on.
        p.deliveryMode = 1;
        s->SetParams(p);
        streamCarrier::TransportStreamUpParam up;
        up.ssrc = 0x7300;
        up.priority = 12;
        up.minBitrate = 30;
        up.maxBitrate = 5000;
        s->SetStreamUpParam(up);
        const int32_t id = QueltoContext::Instance().CreateStream(0x7300, s);
        EXPECT_EQ(s->Init(pair.ConnId(side), id), 0);
        return s;
    };
    // The receiving end exists before the first command is sent.
    auto down = make(1, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN);
    auto up = make(0, streamCarrier::QUELTO_STREAM_DIRECTION_UP);
    const uint32_t kCommands = 10000;
    for (uint32_t i = 0; i < kCommands; ++i) {
        // The index goes in big-endian and the other 28 bytes stay zero: i = 258 starts the body
        // with 00 00 01 02.
        uint8_t body[32] = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                            static_cast<uint8_t>(i)};
        int32_t r = -10;
        // -10 means the engine's backlog is full. The command is offered again after 1 ms, up to
        // 2000 times; any other result ends the loop.
        for (int tries = 0; tries < 2000 && r == -10; ++tries) {
            r = up->SendExternalCmd(false, 9, body, sizeof(body));
            if (r == -10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ASSERT_EQ(r, 0) << "command " << i;
        if (i % 4 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (host->Count() < kCommands && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The count may be reached before a late repeat arrives; this pause gives one time to show up
    // in the size check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<uint32_t> got;
    {
        std::lock_guard<std::mutex> lk(host->mu);
        got = host->seqs;
    }
    ASSERT_EQ(got.size(), kCommands);
    for (uint32_t i = 0; i < kCommands; ++i) {
        ASSERT_EQ(got[i], i) << "at " << i;
    }
    // Without a real loss in the relay the run would prove nothing about recovery.
    EXPECT_GT(pair.RelayStats(0).lost, 0u);
    // Both streams are shut down and removed from the context while the engine pair is still
    // running.
    for (auto& s : {up, down}) {
        s->UnInit();
        QueltoContext::Instance().DeleteStream(s->GetStreamId());
    }
    pair.Stop();
}

}  // namespace
