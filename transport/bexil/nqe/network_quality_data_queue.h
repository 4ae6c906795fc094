// A bounded queue of time-stamped samples with a time-weighted percentile:
// a sample's weight halves (by default) with every whole second of its age.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quic/base/circular_deque.h"
#include "quic/base/time.h"

namespace bexil {

class NetworkQualityDataQueue {
 public:
  struct Sample {
    int64_t value;
    int64_t timestamp;  // microseconds of the tick clock
  };

  // A null clock makes every percentile answer -1 (with an error line).
  explicit NetworkQualityDataQueue(const base::TickClock* clock = base::DefaultTickClock::GetInstance());

  void Configure(int32_t max_size, double weight_multiplier_per_second);

  void AddData(int64_t value, int64_t timestamp);
  // Weighted percentile of the samples stamped at or after `begin_timestamp`;
  // -1 when there is none.
  int64_t GetPercentile(int64_t begin_timestamp, double percentile) const;
  // Oldest first; valid until the queue changes.
  const std::vector<int64_t>& GetAllValues();
  size_t Size() const { return samples_.size(); }
  void Clear();

  int32_t max_size() const { return max_size_; }
  double weight_multiplier_per_second() const { return weight_multiplier_per_second_; }

 private:
  base::circular_deque<Sample> samples_;
  std::vector<int64_t> values_;
  const base::TickClock* tick_clock_;
  int32_t max_size_ = 1000;
  double weight_multiplier_per_second_ = 0.5;
};

}  // namespace bexil
