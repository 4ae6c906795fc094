// A small event loop for the kit's programs and tests: kit alarms on any
// clock, and poll on UDP sockets.  Not part of the kit library.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "quic/core/quic_clock.h"
#include "quic/core/quic_types.h"
#include "quic/platform/quic_socket_address.h"

namespace quic {

// Alarms kept in deadline order; whoever drives time fires them.
class QuicLoopAlarmFactory : public QuicAlarmFactory {
 public:
  QuicAlarm* CreateAlarm(QuicAlarm::Delegate* delegate) override;
  std::unique_ptr<QuicAlarm> CreateAlarm(QuicAlarm::Delegate* delegate, QuicOneBlockArena* arena) override;

  // Earliest deadline of a set alarm, Infinite when none.
  QuicTime NextDeadline() const;
  // Fires every alarm due at now (alarms set while firing for a time not
  // after now fire too).  Returns how many fired.
  int FireDue(QuicTime now);
  // When set, each alarm fired with the CPU nanoseconds its delegate took
  // (the alarm may be gone by then: compare, never dereference).
  std::function<void(const QuicAlarm*, int64_t)> on_fired;

 private:
  class Alarm;
  friend class Alarm;
  // Alarms of the same deadline fire in the order they were set, not in
  // that of their addresses, which move from run to run: a virtual-time
  // run then takes the same course each time.
  std::set<std::tuple<QuicTime, uint64_t, Alarm*>> pending_;
  uint64_t next_order_ = 0;
};

// A clock the caller moves.
class QuicManualClock : public QuicClock {
 public:
  QuicTime ApproximateNow() const override { return now_; }
  QuicTime Now() const override { return now_; }
  QuicWallTime WallNow() const override {
    return QuicWallTime::FromUNIXMicroseconds(1700000000000000ull + static_cast<uint64_t>((now_ - QuicTime::Zero()).ToMicroseconds()));
  }
  void AdvanceTo(QuicTime t) {
    if (t > now_) now_ = t;
  }
  void Advance(QuicTime::Delta d) { now_ = now_ + d; }

 private:
  QuicTime now_ = QuicTime::Zero() + QuicTime::Delta::FromSeconds(1000);
};

class QuicSimpleConnectionHelper : public QuicConnectionHelperInterface {
 public:
  explicit QuicSimpleConnectionHelper(const QuicClock* clock) : clock_(clock) {}
  const QuicClock* GetClock() const override { return clock_; }
  QuicRandom* GetRandomGenerator() override { return QuicRandom::GetInstance(); }

 private:
  const QuicClock* clock_;
};

// Reads the datagrams waiting on a UDP socket, many per system call
// (recvmmsg), and hands each to the caller in arrival order.
class QuicDatagramBatchReader {
 public:
  using OnDatagram = std::function<void(const QuicSocketAddress& from, const char* data, size_t length)>;
  static constexpr int kBatch = 32;
  QuicDatagramBatchReader();
  // At most max datagrams; returns how many were handed over.
  int Read(int fd, int max, const OnDatagram& on_datagram);

 private:
  std::vector<char> buffers_;
};

// Real time: poll on file descriptors, alarms on the default clock.
class QuicEventLoop {
 public:
  using ReadCallback = std::function<void(int fd)>;
  QuicEventLoop() : helper_(QuicDefaultClock::Get()) {}

  void AddSocket(int fd, ReadCallback on_readable) { sockets_[fd] = std::move(on_readable); }
  void RemoveSocket(int fd) { sockets_.erase(fd); }
  // Waits at most max_wait_ms (or until the next alarm) for one round of
  // readable sockets, then fires due alarms.
  void RunOnce(int max_wait_ms);

  QuicLoopAlarmFactory* alarm_factory() { return &alarms_; }
  QuicConnectionHelperInterface* helper() { return &helper_; }
  const QuicClock* clock() const { return QuicDefaultClock::Get(); }

 private:
  QuicLoopAlarmFactory alarms_;
  QuicSimpleConnectionHelper helper_;
  std::map<int, ReadCallback> sockets_;
};

}  // namespace quic
