/*
 * Sorts a histogram's bounds once, at construction, so that each observation finds its bucket by
 * binary search and needs only atomic additions.
 */
#include "metrics/metrics.h"

#include <algorithm>

namespace computed::metrics {

Histogram::Histogram(std::initializer_list<double> upper_bounds) {
  for (double b : upper_bounds) {
    // Bounds past kMaxBuckets are dropped in the order given, before the sort.
    if (bounds_count_ == kMaxBuckets) break;
    bounds_[bounds_count_++] = b;
  }
  std::sort(bounds_.begin(), bounds_.begin() + bounds_count_);
}

void Histogram::Observe(double v) noexcept {
  const auto end = bounds_.begin() + bounds_count_;
  const auto it = std::lower_bound(bounds_.begin(), end, v);
  // A value above the last bound reaches only the count and the sum.
  if (it != end) buckets_[it - bounds_.begin()].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

}  // namespace computed::metrics
