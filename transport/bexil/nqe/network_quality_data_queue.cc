/*
 * Keeps the newest samples up to a limit and computes percentiles in which recent samples count
 * more. Configure and AddData evict from the front; GetPercentile weighs a copy, sorts it by value
 * and walks the running weight. Callers supply the timestamps, which must be on the same
 * microsecond scale as the queue's clock.
 */
#include "nqe/network_quality_data_queue.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "quic/base/logging.h"

namespace bexil {

NetworkQualityDataQueue::NetworkQualityDataQueue(const base::TickClock* clock) : tick_clock_(clock) {}

void NetworkQualityDataQueue::Configure(int32_t max_size, double weight_multiplier_per_second) {
  // A limit of zero empties the queue; a negative one keeps the stored samples, but AddData then
  // refuses new ones.
  max_size_ = max_size;
  weight_multiplier_per_second_ = weight_multiplier_per_second;
  while (max_size_ >= 0 && samples_.size() > static_cast<size_t>(max_size_)) samples_.pop_front();
}

void NetworkQualityDataQueue::AddData(int64_t value, int64_t timestamp) {
  if (max_size_ <= 0) return;
  if (samples_.size() >= static_cast<size_t>(max_size_)) samples_.pop_front();
  samples_.push_back(Sample{value, timestamp});
}

int64_t NetworkQualityDataQueue::GetPercentile(int64_t begin_timestamp, double percentile) const {
  if (!tick_clock_) {
    LOG(ERROR) << "tick_clock_ is not set properly";
  } else {
    const int64_t now = tick_clock_->NowTicks().ToInternalValue();
    std::vector<std::pair<int64_t, double>> weighted;
    weighted.reserve(samples_.size());
    double total = 0;
    // Samples come oldest first, so an age repeats in runs: one pow per run.
    int64_t last_age = 0;
    // Negative means no weight yet; otherwise a first sample of age 0 would match last_age and
    // skip the computation.
    double last_weight = -1;
    for (const Sample& s : samples_) {
      if (s.timestamp < begin_timestamp) continue;
      const int64_t age = (now - s.timestamp) / 1000000;
      if (last_weight < 0 || age != last_age) {
        last_age = age;
        // The floor keeps very old samples above zero weight; the ceiling stops a stamp later than
        // now from exceeding 1.
        last_weight = std::clamp(std::pow(weight_multiplier_per_second_, static_cast<double>(age)), DBL_MIN, 1.0);
      }
      weighted.emplace_back(s.value, last_weight);
      total += last_weight;
    }
    if (!weighted.empty()) {
      std::sort(weighted.begin(), weighted.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      // Values 10, 20, 30 weighing 0.25, 0.5, 1 total 1.75; the 50th percentile needs 0.875, and
      // the sums 0.25, 0.75, 1.75 select 30.
      const double desired = percentile / 100.0 * total;
      double sum = 0;
      for (const auto& [value, weight] : weighted) {
        sum += weight;
        if (sum >= desired) return value;
      }
      return weighted.back().first;
    }
  }
  LOG(INFO) << "There are not recent data after |begin_timestamp|";
  return -1;
}

const std::vector<int64_t>& NetworkQualityDataQueue::GetAllValues() {
  values_.clear();
  values_.reserve(samples_.size());
  for (const Sample& s : samples_) values_.push_back(s.value);
  return values_;
}

void NetworkQualityDataQueue::Clear() {
  // Swapping frees the storage too, so pointers into GetAllValues' result die here.
  base::circular_deque<Sample>().swap(samples_);
  std::vector<int64_t>().swap(values_);
}

}  // namespace bexil
