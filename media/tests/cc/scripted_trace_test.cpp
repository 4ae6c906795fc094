// The whole feedback chain on small scripted paths: packets sent at a fixed
// rate, delayed by a scripted queue and dropped at a scripted fraction, reported
// through the real FEEDBACK writer and reader every 100 ms, and handed to the
// controller. Each row says what the delay-based state or the target must do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "cc_interface.h"
#include "feedback.h"
#include "network_controller.h"

namespace {

constexpr int64_t kStartUs = 1000000;
constexpr int64_t kOneWayUs = 20000;

struct Trace {
  std::vector<uint64_t> targetKbps;  // after each report
  std::vector<int> state;            // delay-based state after each report, -1 without a trend
};

// Sends `kbps` in 1200-byte packets for `seconds`; queue(t) is the queueing
// delay of a packet sent t us after the start, lost(n) whether packet n is lost.
Trace Drive(uint32_t kbps, int seconds, const std::function<int64_t(int64_t)>& queue,
            const std::function<bool(uint64_t)>& lost) {
  Trace out;
  void* cc = CC_Create(CC_LOG_NONE, nullptr);
  CongestionControlParams p{};
  p.min = 100;
  p.max = 20000;
  p.start = kbps;
  int64_t now = kStartUs;
  CC_OnNetworkAvailability(cc, static_cast<uint64_t>(now), &p);
  cc::FeedbackCreator writer(nullptr, [&now] { return static_cast<uint64_t>(now / 1000); });
  cc::FeedbackRestorer reader;
  struct Pending {
    int64_t arrival;
    uint64_t pn;
  };
  std::vector<Pending> pending;
  const int64_t gapUs = 1200LL * 8 * 1000 / kbps;
  int64_t nextSend = now, nextReport = now + 100000;
  uint64_t pn = 0;
  uint8_t buf[1500];
  const auto* ctl = static_cast<const cc::CCNetworkController*>(cc);
  for (; now < kStartUs + seconds * 1000000LL; now += 100) {
    CC_OnProcessInterval(cc, static_cast<uint64_t>(now), 0);
    while (nextSend <= now) {
      SendPacketInfo sp{++pn, 1200};
      CC_OnSendPacket(cc, static_cast<uint64_t>(now), &sp);
      if (!lost(pn)) pending.push_back({now + kOneWayUs + queue(now - kStartUs), pn});
      nextSend += gapUs;
    }
    for (size_t k = 0; k < pending.size();) {
      if (pending[k].arrival <= now) {
        writer.InputPacket(RecvPacketInfo{pending[k].pn, static_cast<uint64_t>(pending[k].arrival)});
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        ++k;
      }
    }
    if (now >= nextReport) {
      // The frame reaches the sender one way later; here it is handed over at
      // once with the arrival time shifted, which is all the controller sees.
      uint8_t covered = 0, seq = 0;
      const uint64_t n = writer.GenerateFeedbackPkt(buf, sizeof buf, &covered, &seq);
      if (n > 0) {
        FeedbackInfo info{};
        reader.Restore(&info, buf, n);
        CC_OnTransportPacketsFeedback(cc, static_cast<uint64_t>(now + kOneWayUs), &info);
        free(info.receivedPackets);
        free(info.allPackets);
      }
      uint64_t target = 0;
      CC_GetTargetRate(cc, &target);
      out.targetKbps.push_back(target);
      const cc::TrendEvaluator* trend = ctl->Operator()->DelayBased().Trend();
      out.state.push_back(trend ? static_cast<int>(trend->State()) : -1);
      nextReport += 100000;
    }
  }
  CC_Delete(cc);
  return out;
}

int FirstOveruse(const Trace& t, size_t from) {
  for (size_t k = from; k < t.state.size(); ++k)
    if (t.state[k] == cc::kBwOveruse) return static_cast<int>(k);
  return -1;
}

// A queue that builds over `rampUs` from `startUs` on to `depthUs` and stays.
std::function<int64_t(int64_t)> StandingQueue(int64_t startUs, int64_t rampUs, int64_t depthUs) {
  return [=](int64_t t) {
    if (t < startUs) return int64_t{0};
    if (t >= startUs + rampUs) return depthUs;
    return (t - startUs) * depthUs / rampUs;
  };
}

std::function<bool(uint64_t)> EveryNth(uint64_t n, uint64_t of) {
  return [=](uint64_t pn) { return pn > 200 && pn % of < n; };
}

TEST(CcScriptedTraces, StandingQueueIsSeenAsOveruse) {
  // A queue of 60 or 90 ms builds within 300 ms, two seconds in: the delay
  // trend must call it overuse within a few reports of the ramp, however
  // shallow the queue is.
  struct Row {
    const char* name;
    int64_t depthUs;
  };
  for (const Row& row : {Row{"60 ms queue", 60000}, Row{"90 ms queue", 90000}}) {
    SCOPED_TRACE(row.name);
    const Trace t = Drive(2000, 5, StandingQueue(2000000, 300000, row.depthUs), [](uint64_t) { return false; });
    const int first = FirstOveruse(t, 0);
    ASSERT_GE(first, 0) << "never overusing";
    EXPECT_GE(first, 19) << "overuse before the queue built";
    EXPECT_LE(first, 19 + 8) << "overuse seen only " << first - 19 << " reports after the ramp began";
  }
}

TEST(CcScriptedTraces, QuietPathIsNeverOveruse) {
  const Trace t = Drive(2000, 5, [](int64_t) { return int64_t{0}; }, [](uint64_t) { return false; });
  EXPECT_EQ(FirstOveruse(t, 0), -1);
  EXPECT_GE(t.targetKbps.back(), 2000u);
}

TEST(CcScriptedTraces, LossFractionDrivesTheTarget) {
  // From packet 200 on (2.4 s in at 1000 kbps), a fixed share of packets is lost.
  struct Row {
    const char* name;
    uint64_t lost, of;
    bool lowers;
  };
  const Row rows[] = {{"40 % loss", 4, 10, true}, {"5 % loss", 1, 20, false}, {"no loss", 0, 10, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Trace t = Drive(1000, 6, [](int64_t) { return int64_t{0}; }, EveryNth(row.lost, row.of));
    const uint64_t before = t.targetKbps[17];  // the last report before the loss
    const uint64_t after = *std::min_element(t.targetKbps.begin() + 30, t.targetKbps.end());
    if (row.lowers) {
      EXPECT_LT(after, before * 9 / 10);
    } else {
      EXPECT_GE(after, before);
    }
  }
}

}  // namespace
