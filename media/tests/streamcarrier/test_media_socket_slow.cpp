// Long runs of the receive thread (about 20 s).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mediaSocket/MediaSocketManager.h"
#include "sc_test_support.h"

using namespace sctest;

TEST(MediaSocketManagerSlow, SilenceIsReportedEvery1000EmptyPolls)
{
    LogCapture log;
    MediaSocketManager m;
    m.EnableIPv6(false);
    ASSERT_EQ(m.Create(StreamCarrierItem(), nullptr, nullptr), 0);
    m.StartRecv();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(28);
    while (log.Count("no receive pkt num: 2000") == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m.StopRecv();
    m.Close();
    auto lines = log.Matching("no receive pkt num: ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("no receive pkt num: 1000 state: "), std::string::npos);
    EXPECT_NE(lines[1].find("no receive pkt num: 2000 state: "), std::string::npos);
}
