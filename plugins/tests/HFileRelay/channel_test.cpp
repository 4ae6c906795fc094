// The channel adaptor between the delivery thread and the protocol thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "FsTestUtil.h"
#include "HJournal.h"
#include "KrxChannel.h"

using namespace fstest;
using namespace std::chrono_literals;

namespace {

// The logger is made before any thread runs: its lazy creation happens inside
// an uninstrumented library, which the thread sanitizer cannot see through.
const bool kJournalMade = HJournal::GetInstance() != nullptr;

// Shrinks the result to what ReadX reported, so a short read shows up as a size difference in the
// comparison and not as trailing zeros.
Bytes Read(KrxChannel& ch, uint32_t n)
{
  Bytes out(n);
  const uint32_t got = ch.ReadX(out.data(), n);
  out.resize(got);
  return out;
}

// Takes the half-open range from up to but not including to: 6 and 10 give four bytes.
Bytes Slice(const Bytes& b, size_t from, size_t to)
{
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

}  // namespace

// Past this many unread bytes an arrival waits for the reader.
constexpr size_t kBatch = 256 * 1024;

TEST(KrxChannel, ArrivalsQueueBehindUnreadBytesUpToABatch)
{
  KrxChannel ch(nullptr);
  // Two arrivals go in with nobody reading; pieces come out in order.
  const Bytes first = Concat({Unit(7, 1, Pattern(4, 1)), Unit(7, 2, Pattern(4, 2))});
  // The first arrival holds two units of 10 bytes, this one a unit of 7. The reads of 6, 4, 10 and
  // 7 bytes below take exactly those 27, so the buffer is empty before the next part.
  const Bytes second = Unit(0, 0, {1});
  ch.BufferArrived(first.data(), static_cast<uint32_t>(first.size()));
  ch.BufferArrived(second.data(), static_cast<uint32_t>(second.size()));
  EXPECT_EQ(Read(ch, 6), Slice(first, 0, 6));
  EXPECT_EQ(Read(ch, 4), Slice(first, 6, 10));
  EXPECT_EQ(Read(ch, 10), Slice(first, 10, 20));
  EXPECT_EQ(Read(ch, 7), second);

  // A batch unread: the next arrival waits until half of it is read.
  const Bytes big = Pattern(kBatch + 1000, 5);
  // 263144 bytes, more than a batch, go in from the test's own thread. With nothing unread and no
  // reader running, this call has to return without waiting or the test would hang here.
  ch.BufferArrived(big.data(), static_cast<uint32_t>(big.size()));
  const Bytes after = Unit(0, 0, {2});
  std::atomic<bool> taken{false};
  std::thread delivery([&] {
    ch.BufferArrived(after.data(), static_cast<uint32_t>(after.size()));
    taken = true;
  });
  // Gives the delivery thread time to reach its wait. The flag would also be false if that thread
  // had not run yet, so the pause is what gives the check its meaning.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(taken) << "the buffer grew past its batch";
  // Reading 65536 bytes leaves 197608 unread, still above half a batch (131072), so the arrival
  // must stay blocked.
  EXPECT_EQ(Read(ch, kBatch / 4), Slice(big, 0, kBatch / 4));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(taken) << "the arrival came in before half the batch was read";
  // Another 131072 bytes bring the unread rest down to 66536, below half a batch; only now can the
  // join return.
  EXPECT_EQ(Read(ch, kBatch / 2), Slice(big, kBatch / 4, 3 * kBatch / 4));
  delivery.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(Read(ch, big.size() - 3 * kBatch / 4), Slice(big, 3 * kBatch / 4, big.size()));
  EXPECT_EQ(Read(ch, 7), after);
}

TEST(KrxChannel, JoinsAUnitThatContinuesInLaterArrivals)
{
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // arrival boundaries inside the stream
  };
  // The first unit is 1006 bytes, the whole stream 1013. A cut at 106 falls 100 bytes into the
  // body, one at 3 falls inside the six-byte header.
  const Case cases[] = {
      {"two arrivals", {106}},
      {"three arrivals", {106, 506}},
      {"header split", {3, 506}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KrxChannel ch(nullptr);
    const Bytes stream = Concat({Unit(7, 1, Pattern(1000, 3)), Unit(0, 0, {1})});
    std::promise<std::pair<Bytes, Bytes>> result;
    // The reader runs while the pieces are delivered, so it may ask for bytes that have not
    // arrived yet; ReadX has to wait for the rest and not return short.
    std::thread reader([&] {
      Bytes head = Read(ch, 6);
      Bytes body = Read(ch, 1000);
      Bytes next = Read(ch, 7);
      head.insert(head.end(), body.begin(), body.end());
      result.set_value({head, next});
    });
    size_t from = 0;
    std::vector<size_t> cuts = c.cuts;
    // The stream's end serves as the last cut. {106, 506} thus delivers bytes 0 to 106, 106 to 506
    // and 506 to 1013, the last piece holding the unit's tail together with the whole next unit.
    cuts.push_back(stream.size());
    for (size_t to : cuts) {
      ch.BufferArrived(stream.data() + from, static_cast<uint32_t>(to - from));
      from = to;
    }
    auto future = result.get_future();
    // The bounded wait turns a deadlock into a failure with a message instead of a test that never
    // ends.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "the reader and the delivery wait for each other";
    auto [unit, next] = future.get();
    EXPECT_EQ(unit, Slice(stream, 0, 1006));
    EXPECT_EQ(next, Slice(stream, 1006, stream.size()));
    reader.join();
  }
}

TEST(KrxChannel, CloseWakesABlockedReadAndABlockedArrival)
{
  {
    KrxChannel ch(nullptr);
    std::promise<uint32_t> got;
    std::thread reader([&] {
      uint8_t buf[6];
      got.set_value(ch.ReadX(buf, 6));
    });
    // Lets the reader get into its wait first, so that the close has a blocked read to wake.
    std::this_thread::sleep_for(20ms);
    ch.CloseChannel();
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0u);
    reader.join();
  }
  {
    KrxChannel ch(nullptr);
    // A full batch is left with nobody reading, so that the next arrival has no room until the
    // close.
    const Bytes held = Pattern(kBatch, 1);
    ch.BufferArrived(held.data(), static_cast<uint32_t>(held.size()));
    const Bytes dropped = Unit(0, 0, {2});
    std::promise<void> returned;
    std::thread delivery([&] {
      ch.BufferArrived(dropped.data(), static_cast<uint32_t>(dropped.size()));
      returned.set_value();
    });
    std::this_thread::sleep_for(20ms);
    ch.CloseChannel();
    auto f = returned.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    delivery.join();
    uint8_t buf[7];
    // The held batch was still unread when the channel closed, so this also shows that closing
    // gives up the buffered bytes and does not let them drain.
    EXPECT_EQ(ch.ReadX(buf, 7), 0u) << "a closed channel serves no read";
    ch.BufferArrived(held.data(), static_cast<uint32_t>(held.size()));
    EXPECT_EQ(ch.ReadX(buf, 7), 0u) << "a closed channel drops arrivals";
  }
}

TEST(KrxChannel, WriteReportsWhatTheSendFunctionTook)
{
  Recorder rec;
  KrxChannel ch(rec.SendFunction());
  const Bytes unit = Unit(0, 0, {1});
  EXPECT_EQ(ch.WriteX(unit.data(), 7), 7u);
  rec.SetAccept(false);
  // A refusal by the send function comes back as 0 bytes written. The recorder still notes the
  // block, hence two units below.
  EXPECT_EQ(ch.WriteX(unit.data(), 7), 0u);
  ASSERT_EQ(rec.Units().size(), 2u);
  EXPECT_EQ(rec.Units()[1].blockSize, 7u);
  // Without a send function nothing can be taken, so the write and both metrics calls must report
  // failure through their results.
  KrxChannel none(nullptr);
  EXPECT_EQ(none.WriteX(unit.data(), 7), 0u);
  EXPECT_FALSE(none.SendToMetricsFsTime("begin"));
  EXPECT_EQ(none.FsMetricsWriteX(nullptr, 3), 0u);
}
