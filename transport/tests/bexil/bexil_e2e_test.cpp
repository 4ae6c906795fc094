// network-bexil from outside: Transporters on the exported interface, through
// linksim::UdpRelay in real time, to our peer program.  Latencies are one
// way, from the send call to the peer's record line; both processes read the
// same monotonic clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "e2e_fixture.h"
#include "step_report.h"
#include "udp_relay.h"

namespace bexil::e2e {
namespace {

linksim::DirectionParams Path(uint64_t rate_bps, uint64_t delay_us, double loss = 0) {
  linksim::DirectionParams d;
  d.delay_us = delay_us;
  d.rate_bps = rate_bps;
  // 60 ms of queue at 10 Mbit/s.
  d.queue_limit_bytes = rate_bps ? 75000 : 0;
  d.loss = loss;
  return d;
}

using step_report::TimedPayload;
using step_report::TimedRecord;

uint32_t Tag(const char* t) { return TransConfig::MakeTransTag(t[0], t[1], t[2], t[3]); }

// "TIMEs VALUE" for each network quality report, from `start`.
std::string Estimates(ClientEvents& events, uint64_t start) {
  std::lock_guard<std::mutex> lock(events.mu);
  std::string out;
  for (const auto& [at, bps] : events.estimates) {
    char cell[48];
    std::snprintf(cell, sizeof cell, " %.1fs %.1f", (static_cast<double>(at) - start) / 1e6, bps / 1e6);
    out += cell;
  }
  return out;
}

// With BEXIL_E2E_SVG_DIR set, a picture of a step run: the messages' 95th
// percentile per half second (a lost one drawn at 300 ms), the bulk goodput,
// the 100 ms bound and the step at 4 s.
void WriteStepPicture(const std::string& path, const std::vector<std::pair<double, double>>& p95_ms,
                      const std::vector<std::pair<double, double>>& bulk_mbps) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  const double w = 720, h = 300, left = 40, top = 20, width = w - 80, height = h - 50, t_max = 12;
  auto x = [&](double t) { return left + t / t_max * width; };
  auto line = [&](const std::vector<std::pair<double, double>>& v, double y_max, const char* colour) {
    std::fprintf(f, "<polyline fill='none' stroke='%s' points='", colour);
    for (const auto& [t, y] : v)
      if (t < t_max) std::fprintf(f, "%.1f,%.1f ", x(t + 0.25), top + height - std::min(y, y_max) / y_max * height);
    std::fprintf(f, "'/>\n");
  };
  std::fprintf(f, "<svg xmlns='http://www.w3.org/2000/svg' width='%.0f' height='%.0f' font-family='sans-serif' "
               "font-size='11'>\n<rect width='100%%' height='100%%' fill='white'/>\n", w, h);
  const double bound = top + height - 100.0 / 300 * height;
  std::fprintf(f, "<line x1='%.0f' x2='%.0f' y1='%.1f' y2='%.1f' stroke='grey' stroke-dasharray='4'/>\n", left,
               left + width, bound, bound);
  std::fprintf(f, "<line x1='%.1f' x2='%.1f' y1='%.0f' y2='%.0f' stroke='grey'/>\n", x(4), x(4), top, top + height);
  line(p95_ms, 300, "crimson");
  line(bulk_mbps, 12, "steelblue");
  std::fprintf(f, "<text x='%.0f' y='14' fill='crimson'>message p95, 0-300 ms (dashed: 100 ms)</text>"
               "<text x='%.0f' y='14' fill='steelblue'>bulk goodput, 0-12 Mbit/s</text>"
               "<text x='%.1f' y='%.0f'>step to 4 Mbit/s</text><text x='%.0f' y='%.0f'>12 s</text></svg>\n",
               left, left + 300, x(4) + 4, top + 12, left + width - 20, h - 10);
  std::fclose(f);
}

// The peer of the step tests: message streams, the perception-based
// controller, and windows far above the kit's 16 KiB default, or a bulk
// stream could not fill the link.
const std::vector<std::string> kPerceptPeer = {"--message-streams", "--cc",     "7", "--stream-window",
                                               "16777216",          "--session-window", "33554432"};

// The perception-based controller, its estimate reported every half second
// for the log.
TransConfig PerceptConfig() {
  TransConfig config;
  config.SetCongestionControlType(6);
  config.SetNqeEnabled(true);
  config.SetReportNetworkQualityDataPeriod(500);
  return config;
}

// An interactive connection sends a 1,000-byte message every 10 ms on a
// message stream for 12 s, with the perception-based controller on both
// sides; 4 s in, the link towards the peer steps from 10 to 4 Mbit/s, so its
// queue (75,000 bytes) is then worth 150 ms.  A second connection of the
// same kind writes 64 KiB timed records on a data stream through the same
// bottleneck whenever it may.  From 5 s after the step on,
// the messages arrive below 100 ms (the 95th percentile of each half
// second).
void RunStep() {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  PeerCert cert(dir);
  ASSERT_TRUE(cert.ok) << "openssl could not make a certificate";
  Peer peer(dir, cert, "peer", kPerceptPeer);
  ASSERT_TRUE(peer.ok());
  linksim::UdpRelay relay(Path(10000000, 20000), Path(10000000, 20000), 70);
  const int interactive_flow = relay.AddFlow(peer.port());
  const int bulk_flow = relay.AddFlow(peer.port());
  ASSERT_GE(interactive_flow, 0);
  ASSERT_GE(bulk_flow, 0);
  ASSERT_TRUE(relay.Start());

  TransConfig config = PerceptConfig();
  Client interactive(relay.port(interactive_flow), config, cert.der);
  ASSERT_TRUE(interactive.Connect()) << interactive.events.error;
  const std::string stats = interactive.transporter.GetConnectionStats();
  // Our type 6 is the kit's perception-based controller, its type 7.
  EXPECT_EQ(StatsItem(stats, "congestion_control_type"), 7) << stats;
  std::unique_ptr<Client> filler_client;
  uint32_t messages = 0, records = 0;
  ASSERT_EQ(interactive.transporter.MessageStreamCreate(&messages, 3), 0);
  filler_client = std::make_unique<Client>(relay.port(bulk_flow), config, cert.der);
  ASSERT_TRUE(filler_client->Connect()) << filler_client->events.error;
  // Bit 4: the stream counts toward the connection's window, as at any peer.
  ASSERT_EQ(filler_client->transporter.StreamCreate(&records, kFlowType1, 0x10), 0);
  std::atomic<bool> stop{false};
  std::thread filler([&] {
    for (uint64_t id = 0; filler_client && !stop; ++id) {
      const std::string r = TimedRecord(65536 - 24, id, MonotonicUs());
      if (!filler_client->SendAll(records, r.data(), r.size(), false)) break;
    }
  });

  // Send times of the accepted messages, by id.
  std::map<uint64_t, uint64_t> sent;
  uint64_t refused_after_step = 0;
  const uint64_t start = MonotonicUs();
  const uint64_t step_at = start + 4000000, end = step_at + 8000000;
  bool stepped = false;
  for (uint64_t id = 0;; ++id) {
    const uint64_t due = start + id * 10000;
    if (due >= end) break;
    const uint64_t now = MonotonicUs();
    if (due > now) std::this_thread::sleep_for(std::chrono::microseconds(due - now));
    if (!stepped && MonotonicUs() >= step_at) {
      relay.SetParams(0, Path(4000000, 20000));
      stepped = true;
    }
    const uint64_t send_us = MonotonicUs();
    const std::string m = TimedPayload(1000, id, send_us);
    if (interactive.transporter.MessageStreamSend(messages, m.data(), m.size(), false) == 0)
      sent[id] = send_us;
    else if (stepped)
      ++refused_after_step;
  }
  stop = true;
  filler.join();
  // What is still queued arrives within the queue's 150 ms and the delay.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(interactive.events.failed) << interactive.events.error;

  const step_report::BulkStep step = step_report::BinStepBesideBulk(peer.Record(), sent, start, step_at, end);
  if (const char* svg = std::getenv("BEXIL_E2E_SVG_DIR"))
    WriteStepPicture(std::string(svg) + "/capacity_step_bulk.svg", step.p95_ms, step.bulk_mbps);
  std::printf("interactive connection's estimate, Mbit/s:%s\n", Estimates(interactive.events, start).c_str());
  std::printf("bulk connection's estimate, Mbit/s:%s\n", Estimates(filler_client->events, start).c_str());
  step_report::CheckStepBesideBulk(step, step_at, refused_after_step, relay.Stats(0));
}

// One connection carries the messages and a bulk stream, so that what it
// sends is what its rate allows: 3 s in, the link towards the peer falls
// from 10 to 4 Mbit/s (its queue then worth 150 ms), 9 s in it is back at
// 10 Mbit/s.  Once 5 s have passed after each change, in the phase's last
// second, the peer receives at least 0.7 of the capacity, and after the
// fall the link's queue stays within half its size and the messages arrive
// below 100 ms.  A rate that stays at the old capacity fills the queue; one
// that climbs back by a few per cent a second delivers half the link.
TEST(BexilE2e, PerceptRateFollowsACapacityStepDownAndUp) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  PeerCert cert(dir);
  ASSERT_TRUE(cert.ok) << "openssl could not make a certificate";
  Peer peer(dir, cert, "peer", kPerceptPeer);
  ASSERT_TRUE(peer.ok());
  linksim::UdpRelay relay(Path(10000000, 20000), Path(10000000, 20000), 72);
  const int flow = relay.AddFlow(peer.port());
  ASSERT_GE(flow, 0);
  ASSERT_TRUE(relay.Start());

  TransConfig config = PerceptConfig();
  Client client(relay.port(flow), config, cert.der);
  ASSERT_TRUE(client.Connect()) << client.events.error;
  uint32_t messages = 0, records = 0;
  ASSERT_EQ(client.transporter.MessageStreamCreate(&messages, 3), 0);
  ASSERT_EQ(client.transporter.StreamCreate(&records, kFlowType1, 0x10), 0);
  std::atomic<bool> stop{false};
  std::thread filler([&] {
    for (uint64_t id = 0; !stop; ++id) {
      const std::string r = TimedRecord(65536 - 24, id, MonotonicUs());
      if (!client.SendAll(records, r.data(), r.size(), false)) break;
    }
  });

  const step_report::Phase phases[] = {{0, 10000000}, {3000000, 4000000}, {9000000, 10000000}};
  const uint64_t end_us = 15000000;
  std::map<uint64_t, uint64_t> sent;             // message id -> send time
  std::vector<std::pair<uint64_t, uint64_t>> queue;  // time from the start, link queue delay
  const uint64_t start = MonotonicUs();
  size_t phase = 0;
  for (uint64_t id = 0;; ++id) {
    const uint64_t due = start + id * 10000;
    if (due >= start + end_us) break;
    const uint64_t now = MonotonicUs();
    if (due > now) std::this_thread::sleep_for(std::chrono::microseconds(due - now));
    const uint64_t t = MonotonicUs() - start;
    if (phase + 1 < std::size(phases) && t >= phases[phase + 1].from_us)
      relay.SetParams(0, Path(phases[++phase].capacity_bps, 20000));
    queue.push_back({t, relay.QueueDelayUs(0)});
    const uint64_t send_us = MonotonicUs();
    const std::string m = TimedPayload(1000, id, send_us);
    if (client.transporter.MessageStreamSend(messages, m.data(), m.size(), false) == 0) sent[id] = send_us;
  }
  stop = true;
  filler.join();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(client.events.failed) << client.events.error;

  ASSERT_NO_FATAL_FAILURE(step_report::CheckPhases(phases, end_us, start, peer.Record(), sent, queue));
  std::printf("connection's estimate, Mbit/s:%s\n", Estimates(client.events, start).c_str());
}

// The step of the test above beside a bulk connection that fills the
// bottleneck, so that the interactive connection, which writes less than
// the link, must hold its rate beside a standing queue and climb back after
// the fall.  A controller that cuts it below its 0.8 Mbit/s of messages
// leaves a send backlog that outlasts the 5 s.
TEST(BexilE2e, PerceptMessageLatencyRecoversBesideBulkWithin5s) { RunStep(); }

// "OV01", "SCC3" and "DDFC" on the connection's options, 5 % random loss
// each way: the statistics text shows the FEC items with counts that fit
// the relay's drops, the peer rebuilds lost protected packets, and the
// stream comes back intact.  Writes stay at 1,000 bytes: larger ones
// suspend protection.
TEST(BexilE2e, FecOptionsProtectAStreamOverARandomLossRelay) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  PeerCert cert(dir);
  ASSERT_TRUE(cert.ok) << "openssl could not make a certificate";
  Peer peer(dir, cert, "peer", {"--copt", "OV01"});
  ASSERT_TRUE(peer.ok());
  linksim::UdpRelay relay(Path(0, 10000, 0.05), Path(0, 10000, 0.05), 71);
  const int flow = relay.AddFlow(peer.port());
  ASSERT_GE(flow, 0);
  ASSERT_TRUE(relay.Start());

  TransConfig config;
  const uint32_t options[] = {Tag("OV01"), Tag("SCC3"), Tag("DDFC")};
  config.SetConnectionOptions(options, 3);
  Client client(relay.port(flow), config, cert.der);
  ASSERT_TRUE(client.Connect()) << client.events.error;
  uint32_t stream = 0;
  ASSERT_EQ(client.transporter.StreamCreate(&stream, kFlowType1, 0x10), 0);
  std::string all;
  for (int i = 0; i < 400; ++i) {
    std::string r(1000, static_cast<char>('a' + i % 26));
    std::memcpy(r.data(), &i, sizeof i);
    all += r;
    ASSERT_TRUE(client.SendAll(stream, r.data(), r.size(), i == 399)) << client.events.error;
    // Returns once the engine's loop has run what was posted before it, so
    // that a slow loop does not meet several records at once.
    client.transporter.GetConnectionStats();
    // About 1.3 Mbit/s, well under what Cubic carries at 5 % loss on this
    // path: records offered near that rate queue behind the window and go
    // out merged, as writes too large to protect.
    std::this_thread::sleep_for(6ms);
  }
  ASSERT_TRUE(client.events.Wait(
      [&] { return client.events.stream_data[stream].size() >= all.size() || client.events.failed; }, 45s))
      << client.events.stream_data[stream].size() << " of " << all.size();
  {
    std::lock_guard<std::mutex> lock(client.events.mu);
    EXPECT_TRUE(client.events.stream_data[stream] == all) << "the echo differs";
  }
  // A last small write on a stream of its own: a large write of retransmitted
  // data may have suspended protection, which this one resumes.
  uint32_t last = 0;
  ASSERT_EQ(client.transporter.StreamCreate(&last, kFlowType1, 0x10), 0);
  ASSERT_TRUE(client.SendAll(last, "last", 4, true));
  ASSERT_TRUE(client.events.Wait([&] { return client.events.stream_data[last].size() >= 4; }, 20s));

  const std::string stats = client.transporter.GetConnectionStats();
  const linksim::DirectionStats to_peer = relay.Stats(0), to_client = relay.Stats(1);
  std::printf("%s\nrelay dropped %llu of %llu towards the peer, %llu of %llu back\n", stats.c_str(),
              static_cast<unsigned long long>(to_peer.lost), static_cast<unsigned long long>(to_peer.sent),
              static_cast<unsigned long long>(to_client.lost), static_cast<unsigned long long>(to_client.sent));
  EXPECT_EQ(StatsItem(stats, "is_fec_enabled"), 1) << stats;
  EXPECT_EQ(StatsItem(stats, "current_fec_policy"), 3) << stats;
  const int64_t protected_sent = StatsItem(stats, "fec_protected_packets_sent");
  const int64_t fec_sent = StatsItem(stats, "fec_packets_send");
  const int64_t fec_lost = StatsItem(stats, "fec_packet_lost");
  EXPECT_GE(protected_sent, 200) << stats;
  // Scheme 3: six FEC packets after each protected one, also when the first
  // writes follow the handshake at once and take numbers its packets used.
  EXPECT_EQ(fec_sent, 6 * protected_sent) << stats;
  EXPECT_GT(StatsItem(stats, "fec_bytes_sent"), 0) << stats;
  // Declared lost only when the relay dropped it.  FEC packets carry no
  // retransmittable frame and are never in flight, so few are declared.
  EXPECT_GE(fec_lost, 0) << stats;
  EXPECT_LE(fec_lost, static_cast<int64_t>(to_peer.lost)) << stats;
  const int64_t client_restored = StatsItem(stats, "fec_protected_packets_restored");
  EXPECT_GE(client_restored, 0) << stats;
  EXPECT_LE(client_restored, static_cast<int64_t>(to_client.lost)) << stats;

  // The peer prints its counts once the connection has closed; the relay
  // stops losing, so that the close reaches it.
  relay.SetParams(0, Path(0, 10000));
  relay.SetParams(1, Path(0, 10000));
  ASSERT_EQ(client.transporter.Close(), 0);
  EXPECT_TRUE(client.events.Wait([&] { return client.events.closed || client.events.failed; }, 10s));
  const std::string line = peer.WaitForLine("stats ", 20s);
  ASSERT_FALSE(line.empty()) << "the peer printed no statistics";
  const int64_t restored = WordAfter(line, "fec_protected_packets_restored");
  const int64_t unrestored = WordAfter(line, "fec_unrestored_payload_ids");
  std::printf("peer: %s\n", line.c_str());
  EXPECT_GT(restored, 0) << line;
  EXPECT_LE(restored + unrestored, static_cast<int64_t>(to_peer.lost)) << line;
  EXPECT_GE(restored * 10, (restored + unrestored) * 9) << line;
}

}  // namespace
}  // namespace bexil::e2e
