// Long runs of the receive thread: 2000 empty waits on real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mediaSocket/MediaSocketManager.h"
#include "sc_test_support.h"

using namespace sctest;

namespace {

// The first `quick` waits poll the real sockets without waiting (nothing arrives,
// so each one is empty as a timed-out wait is); later ones wait as asked.
class QuickPollManager : public MediaSocketManager {
public:
    explicit QuickPollManager(int quick) : m_quick(quick) {}
    // The receive thread calls OSPoll: it ends before this object does.
    ~QuickPollManager() override { StopRecv(); }
    int OSPoll(struct pollfd* fds, uint32_t count, int timeoutMs) override
    {
        m_lastTimeout = timeoutMs;
        if (m_polls.fetch_add(1) < m_quick) {
            return MediaSocketManager::OSPoll(fds, count, 0);
        }
        return MediaSocketManager::OSPoll(fds, count, timeoutMs);
    }
    int Polls() const { return m_polls.load(); }
    int LastTimeout() const { return m_lastTimeout.load(); }

private:
    const int m_quick;
    std::atomic<int> m_polls{0};
    std::atomic<int> m_lastTimeout{-1};
};

}  // namespace

TEST(MediaSocketManagerSlow, SilenceIsReportedEvery1000EmptyPolls)
{
    LogCapture log;
    QuickPollManager m(2000);
    m.EnableIPv6(false);
    ASSERT_EQ(m.Create(StreamCarrierItem(), nullptr, nullptr), 0);
    m.StartRecv();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(28);
    while (log.Count("no receive pkt num: 2000") == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m.StopRecv();
    m.Close();
    // Each empty pass is one wait of the receive thread's own length.
    EXPECT_GE(m.Polls(), 2000);
    EXPECT_EQ(m.LastTimeout(), 10);
    auto lines = log.Matching("no receive pkt num: ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("no receive pkt num: 1000 state: "), std::string::npos);
    EXPECT_NE(lines[1].find("no receive pkt num: 2000 state: "), std::string::npos);
}
