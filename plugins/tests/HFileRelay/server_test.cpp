// The protocol thread over a real channel adaptor, the test playing the desktop.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "FsTestUtil.h"
#include "HFileRelayManager.h"
#include "KrxChannel.h"
#include "SecureChannelServer.h"

using namespace fstest;
using namespace std::chrono_literals;

namespace {

// A running protocol thread on its own channel.
struct Running {
  // The member order matters: the channel sends through rec and the server holds a pointer to the
  // channel. Destruction runs in reverse, so each object goes before the one it uses.
  Recorder rec;
  KrxChannel channel{rec.SendFunction()};
  SecureChannelServer server{&channel};

  Running() { server.start(); }
  // Closing the channel first wakes a thread that is blocked in a read; only then can Stop wait
  // for it to end.
  ~Running()
  {
    channel.CloseChannel();
    server.Stop();
  }
  void Arrive(const Bytes& b) { channel.BufferArrived(b.data(), static_cast<uint32_t>(b.size())); }
  // Waits for the version unit of the start.
  bool Ready() { return rec.WaitFor(0, 1); }
};

// Linux keeps at most 15 characters of a thread name, so callers must pass the shortened form,
// such as "SecureChannelSe". A thread that ends during the scan just yields no line, and a folder
// that can't be opened counts as not found.
bool ThreadNamed(const std::string& name)
{
  DIR* d = opendir("/proc/self/task");
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      found = true;
    }
  }
  if (d) {
    closedir(d);
  }
  return found;
}

}  // namespace

TEST(ProtocolThread, AnnouncesItsVersionAfterHalfASecondAndAnswersEachVersionUnit)
{
  TempHome home;
  const auto t0 = std::chrono::steady_clock::now();
  Running r;
  ASSERT_TRUE(r.Ready());
  // The limit is a little below the half second so that timer rounding can't fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);
  const Written v = r.rec.Units().at(0);
  EXPECT_EQ(v.blockSize, 7u);
  EXPECT_EQ(v.id, 0);
  EXPECT_EQ(v.length, 1);
  EXPECT_EQ(v.body, Bytes{1});
  EXPECT_TRUE(ThreadNamed("SecureChannelSe"));

  // Two units in one arrival must each get an answer; with the announcement that makes three
  // version units.
  r.Arrive(Concat({Unit(0, 0, {1}), Unit(0, 0, {1})}));
  ASSERT_TRUE(r.rec.WaitFor(0, 3));
  // A save-path request has no body: it is dispatched without a body read.
  r.Arrive(Unit(12, 0, {}));
  ASSERT_TRUE(r.rec.WaitFor(12));
  EXPECT_EQ(r.rec.Units().back().Text(), home.Downloads());
  EXPECT_EQ(r.rec.Count(0), 3u);
}

// A body of 4090 bytes with its 6-byte header makes a unit of 4096 bytes, the largest the thread
// accepts.
TEST(ProtocolThread, TakesBodiesUpTo4090BytesAndEndsOnALongerOne)
{
  TempHome home;
  Running r;
  ASSERT_TRUE(r.Ready());
  // Unknown types are dropped and the loop goes on.
  r.Arrive(Concat({Unit(99, 0, Pattern(4090)), Unit(0, 0, {1})}));
  ASSERT_TRUE(r.rec.WaitFor(0, 2));
  Bytes tooLong = Unit(99, 0, Pattern(4091));
  r.Arrive(tooLong);
  ASSERT_TRUE(r.rec.WaitFor(1));
  const std::vector<Written> units = r.rec.Units();
  EXPECT_EQ(units.back().type, 1);
  EXPECT_EQ(units.back().Value(), 0x3001u);
  EXPECT_EQ(units.back().blockSize, 10u);
  // The flow-control unit for the 4090 body bytes came before.
  EXPECT_EQ(r.rec.Count(4), 1u);
  // The thread has ended: nothing more is answered.
  r.Arrive(Unit(0, 0, {1}));
  // Silence can't be waited for, so the test allows a short time and checks that the count is
  // still the announcement plus one answer.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.rec.Count(0), 2u);
}

// Checks the order of the answers: the flow-control unit goes out once the bytes are read, so it
// precedes the progress unit for the same data.
TEST(ProtocolThread, AcknowledgesReceivedBytesBeforeHandlingTheUnit)
{
  TempHome home;
  Running r;
  ASSERT_TRUE(r.Ready());
  const Bytes create = Create(3, 3000, "C:\\d\\three.bin");
  const Bytes data = Pattern(3000, 9);
  r.Arrive(create);
  for (int i = 0; i < 3; ++i) {
    r.Arrive(Data(3, Bytes(data.begin() + i * 1000, data.begin() + (i + 1) * 1000)));
  }
  ASSERT_TRUE(r.rec.WaitFor(3));
  const std::vector<Written> units = r.rec.Units();
  std::vector<std::pair<uint16_t, uint32_t>> seen;
  // Version units are left out. The file-info unit gets a fixed 0, so only its place in the
  // sequence is compared.
  for (const Written& w : units) {
    if (w.type != 0) {
      seen.push_back({w.type, w.type == 6 ? 0 : w.Value()});
    }
  }
  // Flow control counts body bytes only. The create unit loses its 6 header bytes here, and the
  // 3000 data bytes are already without headers.
  const uint32_t counted = static_cast<uint32_t>(create.size() - 6) + 3000;
  const std::vector<std::pair<uint16_t, uint32_t>> expected = {
      {6, 0}, {8, 1000}, {8, 2000}, {4, counted}, {8, 3000}, {3, 0x8000}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(ReadFile(home.Downloads() + "/three.bin"), data);
}

TEST(ProtocolThread, AnswersTheSavePathOnlyWhenItFitsOneUnit)
{
  for (size_t length : {size_t{4090}, size_t{4091}}) {
    SCOPED_TRACE(length);
    // The slash, the run of h and the 10 characters of "/Downloads" add up to length: for 4090
    // that is 1 + 4079 + 10. HOME is set before the thread starts, and the previous thread has
    // ended by then.
    const std::string home = "/" + std::string(length - 1 - 10, 'h');
    setenv("HOME", home.c_str(), 1);
    Running r;
    ASSERT_TRUE(r.Ready());
    // The version unit marks the end: units are handled in order, so once it is answered, a
    // missing save path was really withheld and is not just late.
    r.Arrive(Concat({Unit(12, 0, {}), Unit(0, 0, {1})}));
    ASSERT_TRUE(r.rec.WaitFor(0, 2));
    const size_t answers = r.rec.Count(12);
    if (length == 4090) {
      ASSERT_EQ(answers, 1u);
      const Written w = r.rec.Units()[1];
      EXPECT_EQ(w.length, 4090);
      EXPECT_EQ(w.Text(), home + "/Downloads");
    } else {
      EXPECT_EQ(answers, 0u);
    }
  }
  unsetenv("HOME");
}

// Calls made before Init must fail or do nothing instead of touching a server that does not exist
// yet.
TEST(ProtocolThread, ManagerStopEndsAThreadBlockedInARead)
{
  TempHome home;
  Recorder rec;
  HFileRelayManager m;
  EXPECT_FALSE(m.Stop()) << "no server before Init";
  EXPECT_FALSE(m.Start());
  EXPECT_FALSE(m.PutMsg(nullptr, 0));
  m.Release();
  ASSERT_TRUE(m.Init(rec.SendFunction()));
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(rec.WaitFor(0));
  // Blocked for the next header; the stop closes the channel first.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(ThreadNamed("SecureChannelSe"));
  // A read that the close ended reports the channel error, once.
  EXPECT_LE(rec.Count(1), 1u);
  if (rec.Count(1) == 1) {
    EXPECT_EQ(rec.Units().back().Value(), 0x3001u);
  }
  m.Release();
}

TEST(ProtocolThread, FreesLiveTasksWhenItEnds)
{
  TempHome home;
  Recorder rec;
  {
    HFileRelayManager m;
    ASSERT_TRUE(m.Init(rec.SendFunction()));
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(rec.WaitFor(0));
    const Bytes in = Concat({Create(1, 100, "C:\\one.txt"), Data(1, Pattern(10)), Create(2, 100, "C:\\two.txt"),
                             Data(2, Pattern(10))});
    m.PutMsg(in.data(), static_cast<uint32_t>(in.size()));
    // Two progress units show that both tasks have created their files and written to them, so the
    // folder can be listed without a race.
    ASSERT_TRUE(rec.WaitFor(8, 2));
    EXPECT_EQ(home.Files(), (std::vector<std::string>{"one.txt", "two.txt"}));
    m.Stop();
    m.Release();
  }
  // Both files had 10 of their 100 bytes, so ending the thread removes them as partial.
  EXPECT_TRUE(home.Files().empty());
  EXPECT_EQ(rec.Count(2) + rec.Count(3), 0u) << "no closing unit for freed tasks";
}
