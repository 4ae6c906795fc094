// Cases with several threads on one channel or ring; also built under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "HPortLink.h"
#include "PortLinkFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class PortLinkThreads : public PortLinkTest, public ::testing::WithParamInterface<HPortLinkType> {};

// Close from a second thread wakes a Read that waits for data and a Write that
// waits for room, long before their own time-outs.
TEST_P(PortLinkThreads, CloseWakesBlockedReadAndWrite) {
  HPortLinkType type = GetParam();
  const char* name = type == HPORTLINK_TYPE_LOCAL ? "wake" : "wake-inproc";
  HPortLinkSocket a, b;
  int small = 64 * 1024;
  ASSERT_EQ(a.SetOption(HPORTLINK_OPT_SEND_BUFFER, &small), 0);
  ASSERT_EQ(b.SetOption(HPORTLINK_OPT_RECV_BUFFER, &small), 0);
  ShortWait(a, 20000);
  ShortWait(b, 20000);
  ASSERT_EQ(a.Open(type, HSIDE_SERVER, name), 0);
  ASSERT_EQ(b.Open(type, HSIDE_CLIENT, name), 0);

  std::atomic<int> readResult{-2};
  auto t0 = Clock::now();
  std::thread reader([&] {
    char buf[16];
    readResult = a.Read(buf, sizeof buf);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(a.Close(), 0);
  reader.join();
  EXPECT_LT(readResult.load(), int(16));
  EXPECT_LT(SecondsSince(t0), 5.0);
  EXPECT_FALSE(a.Opened());

  // Nobody reads b's peer now; re-open a as the peer so that b's writes fill up.
  ASSERT_EQ(a.Open(type, HSIDE_SERVER, name == std::string("wake") ? "wake2" : "wake2-inproc"), 0);
  HPortLinkSocket c;
  ShortWait(c, 20000);
  ASSERT_EQ(c.Open(type, HSIDE_CLIENT, name == std::string("wake") ? "wake2" : "wake2-inproc"), 0);
  std::vector<char> big(8 << 20, 'x');  // far more than both buffers hold
  std::atomic<int> wrote{-2};
  t0 = Clock::now();
  std::thread writer([&] { wrote = c.Write(big.data(), int(big.size())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(c.Close(), 0);
  writer.join();
  EXPECT_GE(wrote.load(), 0);
  EXPECT_LT(wrote.load(), int(big.size()));
  EXPECT_LT(SecondsSince(t0), 5.0);
}

// A writer thread and a reader thread with unrelated chunk sizes: the bytes come
// out in the order they went in.
TEST_P(PortLinkThreads, KeepsByteOrderBetweenThreads) {
  HPortLinkType type = GetParam();
  const char* name = type == HPORTLINK_TYPE_LOCAL ? "order" : "order-inproc";
  HPortLinkSocket w, r;
  ShortWait(r, 10000);
  ShortWait(w, 10000);
  ASSERT_EQ(w.Open(type, HSIDE_SERVER, name), 0);
  ASSERT_EQ(r.Open(type, HSIDE_CLIENT, name), 0);
  ASSERT_EQ(w.Start(), 0);
  EXPECT_TRUE(w.Running());
  const size_t total = 4 << 20;
  std::thread writer([&] {
    std::mt19937 rng(1);
    std::vector<uint8_t> chunk(70000);
    size_t sent = 0;
    while (sent < total) {
      size_t n = std::min(total - sent, size_t(1 + rng() % chunk.size()));
      for (size_t i = 0; i < n; i++) chunk[i] = uint8_t((sent + i) * 7 + ((sent + i) >> 9));
      ASSERT_EQ(w.Write(chunk.data(), int(n)), int(n));
      sent += n;
    }
  });
  std::mt19937 rng(2);
  std::vector<uint8_t> buf(50000);
  size_t got = 0;
  while (got < total) {
    size_t n = std::min(total - got, size_t(1 + rng() % buf.size()));
    ASSERT_EQ(r.Read(buf.data(), int(n)), int(n)) << "at " << got;
    for (size_t i = 0; i < n; i++)
      ASSERT_EQ(buf[i], uint8_t((got + i) * 7 + ((got + i) >> 9))) << "at " << got + i;
    got += n;
  }
  writer.join();
}

// One read larger than both buffer options still completes.
TEST_P(PortLinkThreads, ReadLargerThanTheBuffers) {
  HPortLinkType type = GetParam();
  const char* name = type == HPORTLINK_TYPE_LOCAL ? "large" : "large-inproc";
  HPortLinkSocket w, r;
  int small = 4096;
  for (auto* s : {&w, &r}) {
    ASSERT_EQ(s->SetOption(HPORTLINK_OPT_SEND_BUFFER, &small), 0);
    ASSERT_EQ(s->SetOption(HPORTLINK_OPT_RECV_BUFFER, &small), 0);
  }
  // A writer left waiting for room it was not told of gives up after 2 s of standing still.
  ShortWait(w, 2000);
  ShortWait(r, 20000);
  ASSERT_EQ(w.Open(type, HSIDE_SERVER, name), 0);
  ASSERT_EQ(r.Open(type, HSIDE_CLIENT, name), 0);
  std::vector<uint8_t> data(3 << 20);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 31 + (i >> 12));
  std::thread writer([&] { EXPECT_EQ(w.Write(data.data(), int(data.size())), int(data.size())); });
  std::vector<uint8_t> got(data.size());
  EXPECT_EQ(r.Read(got.data(), int(got.size())), int(got.size()));
  writer.join();
  EXPECT_EQ(got, data);
}

INSTANTIATE_TEST_SUITE_P(Types, PortLinkThreads,
                         ::testing::Values(HPORTLINK_TYPE_LOCAL, HPORTLINK_TYPE_INPROCESS),
                         [](const ::testing::TestParamInfo<HPortLinkType>& i) {
                           return i.param == HPORTLINK_TYPE_LOCAL ? std::string("Local") : std::string("InProcess");
                         });

// The writer and the reader of one block on two threads: every byte arrives
// once and in order, across many wraps of a ring whose size divides nothing.
TEST(CycleBufferThreads, FifoAcrossWrapsBetweenThreads) {
  std::vector<uint8_t> block(997);
  HCycleBuffer w, r;
  ASSERT_EQ(w.AttachLocal(block.data(), block.size(), 0, 0, nullptr), 0);
  ASSERT_EQ(r.AttachLocal(block.data(), block.size(), 1, 0, nullptr), 0);
  ASSERT_EQ(w.Start(), 0);
  ASSERT_EQ(r.Start(), 0);
  const uint64_t total = 2 << 20;
  std::thread writer([&] {
    uint8_t chunk[300];
    uint64_t sent = 0;
    while (sent < total) {
      int n = int(std::min<uint64_t>(sizeof chunk, total - sent));
      for (int i = 0; i < n; i++) chunk[i] = uint8_t((sent + i) % 251);
      int put = w.Write(chunk, n);
      ASSERT_GE(put, 0);
      sent += uint64_t(put);
      if (put < n) std::this_thread::yield();
      // What did not fit is offered again next round.
    }
  });
  uint8_t buf[211];
  uint64_t got = 0;
  while (got < total) {
    int n = r.Read(buf, sizeof buf);
    ASSERT_GE(n, 0);
    for (int i = 0; i < n; i++) ASSERT_EQ(buf[i], uint8_t((got + i) % 251)) << "at " << got + i;
    got += uint64_t(n);
    if (n == 0) std::this_thread::yield();
  }
  writer.join();
  w.Stop();
  r.Stop();
}

}  // namespace
