// Send-control hooks, FEEDBACK glue, over-sending budget and reorder threshold.
#include <cstdlib>
#include <cstring>

#include "feedback.h"
#include "lsquic_ccpercept.h"
#include "lsquic_ext.h"
#include "percept_log.h"

namespace {

// Must be at least 2: process_feedback_frame grows the list by a factor of 1.5 cut to a whole
// number, so a capacity of 1 would stay at 1.
constexpr unsigned kInitialCapacity = 10;

// Null covers three cases at once: no send control, no interface, and an interface that leaves the
// slot empty. A hook therefore needs one test before it touches ctl or calls through the slot.
template <typename Slot>
Slot SlotOf(const lsquic_send_ctl_t* ctl, Slot cong_ctl_if::*slot) {
  if (!ctl || !ctl->sc_ci) return nullptr;
  return ctl->sc_ci->*slot;
}

// The entry owns both arrays, so they go first, while their pointers can still be read.
void FreeEntry(pending_feedback* entry) {
  if (!entry) return;
  free(entry->pf_info.receivedPackets);
  free(entry->pf_info.allPackets);
  free(entry);
}

// The writer's 50/251-ms rules run on the kit's clock, the one that stamps
// arrivals (pi_received), so a virtual clock in tests drives both.
uint64_t KitClockMs() { return lsquic_time_now() / 1000; }

// A pair made on demand gets the clock but no log level or callback. Since init_feedback and
// init_feedback_withId leave an existing pair alone, they have to run before the first packet or
// frame if the pair is to log through the kit.
void* NewKitPair() {
  auto* proxy = new cc::FeedbackProxy();
  proxy->InstantiateCreatorAndRestorer(KitClockMs);
  return proxy;
}

// Between 0.7 and 0.9 the flag keeps its last value, so it doesn't flip on each small change. With
// a capacity of 1000, a fill of 910 turns sending off and it stays off until the fill drops below
// 700. A zero capacity would divide by zero, so ratio and flag stay as they were.
void ApplyHysteresis(over_sending_ctl* b) {
  if (b->osc_capacity == 0) return;
  b->osc_fill_ratio = static_cast<float>(static_cast<double>(b->osc_fill) / static_cast<double>(b->osc_capacity));
  if (b->osc_fill_ratio > 0.9f)
    b->osc_allowed = 0;
  else if (b->osc_fill_ratio < 0.7f)
    b->osc_allowed = 1;
}

}  // namespace

extern "C" {

// ------------------------------------------------------------ send control

void lsquic_send_ctl_cc_ack(lsquic_send_ctl_t* ctl, const pending_feedback* entry) {
  auto cc_ack = SlotOf(ctl, &cong_ctl_if::cci_cc_ack);
  if (!cc_ack) return;
  cc_ack(ctl->sc_cong_ctl, entry);
  // Read after the feedback went in, so that sc_bw follows whatever rate the controller now holds.
  // The slot is optional; without it sc_bw keeps its value.
  if (auto get_bw = SlotOf(ctl, &cong_ctl_if::cci_get_bw)) ctl->sc_bw = get_bw(ctl->sc_cong_ctl);
}

void lsquic_send_ctl_interval(lsquic_send_ctl_t* ctl, lsquic_time_t now) {
  auto interval = SlotOf(ctl, &cong_ctl_if::cci_interval);
  if (!interval) return;
  interval(ctl->sc_cong_ctl, now, 0);
  if (auto get_bw = SlotOf(ctl, &cong_ctl_if::cci_get_bw)) ctl->sc_bw = get_bw(ctl->sc_cong_ctl);
}

void lsquic_send_ctl_percept(lsquic_send_ctl_t* ctl) {
  if (!ctl) return;
  // Cleared before the slot is looked up, so probing is off when the module has no such slot. It
  // also means the record starts with is_percept at 0: a slot that writes nothing ends the
  // probing, while the ready flag and minimum size survive.
  ctl->sc_pacer.pa_probing = 0;
  auto info_slot = SlotOf(ctl, &cong_ctl_if::cci_percept_info);
  if (!info_slot) return;
  // The slot leaves the record as it was when the controller fails.
  percept_info info{};
  info.is_percept = ctl->sc_pacer.pa_probing;
  info.is_ready = ctl->sc_pacer.pa_ready;
  info.min_percept_size = ctl->sc_pacer.pa_min_percept_size;
  info_slot(ctl->sc_cong_ctl, &info);
  ctl->sc_pacer.pa_probing = info.is_percept;
  ctl->sc_pacer.pa_ready = info.is_ready;
  ctl->sc_pacer.pa_min_percept_size = info.min_percept_size;
}

void lsquic_send_ctl_packets_sent_done(lsquic_send_ctl_t* ctl, lsquic_time_t now) {
  if (auto paced = SlotOf(ctl, &cong_ctl_if::cci_paced)) paced(ctl->sc_cong_ctl, now);
}

uint64_t lsquic_send_ctl_next_ccprocess_time(lsquic_send_ctl_t* ctl, lsquic_time_t now) {
  auto next = SlotOf(ctl, &cong_ctl_if::cci_next_time);
  return next ? next(ctl->sc_cong_ctl, now) : 0;
}

// The same count the pacer's probe branch reads.
int64_t lsquic_send_ctl_padding_bytes(lsquic_send_ctl_t* ctl) {
  auto padding = SlotOf(ctl, &cong_ctl_if::cci_padding);
  if (!padding) return 0;
  return padding(ctl->sc_cong_ctl, static_cast<uint32_t>(lsquic_send_ctl_bytes_scheduled(ctl)));
}

// ------------------------------------------------------------ FEEDBACK glue

void init_feedback(void** proxy, CCLogLevel level, lsquic_log_cb_f cb) {
  // A second call keeps the existing pair with its level and callback; a later change of level
  // goes through update_feedback_log_level.
  if (!proxy || *proxy) return;
  auto* pair = new cc::FeedbackProxy();
  pair->InstantiateCreatorAndRestorer(level, lsquic_ccpercept_cc_log_cb(cb), 0, KitClockMs);
  *proxy = pair;
}

void init_feedback_withId(void** proxy, CCLogLevel level, lsquic_log_cb_f cb, uint32_t cid) {
  if (!proxy || *proxy) return;
  auto* pair = new cc::FeedbackProxy();
  pair->InstantiateCreatorAndRestorer(level, lsquic_ccpercept_cc_log_cb(cb), cid, KitClockMs);
  *proxy = pair;
}

void update_feedback_log_level(void* proxy, CCLogLevel level) {
  if (proxy) UpdateFeedbackLogLevel(proxy, level);
}

void on_received_packet(void** proxy, const lsquic_packet_in* packet) {
  if (!proxy || !packet) return;
  if (!*proxy) *proxy = NewKitPair();
  if (!*proxy) return;
  RecvPacketInfo info{};
  info.packetNumber = packet->pi_packno;
  info.arrivalTime = packet->pi_received;
  OnReceivedPacket(*proxy, &info, 1);
}

int should_generete_cc_feedback(void** proxy) {
  if (!proxy) return 0;
  if (!*proxy) *proxy = NewKitPair();
  if (!*proxy) return 0;
  return ShouldGenerateFeedback(*proxy) ? 1 : 0;
}

uint64_t create_feedback_frame_wrap(void* proxy, uint8_t* buf, uint64_t room, uint8_t* all_covered,
                                    uint8_t* seq_used) {
  if (!proxy) return 0;
  return CreateFeedbackFrame(proxy, buf, room, all_covered, seq_used);
}

size_t process_feedback_frame(pending_feedback_list* list, void** proxy, const lsquic_packet_in* packet,
                              const uint8_t* frame, size_t len) {
  if (!list || !proxy || !packet || !frame || len < 1) return 0;
  if (!*proxy) *proxy = NewKitPair();
  if (!*proxy) return 0;
  FeedbackInfo info{};
  // The parser gets the frame without its type byte, which is why 1 is added back on return. For a
  // frame of 41 bytes it sees 40, and if it uses them all the result is 41.
  const uint64_t consumed = ParseFeedbackFrame(*proxy, &info, frame + 1, len - 1);
  // The parser may have filled one or both arrays before it failed. The record starts zeroed, so
  // freeing an array that was not filled is a free of null.
  if (consumed == 0 || consumed > len - 1) {
    free(info.receivedPackets);
    free(info.allPackets);
    return 0;
  }
  auto* entry = static_cast<pending_feedback*>(calloc(1, sizeof(pending_feedback)));
  if (!entry) {
    free(info.receivedPackets);
    free(info.allPackets);
    return 0;
  }
  // The parser's arrays are malloc'd and become the entry's own.
  entry->pf_info = info;
  // Taken from the packet, not from the clock now, because the entry may wait in the list before
  // it is processed.
  entry->pf_arrival_us = packet->pi_received;
  CCP_LOG0(LSQ_LOG_INFO,
           "process_feedback_frame baseSequenceNumber: %llu, numberSequenceCount: %d, baseTimeus: %llu, "
           "feedbackSequence: %d, receivedPacketsCount: %d, allPacketsCount: %d",
           static_cast<unsigned long long>(info.baseSequenceNumber), static_cast<int>(info.numberSequenceCount),
           static_cast<unsigned long long>(info.baseTimeus), static_cast<int>(info.feedbackSequence),
           static_cast<int>(info.receivedPacketsCount), static_cast<int>(info.allPacketsCount));
  // The array is missing at first use and again after feedback_clean_up, so both cases start here.
  if (!list->entries) {
    list->entries = static_cast<pending_feedback**>(calloc(kInitialCapacity, sizeof(pending_feedback*)));
    if (!list->entries) {
      FreeEntry(entry);
      return 0;
    }
    list->capacity = kInitialCapacity;
    list->count = 0;
  }
  // An append would write past the array if the counts disagree. The frame is dropped, yet its
  // length is returned so that the caller can step over it.
  if (list->count > list->capacity) {
    CCP_LOG0(LSQ_LOG_ERROR, "ERROR: wrong feedbacks count %d capacity%d", static_cast<int>(list->count),
             static_cast<int>(list->capacity));
    FreeEntry(entry);
    return static_cast<size_t>(consumed + 1);
  }
  if (list->count == list->capacity) {
    // The fraction is cut off, so capacities run 10, 15, 22, 33.
    const unsigned grown = static_cast<unsigned>(list->capacity * 1.5);
    auto* bigger = static_cast<pending_feedback**>(calloc(grown, sizeof(pending_feedback*)));
    // The old array is still in place here, so a failed allocation costs the new frame and none of
    // the pending ones.
    if (!bigger) {
      FreeEntry(entry);
      return 0;
    }
    memcpy(bigger, list->entries, sizeof(pending_feedback*) * list->count);
    free(list->entries);
    list->entries = bigger;
    list->capacity = grown;
  }
  list->entries[list->count++] = entry;
  return static_cast<size_t>(consumed + 1);
}

// Hands the whole array of entries to the caller without copying any entry, and gives the list a
// new empty array. Both allocations come before the first change to the list. The result has to go
// to free_cc_acks.
pending_feedback_list* get_and_clear(pending_feedback_list* list) {
  if (!list) return nullptr;
  auto* taken = static_cast<pending_feedback_list*>(calloc(1, sizeof(pending_feedback_list)));
  auto* fresh = static_cast<pending_feedback**>(calloc(kInitialCapacity, sizeof(pending_feedback*)));
  if (!taken || !fresh) {
    // Nothing is lost: the frames stay pending for the next tick.
    free(taken);
    free(fresh);
    return nullptr;
  }
  *taken = *list;
  // The old array now belongs to the taken list; leaving it here too would free the entries twice.
  list->entries = fresh;
  list->count = 0;
  list->capacity = kInitialCapacity;
  return taken;
}

// Frees the list record itself as well, so it suits only a heap list such as get_and_clear
// returns. feedback_clean_up empties a list whose record belongs to someone else.
void free_cc_acks(pending_feedback_list* taken) {
  if (!taken) return;
  for (unsigned k = 0; k < taken->count; ++k) FreeEntry(taken->entries[k]);
  free(taken->entries);
  free(taken);
}

void lsquic_ccpercept_pair_init(void** pair, int kit_level, lsquic_log_cb_f cb, uint32_t owner_id) {
  init_feedback_withId(pair, lsquic_ccpercept_map_level(kit_level), cb, owner_id);
}

void lsquic_ccpercept_pair_set_level(void* pair, int kit_level) {
  update_feedback_log_level(pair, lsquic_ccpercept_map_level(kit_level));
}

// Leaves a null array, zero counts and a null handle, so a repeated call does nothing and a later
// frame can start afresh.
void feedback_clean_up(pending_feedback_list* list, void** proxy) {
  if (list) {
    for (unsigned k = 0; k < list->count; ++k) FreeEntry(list->entries[k]);
    free(list->entries);
    list->entries = nullptr;
    list->count = 0;
    list->capacity = 0;
  }
  if (proxy && *proxy) {
    DestructTransportProxyInstance(*proxy);
    *proxy = nullptr;
  }
}

// ------------------------------------------------------------ over-sending budget

void lsquic_over_sending_ctl_update_pacing_rate(over_sending_ctl* b, uint64_t kbps) {
  if (!b) return;
  b->osc_drain_rate = static_cast<uint64_t>(static_cast<double>(kbps) * b->osc_drain_factor);
  // The product is taken in 128 bits because rate times window may not fit in 64. A rate of 8000
  // kbps and a window of 100 give 800000 / 8 = 100000 bytes; the result is capped at 3000000.
  const unsigned __int128 product = static_cast<unsigned __int128>(kbps) * b->osc_window;
  b->osc_capacity = product >= 24000008u ? 3000000u : static_cast<uint64_t>(product / 8);
  // Keeps the fill within the capacity when the rate drops. The subtraction in
  // lsquic_over_sending_ctl_on_bytes_sched relies on this, as it would wrap otherwise.
  if (b->osc_fill > b->osc_capacity) b->osc_fill = b->osc_capacity;
}

void lsquic_over_sending_ctl_on_bytes_sched(over_sending_ctl* b, uint64_t bytes) {
  if (!b || b->osc_capacity == 0) return;
  const uint64_t room = b->osc_capacity - b->osc_fill;
  // Comparing with the room left, rather than adding first, avoids overflow for a huge byte count.
  b->osc_fill = bytes >= room ? b->osc_capacity : b->osc_fill + bytes;
  ApplyHysteresis(b);
}

void lsquic_over_sending_ctl_fix_sche_bytes(over_sending_ctl* b, uint64_t bytes) {
  if (!b) return;
  b->osc_fill = bytes >= b->osc_fill ? 0 : b->osc_fill - bytes;
  ApplyHysteresis(b);
}

void lsquic_over_sending_ctl_update_sent_time(over_sending_ctl* b, uint64_t now_us) {
  if (!b || b->osc_capacity == 0) return;
  // Zero means no send time yet, so the first call only starts the clock and drains nothing.
  if (b->osc_last_sent_time == 0) {
    b->osc_last_sent_time = now_us;
    return;
  }
  const uint64_t elapsed = now_us > b->osc_last_sent_time ? now_us - b->osc_last_sent_time : 0;
  // Microseconds times kbps, divided by 8000, gives bytes: 1000 us at 8000 kbps drain 1000 bytes.
  // A clock that stepped back counts as no time passed.
  const unsigned __int128 drained = static_cast<unsigned __int128>(elapsed) * b->osc_drain_rate / 8000;
  b->osc_fill = drained >= b->osc_fill ? 0 : b->osc_fill - static_cast<uint64_t>(drained);
  b->osc_last_sent_time = now_us;
  ApplyHysteresis(b);
}

// ------------------------------------------------------------ reorder threshold

uint32_t GetReordthresh(lsquic_send_ctl_t* ctl, lsquic_time_t now) {
  if (!ctl) return SC_REORD_THRESH_MIN;
  const uint64_t slots = now > ctl->sc_reord_slot_start ? (now - ctl->sc_reord_slot_start) / SC_REORD_SLOT_US : 0;
  uint32_t thresh = SC_REORD_THRESH_MIN;
  if (slots < 40) {
    // The 40-slot window ends at now, so slots that passed without a record use up part of it.
    // With 10 slots elapsed, the 30 newest records still count; after 40 none do and the minimum
    // applies.
    const unsigned look = static_cast<unsigned>(40 - slots);
    unsigned idx = ctl->sc_reord_idx % SC_REORD_SLOTS;
    uint32_t most = 0;
    for (unsigned k = 0; k < look; ++k) {
      if (ctl->sc_reord_slots[idx] > most) most = ctl->sc_reord_slots[idx];
      // Walks from the newest record to older ones, wrapping from slot 0 to the end of the ring.
      idx = idx == 0 ? SC_REORD_SLOTS - 1 : idx - 1;
    }
    if (most > thresh) thresh = most;
  }
  ctl->sc_reord_thresh = thresh;
  return thresh;
}

enum lsquic_logger_module ccpercept_log_module(void) {
  // The name is looked up once and the answer kept, a failed lookup included, so the module must
  // be in the kit's table before the first log line.
  static const enum lsquic_logger_module module = [] {
    const int found = lsquic_logger_name2module("ccpercept");
    return found < 0 ? LSQLM_NOMODULE : static_cast<enum lsquic_logger_module>(found);
  }();
  return module;
}

}  // extern "C"
