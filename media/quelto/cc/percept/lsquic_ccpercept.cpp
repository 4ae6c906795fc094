// The "ccpercept" congestion module: the controller behind the kit's slots.
#include "lsquic_ccpercept.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cc_interface.h"
#include "lsquic_logger.h"
#include "lsquic_time.h"
#include "percept_log.h"

namespace {

// One slot for the whole process, not one per connection: the last non-null callback installed
// receives the text of all controllers that log through ForwardLog.
std::atomic<lsquic_log_cb_f> g_kit_log_cb{nullptr};

#if defined(CC_VARIANT_LSQUIC)
// The function is handed out as a CCLogCallback, so its length parameter has to keep the width
// this variant's callback type uses.
void ForwardLog(const char* text, uint32_t len)
#else
void ForwardLog(const char* text, uint64_t len)
#endif
{
  // Acquire pairs with the release store in lsquic_ccpercept_cc_log_cb. The local copy makes the
  // null test and the call use the same pointer even if another thread replaces it in between.
  lsquic_log_cb_f cb = g_kit_log_cb.load(std::memory_order_acquire);
  if (cb) cb(text, static_cast<size_t>(len));
}

lsquic_ccpercept* State(void* cong_ctl) { return static_cast<lsquic_ccpercept*>(cong_ctl); }

void CheckRet(const lsquic_ccpercept* st, const char* op, uint32_t ret) {
  if (ret != 0) CCP_LOG(st, LSQ_LOG_ERROR, "%s error, ret %d", op, static_cast<int>(ret));
}

// Resets what is gathered between two paced calls, plus the id of the probe last announced in the
// log. Id 0 means none announced, so a probe still running after a reset is logged as begun again.
void ClearSendState(lsquic_ccpercept* st) {
  st->ccp_burst_bytes = 0;
  st->ccp_send_report_us = 0;
  st->ccp_probe_id = 0;
}

void lsquic_ccpercept_init(void* cong_ctl, const lsquic_conn_public* pub, enum quic_ft_bit) {
  lsquic_ccpercept* st = State(cong_ctl);
  // ccp_cc is read before anything is written, so the state must arrive zeroed. A second init on a
  // live controller changes nothing; after cleanup has nulled the pointer, init builds a new one.
  if (st->ccp_cc) return;
  st->ccp_conn = pub ? pub->lconn : nullptr;
  const uint32_t cid = st->ccp_conn ? st->ccp_conn->cn_owner_id : 0;
  st->ccp_cc = CC_CreateWithId(lsquic_ccpercept_log_level(),
                               lsquic_ccpercept_cc_log_cb(lsquic_get_log_callback()), cid);
  ClearSendState(st);
  st->ccp_last_target = 0;
  st->ccp_last_pacing = 0;
  st->ccp_last_cwnd = 0;
  st->ccp_pacing_at_max = 0;
  st->ccp_min_percept_size = 0;
  // Bounds and start are in kbps, the unit the controller's rates come back in: 16 kbps to 100
  // Mbps, starting at about 33.3 Mbps. They are kept in the state because reinit sends them again.
  st->ccp_min = 16;
  st->ccp_max = 100000;
  st->ccp_start = 33344;
  CongestionControlParams params{};
  params.min = st->ccp_min;
  params.max = st->ccp_max;
  params.start = st->ccp_start;
  CheckRet(st, "OnNetworkAvailability", CC_OnNetworkAvailability(st->ccp_cc, lsquic_time_now(), &params));
  CCP_LOG(st, LSQ_LOG_INFO, "init");
}

// Keeps the same controller and reports a route change with the stored bounds, so limits given
// through set_bw_params survive it.
void lsquic_ccpercept_reinit(void* cong_ctl) {
  lsquic_ccpercept* st = State(cong_ctl);
  ClearSendState(st);
  CongestionControlParams params{};
  params.min = st->ccp_min;
  params.max = st->ccp_max;
  params.start = st->ccp_start;
  CheckRet(st, "OnNetworkRouteChange", CC_OnNetworkRouteChange(st->ccp_cc, lsquic_time_now(), &params));
  CCP_LOG(st, LSQ_LOG_INFO, "reinit");
}

// Only logs: acknowledgements reach the controller as whole feedback reports through
// lsquic_ccpercept_cc_ack.
void lsquic_ccpercept_ack(void* cong_ctl, lsquic_packet_out*, unsigned, lsquic_time_t, int) {
  CCP_LOG(State(cong_ctl), LSQ_LOG_DEBUG, "ack");
}

void lsquic_ccpercept_loss(void* cong_ctl) { CCP_LOG(State(cong_ctl), LSQ_LOG_DEBUG, "loss"); }

void lsquic_ccpercept_sent(void* cong_ctl, lsquic_packet_out* packet, uint64_t, int) {
  lsquic_ccpercept* st = State(cong_ctl);
  if (!packet) return;
  // Summed over the packets of a burst until lsquic_ccpercept_paced reports the total and clears
  // it.
  st->ccp_burst_bytes += packet->po_sent_sz;
  SendPacketInfo info{};
  info.packetNumber = packet->po_packno;
  info.size = packet->po_sent_sz;
  const lsquic_time_t before = lsquic_time_now();
  // The send time passed on is the one stamped on the packet, not the time of this call.
  CheckRet(st, "OnSendPacket", CC_OnSendPacket(st->ccp_cc, packet->po_sent, &info));
  const lsquic_time_t after = lsquic_time_now();
  // The times are unsigned, so a clock that stepped back would otherwise add a huge difference.
  // The sum is the time spent inside the controller for this burst.
  if (after > before) st->ccp_send_report_us += after - before;
  CCP_LOG(st, LSQ_LOG_DEBUG, "after send, no %llu, size %u",
          static_cast<unsigned long long>(packet->po_packno), static_cast<unsigned>(packet->po_sent_sz));
}

void lsquic_ccpercept_timeout(void* cong_ctl) { CCP_LOG(State(cong_ctl), LSQ_LOG_DEBUG, "timeout"); }

void lsquic_ccpercept_was_quiet(void* cong_ctl, lsquic_time_t, uint64_t) {
  CCP_LOG(State(cong_ctl), LSQ_LOG_DEBUG, "was quiet");
}

uint64_t lsquic_ccpercept_get_cwnd(void* cong_ctl) {
  lsquic_ccpercept* st = State(cong_ctl);
  if (!st->ccp_cc) {
    CCP_LOG(st, LSQ_LOG_ERROR, "cc_instance is NULL");
    return 0;
  }
  // Starts at zero so that a failed call that writes nothing yields 0, the same answer as without
  // a controller.
  uint64_t cwnd = 0;
  CheckRet(st, "GetCwnd", CC_GetCwnd(st->ccp_cc, &cwnd));
  st->ccp_last_cwnd = cwnd;
  CCP_LOG(st, LSQ_LOG_DEBUG, "cwnd %llu", static_cast<unsigned long long>(cwnd));
  return cwnd;
}

uint64_t lsquic_ccpercept_pacing_rate(void* cong_ctl, int) {
  lsquic_ccpercept* st = State(cong_ctl);
  if (!st->ccp_cc) {
    CCP_LOG(st, LSQ_LOG_ERROR, "cc_instance is NULL");
    return 0;
  }
  uint64_t kbps = 0;
  CheckRet(st, "GetPacingRate", CC_GetPacingRate(st->ccp_cc, &kbps));
  st->ccp_last_pacing = kbps;
  // Both sides are in kbps; the comparison has to come before the conversion to bytes below.
  st->ccp_pacing_at_max = kbps == st->ccp_max ? 1 : 0;
#if defined(CC_VARIANT_LSQUIC)
  CCP_LOG(st, LSQ_LOG_DEBUG, "pacing_rate %llu kbps", static_cast<unsigned long long>(kbps));
#else
  CCP_LOG(st, LSQ_LOG_DEBUG, "pacing_rate %llukbps", static_cast<unsigned long long>(kbps));
#endif
  // Kilobits to bytes per second: 33344 kbps gives 4168000. Multiplying first keeps the remainder:
  // 33 kbps gives 4125, where dividing first would give 4000.
  return kbps * 1000 / 8;
}

void lsquic_ccpercept_cleanup(void* cong_ctl) {
  lsquic_ccpercept* st = State(cong_ctl);
  if (st->ccp_cc) {
    CheckRet(st, "Delete", CC_Delete(st->ccp_cc));
    // Nulling the pointer makes later window and rate queries return 0 and lets init run again.
    st->ccp_cc = nullptr;
  }
  CCP_LOG(st, LSQ_LOG_INFO, "cleanup");
}

// Returns kbps as the controller gives it, unlike lsquic_ccpercept_pacing_rate, which converts to
// bytes per second.
uint64_t lsquic_ccpercept_get_bw(void* cong_ctl) {
  lsquic_ccpercept* st = State(cong_ctl);
  if (!st->ccp_cc) {
    CCP_LOG(st, LSQ_LOG_ERROR, "cc_instance is NULL");
    return 0;
  }
  uint64_t kbps = 0;
  CheckRet(st, "GetTargetRate", CC_GetTargetRate(st->ccp_cc, &kbps));
  // The kit may ask often, so the target is logged only when it differs from the last one logged.
  if (kbps != st->ccp_last_target) {
#if defined(CC_VARIANT_LSQUIC)
    CCP_LOG(st, LSQ_LOG_INFO, "target_bw %llu kbps", static_cast<unsigned long long>(kbps));
#else
    CCP_LOG(st, LSQ_LOG_INFO, "target_bw %llukbps", static_cast<unsigned long long>(kbps));
#endif
    st->ccp_last_target = kbps;
  }
  return kbps;
}

void lsquic_ccpercept_paced(void* cong_ctl, lsquic_time_t now) {
  lsquic_ccpercept* st = State(cong_ctl);
  CheckRet(st, "OnPacedSend", CC_OnPacedSend(st->ccp_cc, now, st->ccp_burst_bytes));
  // A burst whose send reports took more than 100 us in the controller is raised to info level, so
  // slow ones show without debug logging.
  const enum lsq_log_level level = st->ccp_send_report_us > 100 ? LSQ_LOG_INFO : LSQ_LOG_DEBUG;
  CCP_LOG(st, level, "after paced, send_size %llu, send_time %llu",
          static_cast<unsigned long long>(st->ccp_burst_bytes),
          static_cast<unsigned long long>(st->ccp_send_report_us));
  // Cleared only after both the report and the log line have used them; the next sent packet opens
  // a new burst.
  st->ccp_burst_bytes = 0;
  st->ccp_send_report_us = 0;
}

uint64_t lsquic_ccpercept_next_time(void*, lsquic_time_t) { return 1000; }

void lsquic_ccpercept_interval(void* cong_ctl, lsquic_time_t now, uint64_t queue) {
  lsquic_ccpercept* st = State(cong_ctl);
  CheckRet(st, "OnProcessInterval", CC_OnProcessInterval(st->ccp_cc, now, static_cast<int64_t>(queue)));
  CCP_LOG(st, LSQ_LOG_DEBUG, "interval");
}

// Null has two meanings here: nothing to copy, which leaves the flag alone, or no memory, which
// sets it. The flag is never cleared, so one flag can cover several calls. The caller releases the
// result with free().
ReceivedPacket* CopyPackets(const ReceivedPacket* src, uint16_t count, bool* failed) {
  if (!src || count == 0) return nullptr;
  auto* copy = static_cast<ReceivedPacket*>(malloc(sizeof(ReceivedPacket) * count));
  if (!copy) {
    *failed = true;
    return nullptr;
  }
  memcpy(copy, src, sizeof(ReceivedPacket) * count);
  return copy;
}

void lsquic_ccpercept_cc_ack(void* cong_ctl, const pending_feedback* entry) {
  lsquic_ccpercept* st = State(cong_ctl);
  if (!entry) {
    CCP_LOG(st, LSQ_LOG_ERROR, "cc ack must ne not NULL");
    return;
  }
  // This copies the array pointers too, so both are replaced at once below; otherwise the frees at
  // the end would release the entry's own arrays.
  FeedbackInfo copy = entry->pf_info;
  bool failed = false;
  copy.receivedPackets = CopyPackets(entry->pf_info.receivedPackets, entry->pf_info.receivedPacketsCount, &failed);
  copy.allPackets = CopyPackets(entry->pf_info.allPackets, entry->pf_info.allPacketsCount, &failed);
  // A null array must go with a zero count, whatever the entry claimed.
  if (!copy.receivedPackets) copy.receivedPacketsCount = 0;
  if (!copy.allPackets) copy.allPacketsCount = 0;
  // If either copy failed the whole report is dropped rather than passed on with half its packets.
  if (!failed)
    CheckRet(st, "OnTransportPacketsFeedback",
             CC_OnTransportPacketsFeedback(st->ccp_cc, entry->pf_arrival_us, &copy));
  else
    CCP_LOG(st, LSQ_LOG_ERROR, "cc ack: out of memory");
  // The copies live only for the call above, so the controller must not keep these pointers.
  // free() accepts null, which covers the empty and failed cases.
  free(copy.receivedPackets);
  free(copy.allPackets);
  CCP_LOG(st, LSQ_LOG_DEBUG, "cc ack");
}

int64_t lsquic_ccpercept_padding(void* cong_ctl, uint32_t bytes_scheduled) {
  lsquic_ccpercept* st = State(cong_ctl);
  // The minimum is the one the last successful lsquic_ccpercept_percept_info stored. With a
  // minimum of 3000, 1200 scheduled bytes need 1800 of padding, and 3000 or more need none. A
  // minimum of 0 turns padding off.
  if (bytes_scheduled >= st->ccp_min_percept_size) return 0;
  const int64_t padding = static_cast<int64_t>(st->ccp_min_percept_size) - bytes_scheduled;
  CCP_LOG(st, LSQ_LOG_DEBUG, "data_size %u, padding_size %lld", static_cast<unsigned>(bytes_scheduled),
          static_cast<long long>(padding));
  return padding;
}

void lsquic_ccpercept_percept_info(void* cong_ctl, percept_info* out) {
  lsquic_ccpercept* st = State(cong_ctl);
  PerceptInfo info{};
  const uint32_t ret = CC_GetPerceptInfo(st->ccp_cc, lsquic_time_now(), &info);
  // On failure neither the caller's struct nor the stored minimum changes, so padding goes on with
  // the previous value.
  if (ret != 0) {
    CCP_LOG(st, LSQ_LOG_ERROR, "GetPerceptInfo error, ret %d", static_cast<int>(ret));
    return;
  }
  if (out) {
    out->is_percept = info.is_percept;
    out->is_ready = info.is_ready;
    out->min_percept_size = static_cast<uint32_t>(info.min_percept_size);
  }
  // Polled repeatedly, so the stored id limits this to one line per probe. A new id that follows
  // directly is announced without an end line for the one before.
  if (info.is_percept == 1 && info.is_ready == 1 && info.id != st->ccp_probe_id) {
    CCP_LOG(st, LSQ_LOG_INFO, "begin to percept: id %u, min_percept_size %llu", static_cast<unsigned>(info.id),
            static_cast<unsigned long long>(info.min_percept_size));
    st->ccp_probe_id = info.id;
  }
  if (info.is_percept == 0 && st->ccp_probe_id != 0) {
    CCP_LOG(st, LSQ_LOG_INFO, "end to percept: id %u, min_percept_size %u", static_cast<unsigned>(st->ccp_probe_id),
            static_cast<unsigned>(st->ccp_min_percept_size));
    st->ccp_probe_id = 0;
  }
  // Stored after the end line above, which thus still shows the size from the previous poll. It is
  // stored even when the caller passes no struct, since padding depends on it.
  st->ccp_min_percept_size = static_cast<uint32_t>(info.min_percept_size);
  if (info.is_percept == 1)
    CCP_LOG(st, LSQ_LOG_DEBUG, "is_percept %d, is_ready %d, id %u, min_percept_size %llu",
            static_cast<int>(info.is_percept), static_cast<int>(info.is_ready), static_cast<unsigned>(info.id),
            static_cast<unsigned long long>(info.min_percept_size));
}

// The order is start, max, min, all of one type, so swapped arguments compile silently.
void lsquic_ccpercept_set_bw_params(void* cong_ctl, uint32_t start, uint32_t max, uint32_t min) {
  lsquic_ccpercept* st = State(cong_ctl);
  // A minimum not below the maximum is replaced by 16, then start is clamped. With min 100 and max
  // 1000, start 50 becomes 100 and start 5000 becomes 1000; with min 2000 and max 1000 the lower
  // bound is 16.
  const uint32_t lo = min < max ? min : 16;
  uint32_t s = start < lo ? lo : start;
  if (s > max) s = max;
  st->ccp_start = s;
  st->ccp_max = max;
  st->ccp_min = lo;
  ClearSendState(st);
  CongestionControlParams params{};
  params.min = lo;
  params.max = max;
  params.start = s;
  CheckRet(st, "OnNetworkRouteChange", CC_OnNetworkRouteChange(st->ccp_cc, lsquic_time_now(), &params));
  CCP_LOG(st, LSQ_LOG_INFO, "set_bw_params: start %u, min %u, max %u", s, lo, max);
}

void lsquic_ccpercept_update_ext_params(void* cong_ctl, int type, const void* value) {
  lsquic_ccpercept* st = State(cong_ctl);
  if (!st->ccp_cc) return;
  uint32_t v = 0;
  // Without this check a missing value would be taken as 0 and act as a real scene or rate.
  if ((type == 2 || type == 3) && !value) {
    CCP_LOG(st, LSQ_LOG_WARN, "ext param %d without a value: ignored", type);
    return;
  }
  // Copies four bytes, so the value needs no alignment but must be that long, whatever the type.
  if (value) memcpy(&v, value, sizeof(v));
  switch (type) {
    case 1:
      // Takes no value: the kit's current level is read afresh, which is how a level changed after
      // init reaches a live controller.
      CheckRet(st, "UpdateLogLevel", CC_UpdateLogLevel(st->ccp_cc, lsquic_ccpercept_log_level()));
      break;
    case 2:
      // Any value other than 1 selects CC_SCENE_0.
      CheckRet(st, "UpdateScene", CC_UpdateScene(st->ccp_cc, v == 1 ? CC_SCENE_1 : CC_SCENE_0));
      break;
    case 3:
      CheckRet(st, "PerceptToTargetrate", CC_PerceptToTargetrate(st->ccp_cc, lsquic_time_now(), v));
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" {

// Entries are matched by position, so their order must follow the fields of cong_ctl_if; null
// marks slots this module leaves empty. Some slots rely on each other: sent gathers what paced
// reports, and percept_info stores the minimum that padding fills up to.
const struct cong_ctl_if lsquic_cong_ccpercept_if = {
    lsquic_ccpercept_init,          lsquic_ccpercept_reinit,
    lsquic_ccpercept_ack,           lsquic_ccpercept_loss,
    nullptr,                        nullptr,
    lsquic_ccpercept_sent,          nullptr,
    lsquic_ccpercept_timeout,       lsquic_ccpercept_was_quiet,
    lsquic_ccpercept_get_cwnd,      lsquic_ccpercept_pacing_rate,
    lsquic_ccpercept_cleanup,       lsquic_ccpercept_get_bw,
    lsquic_ccpercept_paced,         lsquic_ccpercept_next_time,
    lsquic_ccpercept_interval,      lsquic_ccpercept_cc_ack,
    lsquic_ccpercept_padding,       lsquic_ccpercept_percept_info,
    lsquic_ccpercept_set_bw_params, lsquic_ccpercept_update_ext_params,
};

// Kit levels 0 to 7 index the table: 1 to 3 all become errors, and 5 becomes CC_LOG_NOTICE.
// Anything outside the range also gives errors only, not silence.
CCLogLevel lsquic_ccpercept_map_level(int kit_level) {
  static const CCLogLevel kMap[8] = {CC_LOG_NONE,  CC_LOG_ERROR,  CC_LOG_ERROR, CC_LOG_ERROR,
                                     CC_LOG_WARN,  CC_LOG_NOTICE, CC_LOG_INFO,  CC_LOG_DEBUG};
  if (kit_level < 0 || kit_level > 7) return CC_LOG_ERROR;
  return kMap[kit_level];
}

CCLogLevel lsquic_ccpercept_log_level(void) {
  return lsquic_ccpercept_map_level(static_cast<int>(lsq_log_levels[ccpercept_log_module()]));
}

CCLogCallback lsquic_ccpercept_cc_log_cb(lsquic_log_cb_f kit_cb) {
  // A null callback leaves the one already stored in place, so controllers created earlier keep
  // logging.
  if (!kit_cb) return nullptr;
  // Stored before ForwardLog is handed out, so a controller given it finds the callback already
  // there.
  g_kit_log_cb.store(kit_cb, std::memory_order_release);
  return ForwardLog;
}

}  // extern "C"
