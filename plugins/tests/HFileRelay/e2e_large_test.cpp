// A 200 MB file through the plug-in loaded by the viewer host, delivered as a
// viewer does (4090-byte units, the host's delivery thread): the copy is
// intact by sha256sum and the process's memory stays flat.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "FsTestUtil.h"
#include "PluginFrameFixture.h"

using namespace fstest;

namespace {

// sha256sum prints 64 hex digits and then the file name; only the digits are kept. A file it
// cannot read leaves its output empty, and so does the result.
std::string Sha256(const std::string& path)
{
  std::string out;
  FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[256];
  if (fgets(buf, sizeof buf, p)) {
    out = std::string(buf).substr(0, 64);
  }
  pclose(p);
  return out;
}

// The second number in statm counts resident pages, so it is multiplied by the page size: 2560
// pages of 4096 bytes are 10485760 bytes. A failed read gives 0.
size_t RssBytes()
{
  FILE* f = fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f) {
    if (fscanf(f, "%lu %lu", &size, &resident) != 2) {
      resident = 0;
    }
    fclose(f);
  }
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Highest resident size while it lives, sampled every 2 ms.
class RssPeak {
public:
  RssPeak() : m_thread([this] {
      while (!m_stop) {
        m_peak = std::max(m_peak.load(), RssBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    })
  {
  }
  size_t Stop()
  {
    // The join comes before the peak is read, so the last sample is included in the result.
    m_stop = true;
    m_thread.join();
    return m_peak;
  }

private:
  std::atomic<bool> m_stop{false};
  std::atomic<size_t> m_peak{0};
  // Declared last because members are initialised in this order: the thread starts at once and
  // reads m_stop and m_peak, which must exist by then.
  std::thread m_thread;
};

}  // namespace

TEST(FileShareLarge, TwoHundredMegabytesArriveIntactWithFlatMemory)
{
  constexpr size_t kUnit = 4090;
  constexpr size_t kSize = 200u << 20;
  TempHome home;
  const std::string source = home.Dir() + "/source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    for (size_t off = 0, i = 0; off < kSize; off += 1 << 20, ++i) {
      // Each megabyte has its own seed, so a block that is lost, repeated or swapped changes the
      // checksum. Writing block by block also avoids holding 200 MB in the process whose memory is
      // measured.
      const Bytes block = Pattern(1 << 20, static_cast<uint32_t>(i) + 7);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    ASSERT_TRUE(out.good());
  }
  krxplugintest::HostedPlugin p(krxplugintest::FrameTableRow("HFileRelay", PLUGIN_PATH, 0x270B));
  ASSERT_EQ(p.Load(), 0);
  ASSERT_EQ(p.Connect(), 0);
  ASSERT_TRUE(p.WaitForSentToServer(1));

  // What the host records of the plug-in's writes is dropped as the run goes;
  // a failure unit among them ends it.
  auto noFailure = [&] {
    for (const auto& s : p.SentToServer()) {
      const Written w = ParseWritten(s.body.data(), s.body.size());
      EXPECT_NE(w.type, 2) << "a failure unit, value 0x" << std::hex << w.Value();
      if (w.type == 2) {
        return false;
      }
    }
    p.Host().ClearSent();
    return true;
  };
  ASSERT_TRUE(noFailure());
  // Measured once the plug-in is loaded and connected, so that the growth covers the transfer and
  // not the start-up.
  const size_t before = RssBytes();
  RssPeak peak;
  const Bytes create = Create(21, static_cast<uint32_t>(kSize), "C:\\Users\\desk\\large.bin");
  p.Post(0x2701, create.data(), static_cast<uint32_t>(create.size()));
  FILE* in = fopen(source.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  Bytes body(kUnit);
  bool ok = true;
  for (size_t n = 1; ok; ++n) {
    const size_t got = fread(body.data(), 1, kUnit, in);
    if (got == 0) {
      break;
    }
    // The last read is short: 209715200 bytes make 51275 full units and one of 450 bytes, which
    // must not carry leftovers of the previous one.
    body.resize(got);
    const Bytes unit = Data(21, body);
    p.Post(0x2701, unit.data(), static_cast<uint32_t>(unit.size()));
    body.resize(kUnit);
    // A viewer hands over what arrives; a megabyte at a time here.
    if (n % 256 == 0) {
      // 256 units are 1047040 bytes. Waiting for idle here limits how much is queued, since queued
      // units would count as memory growth, and the failure check empties the host's record of
      // writes.
      ok = p.WaitIdle(std::chrono::seconds(60)) && noFailure();
    }
  }
  fclose(in);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(p.WaitIdle(std::chrono::seconds(60)));
  bool succeeded = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!succeeded && std::chrono::steady_clock::now() < until) {
    for (const auto& s : p.SentToServer()) {
      const Written w = ParseWritten(s.body.data(), s.body.size());
      ASSERT_NE(w.type, 2) << "a failure unit";
      // Success is a type 3 unit with id 21, the id of the create unit. It is polled for because
      // it may be written after the deliveries have gone idle.
      succeeded = succeeded || (w.type == 3 && w.id == 21);
    }
    if (!succeeded) {
      p.Host().WaitForSent(p.Host().SentCount() + 1, std::chrono::milliseconds(50));
    }
  }
  const size_t high = peak.Stop();
  ASSERT_TRUE(succeeded);
  // Compared before subtracting, since the sizes are unsigned and a peak below the start value
  // would wrap to a huge number.
  const double growthMb = static_cast<double>(high > before ? high - before : 0) / (1 << 20);
  EXPECT_LT(growthMb, 8.0);
  RecordProperty("rss_growth_mb", std::to_string(growthMb));
  ASSERT_EQ(p.Disconnect(), 0);
  const std::string want = Sha256(source);
  // Two failed checksums would both be empty and compare equal; the length check rules that out.
  EXPECT_EQ(want.size(), 64u);
  EXPECT_EQ(Sha256(home.Downloads() + "/large.bin"), want);
}
