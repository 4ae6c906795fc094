// The traffic, analysis, log lines and checks shared by the capacity-step
// tests, in real time (bexil_e2e_test.cpp) and on the virtual clock
// (percept_step_sim_test.cpp).  A record is what reached the peer: `kind`
// 'm' for a message (`a` its id, `b` its send time) or 's' for a whole timed
// record of `length` bytes, `at_us` when it arrived.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "linksim.h"

namespace step_report {

// A message: [id, send time] in the first 16 bytes, as the peer's record
// reads them.
inline std::string TimedPayload(size_t bytes, uint64_t id, uint64_t send_us) {
  std::string m(bytes, 'x');
  const uint64_t words[2] = {id, send_us};
  std::memcpy(m.data(), words, sizeof words);
  return m;
}

// A timed stream record: "BXT1", 32-bit payload length, 64-bit id, 64-bit
// send time, payload; little-endian.
inline std::string TimedRecord(uint32_t payload, uint64_t id, uint64_t send_us) {
  std::string r("BXT1");
  r.append(reinterpret_cast<const char*>(&payload), 4);
  r.append(reinterpret_cast<const char*>(&id), 8);
  r.append(reinterpret_cast<const char*>(&send_us), 8);
  r.append(payload, 'b');
  return r;
}

// A message's latency by id, for the messages whose record matches the send
// time they were accepted with.
template <class Record>
std::map<uint64_t, uint64_t> MessageLatencies(const std::vector<Record>& record,
                                              const std::map<uint64_t, uint64_t>& sent) {
  std::map<uint64_t, uint64_t> latency;
  for (const Record& r : record) {
    if (r.kind != 'm') continue;
    auto it = sent.find(r.a);
    if (it != sent.end() && it->second == r.b) latency[r.a] = r.at_us - r.b;
  }
  return latency;
}

// The step beside a bulk connection, by half-second bins of send time.
struct BulkStep {
  size_t sent = 0, arrived = 0;
  uint64_t bulk_bytes = 0;  // whole records at the peer
  uint64_t recovered_at = 0, late_bins = 0, accepted_late = 0;
  std::vector<std::pair<double, double>> p95_ms, bulk_mbps;  // for a picture
};

// Half-second bins of send time from `start` (the step at 4 s begins bin 8):
// the 95th percentile of the message latency, a lost message counting as
// endlessly late, the messages lost, and the bulk goodput at the peer;
// prints the series.  Recovered at the start of the bin after the last one
// from the step on whose 95th percentile is 100 ms or more.  A percentile,
// not the worst message: the controller's padding probes, written at once,
// now and then overrun the link's queue and delay a single message, step or
// no step.
template <class Record>
BulkStep BinStepBesideBulk(const std::vector<Record>& record, const std::map<uint64_t, uint64_t>& sent,
                           uint64_t start, uint64_t step_at, uint64_t end) {
  BulkStep out;
  const std::map<uint64_t, uint64_t> latency = MessageLatencies(record, sent);
  out.sent = sent.size();
  out.arrived = latency.size();
  for (const Record& r : record)
    if (r.kind == 's') out.bulk_bytes += r.length;
  struct Bin {
    std::vector<uint64_t> latency_us;
    uint64_t bulk_bytes = 0;
    int lost = 0;
    uint64_t P95() {
      std::sort(latency_us.begin(), latency_us.end());
      return latency_us.empty() ? 0 : latency_us[(latency_us.size() - 1) * 95 / 100];
    }
  };
  std::map<uint64_t, Bin> bins;
  for (const auto& [id, send_us] : sent) {
    Bin& b = bins[(send_us - start) / 500000];
    auto it = latency.find(id);
    b.latency_us.push_back(it == latency.end() ? UINT64_MAX : it->second);
    b.lost += it == latency.end();
  }
  for (const Record& r : record)
    if (r.kind == 's' && r.at_us >= start && r.at_us < end) bins[(r.at_us - start) / 500000].bulk_bytes += r.length;
  std::string series;
  out.recovered_at = step_at;
  for (auto& [bin, b] : bins) {
    const uint64_t p95 = b.P95(), bin_start = start + bin * 500000;
    out.p95_ms.push_back({bin * 0.5, p95 == UINT64_MAX ? 300.0 : p95 / 1000.0});
    out.bulk_mbps.push_back({bin * 0.5, b.bulk_bytes * 8 / 0.5 / 1e6});
    if (bin_start >= step_at && p95 >= 100000) {
      out.recovered_at = bin_start + 500000;
      ++out.late_bins;
    }
    if (bin_start >= step_at + 5000000) out.accepted_late += b.latency_us.size();
    char cell[64];
    std::snprintf(cell, sizeof cell, " %.1fs %s/%d/%.1f", bin * 0.5,
                  p95 == UINT64_MAX ? "lost" : std::to_string(p95 / 1000).c_str(), b.lost,
                  b.bulk_bytes * 8 / 0.5 / 1e6);
    series += cell;
  }
  std::printf("p95 ms / lost / bulk Mbit/s by half second, step at 4.0s:%s\n", series.c_str());
  return out;
}

// The summary line and the claims: back below 100 ms within 5 s of the
// step; the last 3 s were measured: the messages were taken, and the bulk
// connection had the bottleneck.
inline void CheckStepBesideBulk(const BulkStep& s, uint64_t step_at, uint64_t refused_after_step,
                                const linksim::DirectionStats& link) {
  const uint64_t recovery_us = s.recovered_at - step_at;
  std::printf("messages sent %zu arrived %zu; after the step %llu half seconds late, %llu refused, back below "
              "100 ms %.2f s after it; link dropped %llu of %llu\n",
              s.sent, s.arrived, static_cast<unsigned long long>(s.late_bins),
              static_cast<unsigned long long>(refused_after_step), recovery_us / 1e6,
              static_cast<unsigned long long>(link.queue_drops + link.lost),
              static_cast<unsigned long long>(link.sent));
  EXPECT_LE(recovery_us, 5000000u);
  EXPECT_GE(s.accepted_late, 250u);
  EXPECT_GT(s.bulk_bytes, 2000000u);
}

// A capacity phase: from this time after the start, this link rate.
struct Phase {
  uint64_t from_us, capacity_bps;
};

// In the last second of each phase after the first: bytes that reached the
// peer, the messages' 95th percentile (a lost one counting as endlessly
// late), the link queue's 95th percentile (`queue`: time from the start,
// queue delay).  The peer receives at least 0.7 of the capacity, the
// messages arrive below 100 ms, and after a fall the queue stays within half
// its 75,000 bytes (150 ms at 4 Mbit/s): a rate left above the fallen link
// keeps it full.  Call under ASSERT_NO_FATAL_FAILURE.
template <class Record, size_t N>
void CheckPhases(const Phase (&phases)[N], uint64_t end_us, uint64_t start, const std::vector<Record>& record,
                 const std::map<uint64_t, uint64_t>& sent, const std::vector<std::pair<uint64_t, uint64_t>>& queue) {
  const std::map<uint64_t, uint64_t> arrived = MessageLatencies(record, sent);
  for (size_t k = 1; k < N; ++k) {
    const uint64_t to = k + 1 < N ? phases[k + 1].from_us : end_us, from = to - 1000000;
    SCOPED_TRACE("phase at " + std::to_string(phases[k].capacity_bps / 1000000) + " Mbit/s");
    uint64_t bytes = 0;
    for (const Record& r : record)
      if (r.at_us >= start + from && r.at_us < start + to) bytes += r.kind == 's' ? r.length : r.kind == 'm' ? 1000 : 0;
    std::vector<uint64_t> late, queued;
    for (const auto& [id, send_us] : sent)
      if (send_us >= start + from && send_us < start + to) {
        auto it = arrived.find(id);
        late.push_back(it != arrived.end() ? it->second : UINT64_MAX);
      }
    for (const auto& [t, q] : queue)
      if (t >= from && t < to) queued.push_back(q);
    ASSERT_GT(late.size(), 50u) << "messages refused";
    std::sort(late.begin(), late.end());
    std::sort(queued.begin(), queued.end());
    const uint64_t late95 = late[(late.size() - 1) * 95 / 100], queue95 = queued[(queued.size() - 1) * 95 / 100];
    const double delivered = bytes * 8 / 1e6;  // over one second
    std::printf("%llu Mbit/s from %.1f s: delivered %.2f Mbit/s in its last second; message p95 %.1f ms, link "
                "queue p95 %.1f ms\n",
                static_cast<unsigned long long>(phases[k].capacity_bps / 1000000), phases[k].from_us / 1e6,
                delivered, late95 == UINT64_MAX ? -1.0 : late95 / 1000.0, queue95 / 1000.0);
    EXPECT_GE(delivered * 1e6, 0.7 * static_cast<double>(phases[k].capacity_bps));
    EXPECT_LT(late95, 100000u);
    if (phases[k].capacity_bps < phases[k - 1].capacity_bps) {
      EXPECT_LE(queue95, 75000ull * 8 * 1000000 / phases[k].capacity_bps / 2);
    }
  }
}

}  // namespace step_report
