// The ccpercept module behind the kit's slots, driven the way a connection's
// tick drives it, on the kit's clock set to virtual time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cc_interface.h"
#include "feedback.h"
#include "lsquic_ccpercept.h"
#include "lsquic_logger.h"
#include "lsquic_time.h"

namespace {

// Microsecond time shared by the clock callback, the fixture and Peer. It moves only when a test
// adds to it, so timing results don't depend on how fast the machine runs.
uint64_t g_now_us = 1000000;
lsquic_time_t VirtualClock(void*) { return g_now_us; }

// Points at the running fixture's lines_ and is null outside the fixture, in which case
// CaptureLine drops what it gets.
std::vector<std::string>* g_lines = nullptr;
// Copies exactly len bytes, so buf need not be null-terminated.
int CaptureLine(void*, const char* buf, size_t len) {
  if (g_lines) g_lines->emplace_back(buf, len);
  return 0;
}
const lsquic_logger_if kCapture = {CaptureLine};

// Matches a substring in any captured line. lines_ grows through the whole test, so a hit may come
// from an earlier step unless the test clears it first.
bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Builds by hand the few structures the congestion slots read, a zeroed send control plus a
// connection and its public part, so that the tests can call the slots without a real connection.
class CcPercept : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_us = 1000000;
    lsquic_time_set_clock(VirtualClock, nullptr);
    g_lines = &lines_;
    // The capture sink has to be in place before cci_init, or the "init" line that a test looks
    // for would be lost.
    lsquic_logger_init(&kCapture, nullptr, LLTS_NONE);
    lsquic_set_log_level("info");
    ctl_ = static_cast<lsquic_send_ctl_t*>(calloc(1, sizeof(lsquic_send_ctl_t)));
    ctl_->sc_reord_thresh = SC_REORD_THRESH_MIN;
    ctl_->sc_over_sending.osc_window = 1000;
    ctl_->sc_over_sending.osc_drain_factor = 1.0;
    conn_.cn_log_id = 7;
    pub_.lconn = &conn_;
    pub_.send_ctl = ctl_;
    ctl_->sc_ci = &lsquic_cong_ccpercept_if;
    // The controller state lives inside the send control's own storage, so it is valid only as
    // long as ctl_ is.
    ctl_->sc_cong_ctl = ctl_->sc_cc_areas.bytes[0];
    // Runs last because pub_ must already lead to the connection and the send control when the
    // module gets it.
    ctl_->sc_ci->cci_init(ctl_->sc_cong_ctl, &pub_, static_cast<quic_ft_bit>(0));
  }
  void TearDown() override {
    // Frees whatever a test left pending, together with the proxy. Both start out empty, so this
    // also runs for tests that made neither.
    feedback_clean_up(&pending_, &proxy_);
    // Must precede free(ctl_), because the state being cleaned up is stored inside ctl_.
    ctl_->sc_ci->cci_cleanup(ctl_->sc_cong_ctl);
    free(ctl_);
    // Clock and logger are global, so both are reset to keep later tests off this fixture's time
    // and its dying lines_.
    lsquic_time_set_clock(nullptr, nullptr);
    lsquic_logger_init(nullptr, nullptr, LLTS_NONE);
    g_lines = nullptr;
  }
  lsquic_ccpercept* St() { return static_cast<lsquic_ccpercept*>(ctl_->sc_cong_ctl); }

  std::vector<std::string> lines_;
  lsquic_conn conn_{};
  lsquic_conn_public pub_{};
  lsquic_send_ctl_t* ctl_ = nullptr;
  pending_feedback_list pending_{};
  void* proxy_ = nullptr;
};

TEST_F(CcPercept, InitDefaultsAndEmptySlots) {
  EXPECT_EQ(St()->ccp_min, 16u);
  EXPECT_EQ(St()->ccp_max, 100000u);
  EXPECT_EQ(St()->ccp_start, 33344u);
  ASSERT_NE(St()->ccp_cc, nullptr);
  EXPECT_TRUE(HasLine(lines_, "init"));
  // These slots are deliberately empty function pointers, so code going through the interface has
  // to check them before calling.
  EXPECT_EQ(lsquic_cong_ccpercept_if.cci_begin_ack, nullptr);
  EXPECT_EQ(lsquic_cong_ccpercept_if.cci_end_ack, nullptr);
  EXPECT_EQ(lsquic_cong_ccpercept_if.cci_lost, nullptr);
  // The result is a delay and not a point in time: it is 1000 here at clock 1000000, and still
  // 1000 after the clock has run on in TickOrderOverALink.
  EXPECT_EQ(lsquic_send_ctl_next_ccprocess_time(ctl_, g_now_us), 1000u);
  // A second init keeps the controller it has.
  void* cc = St()->ccp_cc;
  ctl_->sc_ci->cci_init(ctl_->sc_cong_ctl, &pub_, static_cast<quic_ft_bit>(0));
  EXPECT_EQ(St()->ccp_cc, cc);
}

TEST_F(CcPercept, BandwidthClamps) {
  // The columns follow the argument order of cci_set_bw_params: start, max, min. In the first row
  // the minimum 2000 is not below the maximum 1000, so it becomes 16, and the start of 5 is then
  // raised to 16.
  struct Case {
    uint32_t start, max, min, want_start, want_max, want_min;
  } cases[] = {
      {5, 1000, 2000, 16, 1000, 16},
      {50000, 40000, 100, 40000, 40000, 100},
      {50, 1000, 200, 200, 1000, 200},
      {500, 1000, 1000, 500, 1000, 16},  // min not below max falls back to 16
  };
  for (const auto& c : cases) {
    // Non-zero leftovers, so the zeros expected below can only come from the call resetting them.
    St()->ccp_burst_bytes = 77;
    St()->ccp_probe_id = 3;
    ctl_->sc_ci->cci_set_bw_params(ctl_->sc_cong_ctl, c.start, c.max, c.min);
    EXPECT_EQ(St()->ccp_start, c.want_start) << c.start << "/" << c.max << "/" << c.min;
    EXPECT_EQ(St()->ccp_max, c.want_max);
    EXPECT_EQ(St()->ccp_min, c.want_min);
    EXPECT_EQ(St()->ccp_burst_bytes, 0u);
    EXPECT_EQ(St()->ccp_probe_id, 0u);
  }
  EXPECT_TRUE(HasLine(lines_, "set_bw_params: start 16, min 16, max 1000"));
  // The controller works inside the limits it was handed.
  ctl_->sc_ci->cci_set_bw_params(ctl_->sc_cong_ctl, 800, 1000, 300);
  g_now_us += 30000;
  lsquic_send_ctl_interval(ctl_, g_now_us);
  EXPECT_GE(ctl_->sc_bw, 300u);
  EXPECT_LE(ctl_->sc_bw, 1000u);
}

TEST_F(CcPercept, PacingRateInBytesPerSecondAndMaxFlag) {
  ctl_->sc_ci->cci_set_bw_params(ctl_->sc_cong_ctl, 33344, 100000, 16);
  g_now_us += 30000;
  lsquic_send_ctl_interval(ctl_, g_now_us);
  uint64_t kbps = 0;
  ASSERT_EQ(CC_GetPacingRate(St()->ccp_cc, &kbps), 0u);
  ASSERT_GT(kbps, 0u);
  // The controller reports kilobits per second and the slot returns bytes per second: 800 kbps
  // would come out as 100000.
  EXPECT_EQ(ctl_->sc_ci->cci_pacing_rate(ctl_->sc_cong_ctl, 0), kbps * 1000 / 8);
  EXPECT_EQ(St()->ccp_last_pacing, kbps);
  EXPECT_EQ(St()->ccp_pacing_at_max, 0);
  // Pacing pinned at the maximum raises the flag.
  ctl_->sc_ci->cci_set_bw_params(ctl_->sc_cong_ctl, 1000, 1000, 16);
  g_now_us += 30000;
  lsquic_send_ctl_interval(ctl_, g_now_us);
  ASSERT_EQ(CC_GetPacingRate(St()->ccp_cc, &kbps), 0u);
  ctl_->sc_ci->cci_pacing_rate(ctl_->sc_cong_ctl, 0);
  // The expected flag follows the rate the controller actually reports, so the test doesn't insist
  // that 1000 is reached.
  EXPECT_EQ(St()->ccp_pacing_at_max, kbps == 1000 ? 1 : 0);
  // The largest 32-bit value means the window sets no practical limit and pacing does the work.
  // Without a controller the same slot returns 0, as NoControllerAndNoModule checks.
  EXPECT_EQ(ctl_->sc_ci->cci_get_cwnd(ctl_->sc_cong_ctl), 4294967295u);
}

TEST_F(CcPercept, PaddingUpToMinimumProbeSize) {
  // Padding is the shortfall to this minimum, 1200 - 1100 = 100. At or above the minimum it is 0,
  // so a larger packet gives no negative count.
  St()->ccp_min_percept_size = 1200;
  ctl_->sc_bytes_scheduled = 1100;
  EXPECT_EQ(lsquic_send_ctl_padding_bytes(ctl_), 100);
  ctl_->sc_bytes_scheduled = 1300;
  EXPECT_EQ(lsquic_send_ctl_padding_bytes(ctl_), 0);
  ctl_->sc_bytes_scheduled = 1200;
  EXPECT_EQ(lsquic_send_ctl_padding_bytes(ctl_), 0);
}

TEST_F(CcPercept, NoControllerAndNoModule) {
  // Zeroed state has a null ccp_cc, which is how the slots look before cci_init.
  lsquic_ccpercept bare{};
  EXPECT_EQ(lsquic_cong_ccpercept_if.cci_get_cwnd(&bare), 0u);
  EXPECT_EQ(lsquic_cong_ccpercept_if.cci_pacing_rate(&bare, 0), 0u);
  EXPECT_EQ(lsquic_cong_ccpercept_if.cci_get_bw(&bare), 0u);
  uint32_t one = 1;
  lsquic_cong_ccpercept_if.cci_update_ext_params(&bare, 2, &one);  // no instance: nothing
  EXPECT_TRUE(HasLine(lines_, "cc_instance is NULL"));
  // A controller call on a null handle is logged with its name.
  percept_info info{9, 9, 9};
  lsquic_cong_ccpercept_if.cci_percept_info(&bare, &info);
  EXPECT_EQ(info.is_percept, 9);  // left untouched on failure
  EXPECT_TRUE(HasLine(lines_, "GetPerceptInfo error, ret 251723776"));
  // Here the controller exists and only the ack is null, so this reaches a different check from
  // the calls on bare.
  lsquic_cong_ccpercept_if.cci_cc_ack(ctl_->sc_cong_ctl, nullptr);
  EXPECT_TRUE(HasLine(lines_, "cc ack must ne not NULL"));

  lsquic_send_ctl_t* none = static_cast<lsquic_send_ctl_t*>(calloc(1, sizeof(lsquic_send_ctl_t)));
  // Set beforehand to show that the calls below clear a stale probing flag even when no congestion
  // module is attached.
  none->sc_pacer.pa_probing = 1;
  lsquic_send_ctl_interval(none, g_now_us);
  lsquic_send_ctl_percept(none);
  lsquic_send_ctl_packets_sent_done(none, g_now_us);
  EXPECT_EQ(none->sc_pacer.pa_probing, 0);
  // Without a module the delay is 0, against 1000 with one.
  EXPECT_EQ(lsquic_send_ctl_next_ccprocess_time(none, g_now_us), 0u);
  EXPECT_EQ(lsquic_send_ctl_padding_bytes(none), 0);
  EXPECT_EQ(none->sc_bw, 0u);
  free(none);
}

TEST_F(CcPercept, ExtensionParameters) {
  uint32_t v = 1;
  // Drops the lines logged by SetUp, so the negative check below covers only the parameter calls.
  lines_.clear();
  // Parameter 1 is accepted without a value, unlike parameter 3 further down. The unknown id 9
  // logs no controller error either.
  ctl_->sc_ci->cci_update_ext_params(ctl_->sc_cong_ctl, 1, nullptr);
  ctl_->sc_ci->cci_update_ext_params(ctl_->sc_cong_ctl, 2, &v);
  v = 5000;
  ctl_->sc_ci->cci_update_ext_params(ctl_->sc_cong_ctl, 3, &v);
  ctl_->sc_ci->cci_update_ext_params(ctl_->sc_cong_ctl, 9, &v);
  EXPECT_FALSE(HasLine(lines_, "error, ret"));
  // Without a value there is nothing to read.
  ctl_->sc_ci->cci_update_ext_params(ctl_->sc_cong_ctl, 3, nullptr);
  EXPECT_TRUE(HasLine(lines_, "ext param 3 without a value: ignored"));
  // Indexed by the lsquic level, 0 to 7. Levels 1 to 3 share CC_LOG_ERROR, which is also the
  // answer for a level outside the table.
  const CCLogLevel want[] = {CC_LOG_NONE, CC_LOG_ERROR, CC_LOG_ERROR, CC_LOG_ERROR,
                             CC_LOG_WARN, CC_LOG_NOTICE, CC_LOG_INFO, CC_LOG_DEBUG};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(lsquic_ccpercept_map_level(k), want[k]) << k;
  EXPECT_EQ(lsquic_ccpercept_map_level(8), CC_LOG_ERROR);
  EXPECT_EQ(lsquic_ccpercept_map_level(-1), CC_LOG_ERROR);
}

// A peer's FEEDBACK writer on the virtual clock, one frame per call.
struct Peer {
  // The proxy's clock counts milliseconds, while pi_received and the rest of the test use
  // microseconds.
  Peer() { proxy.InstantiateCreatorAndRestorer([] { return g_now_us / 1000; }); }
  void Receive(uint64_t packno, uint64_t at_us) {
    lsquic_packet_in in{};
    in.pi_packno = packno;
    in.pi_received = at_us;
    void* handle = &proxy;
    on_received_packet(&handle, &in);
  }
  // Frames (type byte first) until every received packet is covered.
  std::vector<std::vector<uint8_t>> Frames(size_t room = 1200) {
    std::vector<std::vector<uint8_t>> out;
    void* handle = &proxy;
    // Returns no frames when the proxy has nothing to report, which callers treat as an ordinary
    // result.
    if (!should_generete_cc_feedback(&handle)) return out;
    uint8_t covered = 0;
    // One frame may not cover everything received, so this repeats until the writer sets covered.
    // The limit of 64 and the break on 0 bytes keep a writer that makes no progress from looping
    // forever.
    for (int guard = 0; !covered && guard < 64; ++guard) {
      std::vector<uint8_t> f(room);
      f[0] = 0x36;
      uint8_t seq = 0;
      // The writer starts after the type byte, so it gets room - 1 bytes and its count n leaves
      // that byte out. The frame is therefore cut to n + 1.
      const uint64_t n = create_feedback_frame_wrap(handle, f.data() + 1, room - 1, &covered, &seq);
      if (n == 0) break;
      f.resize(n + 1);
      out.push_back(std::move(f));
    }
    return out;
  }
  cc::FeedbackProxy proxy;
};

TEST_F(CcPercept, PendingFeedbackQueueGrowsAndDrains) {
  Peer peer;
  uint64_t packno = 1;
  std::vector<std::vector<uint8_t>> frames;
  // Needs eleven frames, one more than the queue's first capacity of 10. A round can add more than
  // one, so the loop tests the total.
  while (frames.size() < 11) {
    for (int k = 0; k < 5; ++k) peer.Receive(packno++, g_now_us);
    g_now_us += 50000;
    for (auto& f : peer.Frames()) frames.push_back(std::move(f));
  }
  lsquic_packet_in carrier{};
  carrier.pi_received = g_now_us;
  for (size_t k = 0; k < 11; ++k) {
    ASSERT_EQ(process_feedback_frame(&pending_, &proxy_, &carrier, frames[k].data(), frames[k].size()),
              frames[k].size());
    // Entries 1 to 10 fit the first allocation, and the eleventh (k == 10) makes it grow to 15.
    EXPECT_EQ(pending_.capacity, k < 10 ? 10u : 15u) << k;
  }
  EXPECT_EQ(pending_.count, 11u);
  EXPECT_TRUE(HasLine(lines_, "process_feedback_frame baseSequenceNumber: "));
  // A frame that yields nothing is refused and queues nothing.
  const uint8_t junk[] = {0x36, 1, 2, 3};
  // Returning 0 is the failure signal; a good frame returns its whole size, type byte included.
  // Both a malformed frame and a zero length must leave the count at 11.
  EXPECT_EQ(process_feedback_frame(&pending_, &proxy_, &carrier, junk, sizeof junk), 0u);
  EXPECT_EQ(process_feedback_frame(&pending_, &proxy_, &carrier, junk, 0), 0u);
  EXPECT_EQ(pending_.count, 11u);

  // Hands the queued entries to the caller, who releases them with free_cc_acks, and leaves
  // pending_ empty with a fresh array ready for new frames.
  pending_feedback_list* taken = get_and_clear(&pending_);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->count, 11u);
  EXPECT_EQ(pending_.count, 0u);
  EXPECT_EQ(pending_.capacity, 10u);
  ASSERT_NE(pending_.entries, nullptr);
  g_now_us += 30000;
  lsquic_send_ctl_interval(ctl_, g_now_us);
  // Wiped after the interval call, so the value compared with the target below must have been
  // written by lsquic_send_ctl_cc_ack.
  ctl_->sc_bw = 0;
  for (unsigned k = 0; k < taken->count; ++k) {
    EXPECT_EQ(taken->entries[k]->pf_arrival_us, carrier.pi_received);
    lsquic_send_ctl_cc_ack(ctl_, taken->entries[k]);
  }
  // Each entry leaves the controller's target as the send control's bandwidth.
  uint64_t target = 0;
  ASSERT_EQ(CC_GetTargetRate(St()->ccp_cc, &target), 0u);
  EXPECT_GT(target, 0u);
  EXPECT_EQ(ctl_->sc_bw, target);
  free_cc_acks(taken);
  // Entries left pending at the end are freed with the proxy (checked by ASan).
  ASSERT_GT(process_feedback_frame(&pending_, &proxy_, &carrier, frames[0].data(), frames[0].size()), 0u);
}

// Replays a connection's tick: pending feedback, interval, probe state,
// a paced batch with probe padding, then the send-batch hooks.
TEST_F(CcPercept, TickOrderOverALink) {
  lsquic_set_log_level("debug");
  void* gone = nullptr;
  // Comes after the level change because the current level is passed in here.
  init_feedback_withId(&proxy_, lsquic_ccpercept_log_level(), lsquic_get_log_callback(), conn_.cn_log_id);
  // A second handle without a log callback shows that proxies are set up and released
  // independently, and that cleanup accepts a null pending list.
  init_feedback_withId(&gone, CC_LOG_NONE, nullptr, 1);
  feedback_clean_up(nullptr, &gone);
  ASSERT_NE(proxy_, nullptr);
  ctl_->sc_ci->cci_set_bw_params(ctl_->sc_cong_ctl, 2000, 20000, 300);

  Peer peer;
  struct InFlight { uint64_t packno, arrive_us; };
  struct FrameInFlight { std::vector<uint8_t> bytes; uint64_t arrive_us; };
  std::deque<InFlight> to_peer;
  std::deque<FrameInFlight> to_us;
  // The delay is the same for every packet, so both queues stay sorted by arrival and checking the
  // front is enough. A round trip takes at least 40 ms.
  const uint64_t one_way_us = 20000;
  uint64_t packno = 0, credit_bytes = 0, padded = 0, probing_ticks = 0;
  uint64_t last_us = g_now_us;
  bool saw_probe_state = false;

  // 8000 ticks of 1 ms make 8 s of virtual time.
  for (int tick = 0; tick < 8000; ++tick) {
    g_now_us += 1000;
    while (!to_peer.empty() && to_peer.front().arrive_us <= g_now_us) {
      peer.Receive(to_peer.front().packno, to_peer.front().arrive_us);
      to_peer.pop_front();
    }
    for (auto& f : peer.Frames()) to_us.push_back({std::move(f), g_now_us + one_way_us});
    while (!to_us.empty() && to_us.front().arrive_us <= g_now_us) {
      lsquic_packet_in carrier{};
      carrier.pi_received = to_us.front().arrive_us;
      const auto& b = to_us.front().bytes;
      ASSERT_EQ(process_feedback_frame(&pending_, &proxy_, &carrier, b.data(), b.size()), b.size());
      to_us.pop_front();
    }
    // 1. pending feedback, in arrival order
    pending_feedback_list* taken = get_and_clear(&pending_);
    ASSERT_NE(taken, nullptr);
    for (unsigned k = 0; k < taken->count; ++k) lsquic_send_ctl_cc_ack(ctl_, taken->entries[k]);
    free_cc_acks(taken);
    // 2. interval and probe state
    lsquic_send_ctl_interval(ctl_, g_now_us);
    lsquic_send_ctl_percept(ctl_);
    // 3. a paced batch; probe packets padded to the minimum probe size
    const uint64_t bytes_per_s = ctl_->sc_ci->cci_pacing_rate(ctl_->sc_cong_ctl, 0);
    // Turns the rate into bytes earned since the last tick. At 250000 bytes per second a 1 ms tick
    // earns 250, so a 1000-byte packet leaves every fourth tick; unspent credit carries over.
    credit_bytes += bytes_per_s * (g_now_us - last_us) / 1000000;
    last_us = g_now_us;
    bool sent = false;
    while (credit_bytes >= 1000) {
      // Set before the padding query, which measures the shortfall from the scheduled bytes.
      ctl_->sc_bytes_scheduled = 1000;
      uint64_t size = 1000;
      if (ctl_->sc_pacer.pa_probing && ctl_->sc_pacer.pa_ready) {
        const uint64_t pad = static_cast<uint64_t>(lsquic_send_ctl_padding_bytes(ctl_));
        padded += pad;
        size += pad;
        saw_probe_state = saw_probe_state || ctl_->sc_pacer.pa_min_percept_size > 1000;
      }
      lsquic_packet_out out{};
      out.po_packno = ++packno;
      out.po_sent = g_now_us;
      out.po_sent_sz = static_cast<unsigned short>(size);
      // Reports each packet with its padded size, ahead of the end-of-batch hook below.
      ctl_->sc_ci->cci_sent(ctl_->sc_cong_ctl, &out, 0, 0);
      to_peer.push_back({packno, g_now_us + one_way_us});
      // Padding can make a packet cost more than the credit left. With credit 1000 and size 1200
      // the unsigned subtraction would wrap to a huge value, so the credit stops at 0.
      credit_bytes = size >= credit_bytes ? 0 : credit_bytes - size;
      sent = true;
    }
    if (ctl_->sc_pacer.pa_probing) ++probing_ticks;
    // 4. after the batch
    if (sent) {
      // Closes the batch and resets the burst count, so the next batch is counted from zero.
      lsquic_send_ctl_packets_sent_done(ctl_, g_now_us);
      EXPECT_EQ(St()->ccp_burst_bytes, 0u);
      lsquic_send_ctl_percept(ctl_);
      EXPECT_EQ(lsquic_send_ctl_next_ccprocess_time(ctl_, g_now_us), 1000u);
    }
  }
  // More than 1000 packets of at least 1000 bytes in 8 s is an average above 1000 kbps, which a
  // rate stuck at the 300 kbps minimum couldn't reach.
  EXPECT_GT(packno, 1000u);
  EXPECT_GE(ctl_->sc_bw, 300u);
  EXPECT_LE(ctl_->sc_bw, 20000u);
  EXPECT_GT(probing_ticks, 0u);
  EXPECT_TRUE(saw_probe_state);
  EXPECT_GT(padded, 0u);
  EXPECT_TRUE(HasLine(lines_, "begin to percept: id "));
  EXPECT_TRUE(HasLine(lines_, "end to percept: id "));
  EXPECT_TRUE(HasLine(lines_, "after paced, send_size "));
  EXPECT_TRUE(HasLine(lines_, "after send, no 1, size "));
  // Reinit keeps the configured limits and clears the send accounting.
  St()->ccp_burst_bytes = 5;
  ctl_->sc_ci->cci_reinit(ctl_->sc_cong_ctl);
  EXPECT_EQ(St()->ccp_burst_bytes, 0u);
  EXPECT_EQ(St()->ccp_max, 20000u);
  EXPECT_TRUE(HasLine(lines_, "reinit"));
}

// The steps share one budget, so each expected fill builds on the one before. Sending stops at 950
// and is allowed again at 650, while 800 and 900 keep whatever state came before; that gap
// prevents rapid switching.
TEST(CcPerceptBudget, HysteresisAndCapacity) {
  over_sending_ctl b{};
  b.osc_window = 1000;
  b.osc_drain_factor = 1.0;
  lsquic_over_sending_ctl_update_pacing_rate(&b, 8);  // 8 kbps over 1 s: 1000 bytes
  EXPECT_EQ(b.osc_capacity, 1000u);
  EXPECT_EQ(b.osc_drain_rate, 8u);
  b.osc_allowed = 1;
  lsquic_over_sending_ctl_on_bytes_sched(&b, 950);
  EXPECT_EQ(b.osc_allowed, 0);
  lsquic_over_sending_ctl_fix_sche_bytes(&b, 300);  // 650
  EXPECT_EQ(b.osc_allowed, 1);
  lsquic_over_sending_ctl_on_bytes_sched(&b, 150);  // 800
  EXPECT_EQ(b.osc_allowed, 1);
  // 800 + 5000 would overshoot, so the fill is cut to the capacity of 1000.
  lsquic_over_sending_ctl_on_bytes_sched(&b, 5000);  // held at capacity
  EXPECT_EQ(b.osc_fill, 1000u);
  EXPECT_EQ(b.osc_allowed, 0);
  lsquic_over_sending_ctl_fix_sche_bytes(&b, 100);  // 900: in between
  EXPECT_EQ(b.osc_allowed, 0);
  // Draining: the first call only records the time; 0.5 s at 8 kbps = 500 bytes.
  lsquic_over_sending_ctl_update_sent_time(&b, 1000000);
  EXPECT_EQ(b.osc_fill, 900u);
  lsquic_over_sending_ctl_update_sent_time(&b, 1500000);
  EXPECT_EQ(b.osc_fill, 400u);
  EXPECT_EQ(b.osc_allowed, 1);
  // 7.5 s could drain 7500 bytes but only 400 are left, so the fill stops at 0. Taking back 10
  // more bytes below leaves it there too.
  lsquic_over_sending_ctl_update_sent_time(&b, 9000000);
  EXPECT_EQ(b.osc_fill, 0u);
  lsquic_over_sending_ctl_fix_sche_bytes(&b, 10);
  EXPECT_EQ(b.osc_fill, 0u);
  // Large rates cap the budget at 3000000 bytes; rate 0 turns it off.
  lsquic_over_sending_ctl_update_pacing_rate(&b, 24000);
  EXPECT_EQ(b.osc_capacity, 3000000u);
  lsquic_over_sending_ctl_update_pacing_rate(&b, 24001);
  EXPECT_EQ(b.osc_capacity, 3000000u);
  // Just under the cap the plain formula applies again: 23999 * 1000 / 8 = 2999875.
  lsquic_over_sending_ctl_update_pacing_rate(&b, 23999);
  EXPECT_EQ(b.osc_capacity, 2999875u);
  lsquic_over_sending_ctl_update_pacing_rate(&b, 0);
  EXPECT_EQ(b.osc_capacity, 0u);
  EXPECT_EQ(b.osc_fill, 0u);
  // With the budget off, scheduled bytes are not counted, so they can't build up against a
  // capacity of 0.
  lsquic_over_sending_ctl_on_bytes_sched(&b, 100);
  EXPECT_EQ(b.osc_fill, 0u);
}

// The threshold is the largest count in the recent part of a 600-slot ring, with a floor of 3.
// Counting back from index 20, slots 20 to 0 are 21 entries and 599 to 582 are 18 more, which
// makes the 39.
TEST(CcPerceptReorder, WindowOfRecentSlots) {
  auto* ctl = static_cast<lsquic_send_ctl_t*>(calloc(1, sizeof(lsquic_send_ctl_t)));
  ctl->sc_reord_slot_start = 10000000;
  ctl->sc_reord_idx = 20;
  // 30 ms into the slot: 39 newest slots, indexes 20 back to 582 (wrapping).
  ctl->sc_reord_slots[600 - 18] = 9;
  EXPECT_EQ(GetReordthresh(ctl, 10030000), 9u);
  // The result is also stored in the send control, not just returned.
  EXPECT_EQ(ctl->sc_reord_thresh, 9u);
  ctl->sc_reord_slots[600 - 18] = 0;
  ctl->sc_reord_slots[600 - 19] = 9;  // the 40th slot is out of the window
  EXPECT_EQ(GetReordthresh(ctl, 10030000), 3u);
  ctl->sc_reord_slots[20] = 2;  // never below 3
  // Asked at the very start of the slot, the window is one slot longer and takes in index 581, so
  // its 9 wins over the 2 in the newest slot.
  EXPECT_EQ(GetReordthresh(ctl, 10000000), 9u);
  ctl->sc_reord_slots[600 - 19] = 0;
  // Only the 2 is left in the window, and the floor lifts it to 3.
  EXPECT_EQ(GetReordthresh(ctl, 10000000), 3u);
  ctl->sc_reord_slots[20] = 12;
  EXPECT_EQ(GetReordthresh(ctl, 11000000), 3u);  // 1 s later: nothing recent
  free(ctl);
}

}  // namespace
