// Application threads against the loop: one thread creates, sends and
// closes while the loop runs; transporters destroyed with their tasks still
// queued.  Built once more under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "bexil/transporter.h"
#include "session_fixture.h"

namespace bexil::test {
namespace {

// Drives transporters against a PeerProcess on the loopback address while the engine's loop runs
// on its own thread. The suite starts and stops the engine once, so its tests share one loop, and
// two of them end by connecting a further transporter to show that it still works. Handlers run on
// the loop thread and record what they see in atomics, which the tests poll through WaitFor before
// going on.
struct AcceptAny : TransVerifier::ProofVerifierInterface {
  bool Verify(const char*, size_t, const char*, size_t, size_t, const TransVerifier::CertSlice*) override {
    return true;
  }
};

// Counts on the loop thread, read by the test thread.
struct Counting : TransEventHandler {
  void OnConnected() override { connected.store(true); }
  size_t OnStreamData(uint32_t, const char*, size_t length) override {
    received.fetch_add(length);
    return length;
  }
  void OnStreamWritable(uint32_t) override { writable.fetch_add(1); }
  // Only error -17 counts as a finished stream. Any other code leaves the count alone, so a stream
  // that ends differently shows up as a timeout in the test that waits for four.
  void OnStreamError(uint32_t, int error, int, int, int) override {
    if (error == -17) finished.fetch_add(1);
  }
  void OnConnectionClosed() override { closed.store(true); }
  std::atomic<bool> connected{false}, closed{false};
  std::atomic<size_t> received{0};
  std::atomic<int> writable{0}, finished{0};
};

// Polls every 2 ms, so handlers need only store an atomic. The condition is tested before the
// clock: one that already holds returns true whatever the limit.
template <typename F>
bool WaitFor(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class TransporterThreadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartEngine(); }
  static void TearDownTestSuite() { StopEngine(); }
  AcceptAny accept;
  TransVerifier verifier{&accept};
  TransConfig config;
};

TEST_F(TransporterThreadsTest, ApplicationThreadSendsAndClosesWhileTheLoopRuns) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  HostTopology topology("127.0.0.1", 9, static_cast<uint16_t>(peer.port));
  Counting events;
  Transporter t(topology, config, &events, &verifier, kFlowType1, kQosTypeDefault);
  std::thread app([&] {
    ASSERT_EQ(t.Initialize(), 0);
    ASSERT_TRUE(WaitFor([&] { return events.connected.load(); }));
    const std::string chunk(16384, 'q');
    std::vector<uint32_t> ids(4);
    for (uint32_t& id : ids) ASSERT_EQ(t.StreamCreate(&id, kFlowType1, 0), 0);
    for (int round = 0; round < 32; ++round)
      for (uint32_t id : ids) {
        int rc;
        // On -14 the same chunk is offered again after 1 ms; any other code leaves the loop for
        // the assertion. The last argument is true only in round 31, for the final chunk of each
        // stream.
        while ((rc = t.StreamSend(id, chunk.data(), chunk.size(), round == 31)) == -14)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(rc, 0);
      }
    ASSERT_TRUE(WaitFor([&] { return events.finished.load() == 4; }));
    EXPECT_EQ(t.Close(), 0);
  });
  app.join();
  ASSERT_TRUE(WaitFor([&] { return events.closed.load(); }));
  // Every byte must come back: 4 streams of 32 chunks of 16384 bytes make 2097152.
  EXPECT_EQ(events.received.load(), 4u * 32u * 16384u);
}

TEST_F(TransporterThreadsTest, DestroyedWithItsTasksStillQueued) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  HostTopology topology("127.0.0.1", 9, static_cast<uint16_t>(peer.port));
  Counting events;
  for (int i = 0; i < 1000; ++i) {
    // The application's verifier (and its session cache) goes right after
    // the transporter: the connection must not reach it any more.
    auto own = std::make_unique<TransVerifier>(&accept);
    Transporter t(topology, config, &events, own.get(), kFlowType1, kQosTypeDefault);
    ASSERT_EQ(t.Initialize(), 0);
    // The remainders vary the state at destruction: 0 only initializes, 1 also closes, 2 also
    // tries a stream. As 3 and 5 share no factor, the sleep below meets all three, as with i = 9,
    // 4 and 14.
    if (i % 3 == 1) t.Close();
    if (i % 3 == 2) {
      uint32_t id;
      t.StreamCreate(&id, kFlowType1, 0);  // -2 while connecting, or a stream
    }
    if (i % 5 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // handshakes under way
  }
  // The loop is still healthy.
  Transporter last(topology, config, &events, &verifier, kFlowType1, kQosTypeDefault);
  // The earlier transporters shared this handler and may have set the flag, which would let the
  // wait below succeed without this connection.
  events.connected.store(false);
  ASSERT_EQ(last.Initialize(), 0);
  EXPECT_TRUE(WaitFor([&] { return events.connected.load(); }));
}

// An application that destroys its transporter from inside an event.
struct Destroying : TransEventHandler {
  std::unique_ptr<Transporter> transporter;
  std::atomic<bool> connected{false}, destroyed{false};
  void OnConnected() override { connected.store(true); }
  size_t OnStreamData(uint32_t, const char*, size_t length) override {
    transporter.reset();
    destroyed.store(true);
    return length;
  }
};

TEST_F(TransporterThreadsTest, DestroyedFromItsOwnEvent) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  HostTopology topology("127.0.0.1", 9, static_cast<uint16_t>(peer.port));
  Destroying events;
  events.transporter = std::make_unique<Transporter>(topology, config, &events, &verifier, kFlowType1, kQosTypeDefault);
  // The handler resets its own pointer on the loop thread, so the test keeps a raw one. It dangles
  // once the peer's answer arrives, hence no use of it after StreamSend.
  Transporter* t = events.transporter.get();
  ASSERT_EQ(t->Initialize(), 0);
  ASSERT_TRUE(WaitFor([&] { return events.connected.load(); }));
  uint32_t id = 0;
  ASSERT_EQ(t->StreamCreate(&id, kFlowType1, 0), 0);
  ASSERT_EQ(t->StreamSend(id, "bye", 3, true), 0);
  EXPECT_TRUE(WaitFor([&] { return events.destroyed.load(); }));
  // The loop goes on serving others.
  Counting other;
  Transporter next(topology, config, &other, &verifier, kFlowType1, kQosTypeDefault);
  ASSERT_EQ(next.Initialize(), 0);
  EXPECT_TRUE(WaitFor([&] { return other.connected.load(); }));
}

}  // namespace
}  // namespace bexil::test
