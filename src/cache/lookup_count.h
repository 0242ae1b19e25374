#pragma once

#include <optional>

#include "metrics/service_metrics.h"

namespace computed::cache {

// Counts one lookup of a cache into metrics::Service(): the tier that
// answered it, or a failure when no tier did before the count ends.
class LookupCount {
 public:
  explicit LookupCount(metrics::CacheName cache) : cache_(cache) {}
  ~LookupCount() {
    auto& m = metrics::Service();
    if (tier_) {
      m.cache_answered[metrics::Index(cache_)][metrics::Index(*tier_)].Inc();
    } else {
      m.cache_failed[metrics::Index(cache_)].Inc();
    }
  }
  LookupCount(const LookupCount&) = delete;
  LookupCount& operator=(const LookupCount&) = delete;

  void AnsweredBy(metrics::CacheTier tier) { tier_ = tier; }

 private:
  metrics::CacheName cache_;
  std::optional<metrics::CacheTier> tier_;
};

}  // namespace computed::cache
