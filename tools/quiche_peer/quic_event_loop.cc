/*
 * Drives alarms and sockets from one loop. Each pass polls no longer than the nearest deadline
 * allows, runs the callbacks of readable sockets, then fires what is due. Set alarms sit in one
 * ordered set owned by the factory, and each alarm erases itself from it, so the factory must
 * outlive its alarms. The batch reader is independent of the loop.
 */
#include "quic_event_loop.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quic {

class QuicLoopAlarmFactory::Alarm : public QuicAlarm {
 public:
  Alarm(QuicLoopAlarmFactory* factory, Delegate* delegate, bool in_arena)
      : QuicAlarm(delegate, in_arena), factory_(factory) {}
  ~Alarm() override { Remove(); }
  // Leaves the deadline set, so that Fire runs the delegate.
  void Unqueue() { Remove(); }

 protected:
  void SetImpl() override {
    Remove();
    // Kept apart from deadline(), which may have changed by the time the old entry must be found
    // and erased.
    key_ = deadline();
    order_ = factory_->next_order_++;
    factory_->pending_.emplace(key_, order_, this);
  }
  void CancelImpl() override { Remove(); }

 private:
  // A zero key means not queued, so a second call does nothing.
  void Remove() {
    if (key_.IsInitialized()) factory_->pending_.erase({key_, order_, this});
    key_ = QuicTime::Zero();
  }
  QuicLoopAlarmFactory* factory_;
  QuicTime key_ = QuicTime::Zero();
  uint64_t order_ = 0;
};

QuicAlarm* QuicLoopAlarmFactory::CreateAlarm(QuicAlarm::Delegate* delegate) {
  return new Alarm(this, delegate, false);
}

std::unique_ptr<QuicAlarm> QuicLoopAlarmFactory::CreateAlarm(QuicAlarm::Delegate* delegate,
                                                             QuicOneBlockArena* arena) {
  return std::make_unique<Alarm>(this, delegate, arena != nullptr);
}

QuicTime QuicLoopAlarmFactory::NextDeadline() const {
  return pending_.empty() ? QuicTime::Infinite() : std::get<0>(*pending_.begin());
}

int QuicLoopAlarmFactory::FireDue(QuicTime now) {
  int fired = 0;
  // The first entry is looked up afresh each time, as a delegate may set, cancel or delete other
  // alarms.
  while (!pending_.empty() && std::get<0>(*pending_.begin()) <= now) {
    Alarm* alarm = std::get<2>(*pending_.begin());
    // Taken out before firing, so a delegate that sets the alarm again keeps its new entry.
    alarm->Unqueue();
    if (on_fired) {
      // Benchmarks weigh single alarms: the thread's CPU time around it.
      timespec a{}, b{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
      alarm->Fire();
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
      on_fired(alarm, (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec));
    } else {
      alarm->Fire();
    }
    ++fired;
  }
  return fired;
}

// One slot per message of a batch. The next batch overwrites them, so data handed out holds only
// during the callback.
QuicDatagramBatchReader::QuicDatagramBatchReader() : buffers_(static_cast<size_t>(kBatch) * kMaxIncomingPacketSize) {}

int QuicDatagramBatchReader::Read(int fd, int max, const OnDatagram& on_datagram) {
  int handed = 0;
  while (handed < max) {
    const int want = std::min(kBatch, max - handed);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage from[kBatch];
    for (int i = 0; i < want; ++i) {
      iov[i] = {buffers_.data() + static_cast<size_t>(i) * kMaxIncomingPacketSize, kMaxIncomingPacketSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
      n = recvmmsg(fd, msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i, ++handed)
      on_datagram(QuicSocketAddress(reinterpret_cast<const sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen),
                  static_cast<const char*>(iov[i].iov_base), msgs[i].msg_len);
    // A short batch is taken to mean the queue is drained, which saves a call that would likely
    // find nothing.
    if (n < want) break;
  }
  return handed;
}

void QuicEventLoop::RunOnce(int max_wait_ms) {
  QuicTime now = clock()->Now();
  QuicTime next = alarms_.NextDeadline();
  int wait = max_wait_ms;
  if (next != QuicTime::Infinite()) {
    // Rounded up to whole milliseconds: 1200 us waits 2 ms, as 1 ms would wake before the
    // deadline.
    int64_t until = next <= now ? 0 : ((next - now).ToMicroseconds() + 999) / 1000;
    wait = static_cast<int>(std::min<int64_t>(wait, until));
  }
  std::vector<pollfd> fds;
  for (const auto& [fd, cb] : sockets_) fds.push_back({fd, POLLIN, 0});
  int n = poll(fds.data(), fds.size(), wait);
  if (n > 0)
    for (const pollfd& p : fds)
      if (p.revents & (POLLIN | POLLERR)) {
        // An earlier callback of this round may have removed the socket.
        auto it = sockets_.find(p.fd);
        if (it != sockets_.end()) {
          // Called through a copy, since the callback may remove its own socket and so destroy the
          // stored function.
          ReadCallback cb = it->second;
          cb(p.fd);
        }
      }
  // The clock is read again because the poll and the callbacks took time.
  alarms_.FireDue(clock()->Now());
}

}  // namespace quic
