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
      if (remembered_not_found_) m.cache_not_found[metrics::Index(cache_)].Inc();
    }
  }
  LookupCount(const LookupCount&) = delete;
  LookupCount& operator=(const LookupCount&) = delete;

  void AnsweredBy(metrics::CacheTier tier) { tier_ = tier; }
  // The lookup failed with a not-found answer remembered from an earlier
  // one: counted as failed and as not found.
  void AnsweredByRememberedNotFound() { remembered_not_found_ = true; }

 private:
  metrics::CacheName cache_;
  std::optional<metrics::CacheTier> tier_;
  bool remembered_not_found_ = false;
};

}  // namespace computed::cache
