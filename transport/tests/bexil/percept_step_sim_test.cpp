// The two capacity-step runs of the end-to-end tests (bexil_e2e_test.cpp) on
// the link simulator's virtual clock: the same link, step times, message
// and bulk traffic and bounds (all but one, see CapacityStepDownAndUp),
// with the kit's connections in one process, so that a machine under load
// cannot pass a CPU stall off as queueing delay.  Messages go over the
// transport's own message streams, behind the same refuse-while-backlogged
// rule as the exported interface's; the bulk writes 64 KiB timed records
// whenever its stream takes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "feedback.h"
#include "message_trans/omnivex_message_stream.h"
#include "peer_message_mode.h"
#include "quic/core/congestion_control/cc_percept_sender.h"
#include "quic_linksim_pair.h"
#include "step_report.h"

namespace quic::step_sim {
namespace {

linksim::DirectionParams Path(uint64_t rate_bps, uint64_t delay_us) {
  linksim::DirectionParams d;
  d.delay_us = delay_us;
  d.rate_bps = rate_bps;
  // 60 ms of queue at 10 Mbit/s.
  d.queue_limit_bytes = rate_bps ? 75000 : 0;
  return d;
}

// An RSA certificate: its signatures are always the same length, so the
// handshake takes the same time in every run (an ECDSA signature's length
// varies by a byte or two, and a run of this chaotic controller with it).
struct RsaCertificate {
  std::filesystem::path dir, cert, key;
  bool ok = false;
  RsaCertificate() {
    char tmpl[] = "/tmp/percept_step_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                            " -addext subjectAltName=DNS:localhost -keyout " +
                            key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~RsaCertificate() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const QuicClock* g_clock = nullptr;
uint64_t SimMs() { return static_cast<uint64_t>(g_clock->Now().ToDebuggingValue()) / 1000; }

// What reached the peer, on the virtual clock: a message (id and send time
// from its first 16 bytes) or a whole timed record.
struct Arrival {
  char kind;  // 'm' or 's'
  uint64_t a = 0, b = 0, length = 0, at_us = 0;
};

// A message stream behind the exported interface's rule: a message is taken
// while the stream keeps up, held when the stream is full, and from then on
// the caller is refused until what was held has gone out.
class MessageWriter : public bexil::OmnivexMessageStream::Visitor {
 public:
  MessageWriter(QuicPeerSession* session, int priority) {
    auto stream = std::make_unique<bexil::OmnivexMessageStream>(session->TakeNextOutgoingBidirectionalStreamId(),
                                                                session);
    stream_ = stream.get();
    stream_->set_visitor(this);
    const QuicStreamId id = stream_->id();
    session->ActivateStream(std::move(stream));
    session->RegisterStreamPriority(id, priority);
  }
  ~MessageWriter() override {
    if (stream_) stream_->set_visitor(nullptr);
  }
  bool Send(std::string message) {
    if (!writable_ || !stream_) return false;
    held_.push_back(std::move(message));
    Flush();
    return true;
  }
  void OnDataAvailable() override {}
  void OnEndOfStream() override {}
  void OnCanWrite() override {
    Flush();
    if (held_.empty() && stream_ && !stream_->HasBufferedData()) writable_ = true;
  }
  void OnClosed() override { stream_ = nullptr; }
  void OnMessageTooLarge(size_t) override {}

 private:
  void Flush() {
    while (!held_.empty() && stream_) {
      if (!stream_->WriteMessage(held_.front().data(), held_.front().size(), false)) {
        writable_ = false;
        return;
      }
      held_.pop_front();
    }
  }
  bexil::OmnivexMessageStream* stream_ = nullptr;
  std::deque<std::string> held_;
  bool writable_ = true;
};

using step_report::TimedPayload;
using step_report::TimedRecord;

// The end-to-end tests' peer and clients on the simulated link: the
// perception-based controller on both sides, the peer's windows at 16 and
// 32 MiB, message streams at the peer, its FEEDBACK writer on the virtual
// clock.
class StepLink {
 public:
  explicit StepLink(uint64_t seed) {
    static RsaCertificate cert;
    InstallPerceptControllers();
    QuicPeerServer::Options so;
    so.congestion_control = kCCPercept;
    so.stream_window = 16777216;
    so.session_window = 33554432;
    sim_ = std::make_unique<QuicLinkSimPair>(Path(10000000, 20000), Path(10000000, 20000), seed, cert.cert.string(),
                                             cert.key.string(), so);
    ok_ = cert.ok && sim_->ok();
    g_clock = &sim_->clock();
    cc::SetFeedbackClockForTesting(SimMs);
    peer::MessageModeOptions mode;
    mode.on_message = [this](uint64_t, std::string_view m) {
      Arrival a{'m'};
      std::memcpy(&a.a, m.data(), std::min<size_t>(8, m.size()));
      if (m.size() >= 16) std::memcpy(&a.b, m.data() + 8, 8);
      a.length = m.size();
      a.at_us = Now();
      arrivals.push_back(a);
    };
    sim_->server().on_session = [mode](size_t, QuicPeerSession* s) { peer::InstallMessageMode(s, mode); };
    sim_->server().on_timed_record = [this](size_t, QuicStreamId, const quic::TimedRecord& r) {
      arrivals.push_back({'s', r.id, r.send_us, r.length, Now()});
    };
    // Bulk streams write whenever they take more, after every event.
    sim_->on_step = [this] { PumpBulk(); };
  }
  ~StepLink() {
    sim_->on_step = nullptr;
    writers_.clear();
    sim_.reset();
    cc::SetFeedbackClockForTesting(nullptr);
  }

  bool ok() const { return ok_; }
  QuicLinkSimPair& sim() { return *sim_; }
  uint64_t Now() const { return QuicLinkSimPair::Us(sim_->clock().Now()); }

  size_t AddClient() {
    QuicPeerClient::Options o;
    o.congestion_control = kCCPercept;
    return sim_->AddFlow(o);
  }
  bool Confirm() {
    if (!sim_->RunUntilConfirmed()) return false;
    for (size_t i = 0; i < sim_->flows(); ++i)
      if (sim_->connection(i)->sent_packet_manager().GetSendAlgorithm()->GetCongestionControlType() != kCCPercept)
        return false;
    return true;
  }
  MessageWriter* Messages(size_t flow) {
    writers_.push_back(std::make_unique<MessageWriter>(sim_->flow(flow).client->session(), 3));
    return writers_.back().get();
  }
  // A data stream on `flow` that takes timed records until StopBulk.
  void StartBulk(size_t flow) {
    QuicPeerSession* s = sim_->flow(flow).client->session();
    bulk_.push_back({s, s->OpenStream("", false), 0});
    PumpBulk();
  }
  void StopBulk() { bulk_.clear(); }
  void RunTo(uint64_t at_us) {
    sim_->RunUntil([&] { return Now() >= at_us; }, QuicTime::Delta::FromMicroseconds(static_cast<int64_t>(at_us - Now())));
  }

  // The controller's target on `flow`, for the log.
  void NoteEstimate(size_t flow, uint64_t start) {
    char cell[32];
    std::snprintf(cell, sizeof cell, " %.1fs %.1f", (Now() - start) / 1e6,
                  sim_->connection(flow)->sent_packet_manager().BandwidthEstimate().ToBitsPerSecond() / 1e6);
    estimates[flow] += cell;
  }

  std::vector<Arrival> arrivals;
  std::map<size_t, std::string> estimates;

 private:
  struct Bulk {
    QuicPeerSession* session;
    QuicStreamId id;
    uint64_t next;
  };
  void PumpBulk() {
    for (Bulk& b : bulk_)
      while (b.session->StreamTakesData(b.id)) b.session->WriteStream(b.id, TimedRecord(65536 - 24, b.next++, Now()), false);
  }
  std::unique_ptr<QuicLinkSimPair> sim_;
  bool ok_ = false;
  std::vector<std::unique_ptr<MessageWriter>> writers_;
  std::vector<Bulk> bulk_;
};

// Each run below once for each of 16 start phases: the traffic begins that
// many microseconds after the handshake, which moves every later event a
// little.  A single run is one draw of a controller whose path turns on
// such small shifts; the claims must hold on each.
class PerceptStepOnVirtualLink : public ::testing::TestWithParam<uint64_t> {};

// An interactive connection sends a 1,000-byte message every 10 ms for
// 12 s; 4 s in, the link towards the peer steps from 10 to 4 Mbit/s (its
// 75,000-byte queue then worth 150 ms).  A second connection writes timed
// records through the same bottleneck whenever it may.  From 5 s after the
// step on, the messages arrive below 100 ms (the 95th percentile of each
// half second, a lost message counting as endlessly late).
TEST_P(PerceptStepOnVirtualLink, MessageLatencyRecoversBesideBulkWithin5s) {
  StepLink link(70);
  ASSERT_TRUE(link.ok());
  const size_t interactive = link.AddClient(), filler = link.AddClient();
  ASSERT_TRUE(link.Confirm());
  link.RunTo(link.Now() + GetParam());
  MessageWriter* messages = link.Messages(interactive);
  link.StartBulk(filler);

  std::map<uint64_t, uint64_t> sent;  // id -> send time
  uint64_t refused_after_step = 0;
  const uint64_t start = link.Now(), step_at = start + 4000000, end = step_at + 8000000;
  bool stepped = false;
  for (uint64_t id = 0;; ++id) {
    const uint64_t due = start + id * 10000;
    if (due >= end) break;
    link.RunTo(due);
    if (id % 50 == 0) {
      link.NoteEstimate(interactive, start);
      link.NoteEstimate(filler, start);
    }
    if (!stepped && link.Now() >= step_at) {
      link.sim().link().SetParams(0, Path(4000000, 20000));
      stepped = true;
    }
    const uint64_t send_us = link.Now();
    if (messages->Send(TimedPayload(1000, id, send_us)))
      sent[id] = send_us;
    else if (stepped)
      ++refused_after_step;
  }
  link.StopBulk();
  link.RunTo(link.Now() + 1000000);
  EXPECT_TRUE(link.sim().connection(interactive)->connected());

  const step_report::BulkStep step = step_report::BinStepBesideBulk(link.arrivals, sent, start, step_at, end);
  std::printf("interactive connection's estimate, Mbit/s:%s\n", link.estimates[interactive].c_str());
  std::printf("bulk connection's estimate, Mbit/s:%s\n", link.estimates[filler].c_str());
  step_report::CheckStepBesideBulk(step, step_at, refused_after_step, link.sim().link().Stats(0));
}

// One connection carries the messages and a bulk stream: 3 s in, the link
// towards the peer falls from 10 to 4 Mbit/s, 9 s in it is back at
// 10 Mbit/s.  In the last second of each phase the messages arrive below
// 100 ms; in each phase the peer receives at least 0.7 of the capacity, and
// after the fall the link's queue stays within half its size (a rate left at
// the old capacity keeps it full).
TEST_P(PerceptStepOnVirtualLink, CapacityStepDownAndUp) {
  StepLink link(72);
  ASSERT_TRUE(link.ok());
  const size_t flow = link.AddClient();
  ASSERT_TRUE(link.Confirm());
  link.RunTo(link.Now() + GetParam());
  MessageWriter* messages = link.Messages(flow);
  link.StartBulk(flow);

  const step_report::Phase phases[] = {{0, 10000000}, {3000000, 4000000}, {9000000, 10000000}};
  const uint64_t end_us = 15000000;
  std::map<uint64_t, uint64_t> sent;
  std::vector<std::pair<uint64_t, uint64_t>> queue;  // time from the start, link queue delay
  const uint64_t start = link.Now();
  size_t phase = 0;
  for (uint64_t id = 0;; ++id) {
    const uint64_t due = start + id * 10000;
    if (due >= start + end_us) break;
    link.RunTo(due);
    if (id % 50 == 0) link.NoteEstimate(flow, start);
    const uint64_t t = link.Now() - start;
    if (phase + 1 < std::size(phases) && t >= phases[phase + 1].from_us)
      link.sim().link().SetParams(0, Path(phases[++phase].capacity_bps, 20000));
    queue.push_back({t, link.sim().link().QueueDelayUs(0)});
    const uint64_t send_us = link.Now();
    if (messages->Send(TimedPayload(1000, id, send_us))) sent[id] = send_us;
  }
  link.StopBulk();
  link.RunTo(link.Now() + 1000000);
  EXPECT_TRUE(link.sim().connection(flow)->connected());

  ASSERT_NO_FATAL_FAILURE(step_report::CheckPhases(phases, end_us, start, link.arrivals, sent, queue));
  std::printf("connection's estimate, Mbit/s:%s\n", link.estimates[flow].c_str());
}

INSTANTIATE_TEST_SUITE_P(StartPhases, PerceptStepOnVirtualLink, ::testing::Range<uint64_t>(0, 40000, 2500));

}  // namespace
}  // namespace quic::step_sim
