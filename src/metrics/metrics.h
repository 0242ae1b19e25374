#pragma once

// The service's measures: counters, gauges and histograms cheap enough for
// the hot path (one relaxed atomic operation, no lock, no allocation).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace computed::metrics {

// A count that only grows.
class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void Add(double d) noexcept { value_.fetch_add(d, std::memory_order_relaxed); }
  double Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets with fixed upper bounds, in seconds.
class Histogram {
 public:
  static constexpr size_t kMaxBuckets = 16;
  // The default bounds suit durations from 50 µs to 10 s.
  Histogram() : Histogram({0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                           1, 2.5, 10}) {}
  explicit Histogram(std::initializer_list<double> upper_bounds);

  void Observe(double v) noexcept;

  size_t BucketCount() const noexcept { return bounds_count_; }
  double UpperBound(size_t i) const noexcept { return bounds_[i]; }
  // Observations at or below UpperBound(i), not cumulative.
  uint64_t BucketValue(size_t i) const noexcept { return buckets_[i].load(std::memory_order_relaxed); }
  uint64_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }
  double Sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

 private:
  std::array<double, kMaxBuckets> bounds_{};
  size_t bounds_count_ = 0;
  std::array<std::atomic<uint64_t>, kMaxBuckets> buckets_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

}  // namespace computed::metrics
