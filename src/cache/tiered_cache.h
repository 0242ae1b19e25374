#pragma once

// The walk of every record cache: memory (kRecordLifetime from storing), then
// the copy in the shared Redis, then the platform, whose answer is written
// back into Redis for the platform's other services. The platform's answer
// that a record does not exist is remembered for a few seconds (not_found.h)
// and given again without asking Redis or the platform. Each lookup is
// counted with the tier that answered it. A `Layout` says what differs
// between the kinds of record: where Redis keeps one, how it is fetched,
// decoded and written back.

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "acquire/data_aquisition_client.h"
#include "cache/key.h"
#include "cache/lookup_count.h"
#include "cache/not_found.h"
#include "cache/ttl_cache.h"
#include "metrics/service_metrics.h"
#include "store/redis/client.h"
#include "util/context.h"
#include "util/format.h"
#include "util/result.h"

namespace computed::cache {

// The texts naming one record (the project first); its memory key is them
// joined by ':'.
template <size_t N>
using KeyParts = std::array<std::string_view, N>;

template <class L>
concept TierLayout = requires(const L& layout, const util::Context& ctx, store::redis::Client& redis,
                              acquire::DataAquisitionClient& platform, const KeyParts<L::kKeyParts>& parts,
                              typename L::Stored stored, typename L::Fetched fetched) {
  // Kept in memory and shared read-only by every caller.
  typename L::Entry;
  // The record in Redis; nothing when Redis has none.
  { layout.Read(ctx, redis, parts) } -> std::same_as<util::Result<std::optional<typename L::Stored>>>;
  { layout.FromStored(std::move(stored)) } -> std::same_as<util::Result<std::shared_ptr<const typename L::Entry>>>;
  // The platform's answer; a failure is wrapped in "查询接口错误,%s".
  { layout.Fetch(ctx, platform, parts) } -> std::same_as<util::Result<typename L::Fetched>>;
  // Writes the answer into Redis; a failure is wrapped in "更新内存数据库错误,%s".
  { layout.WriteBack(ctx, redis, parts, std::as_const(fetched)) } -> std::same_as<util::Status>;
  { layout.FromFetched(std::move(fetched)) } -> std::same_as<util::Result<std::shared_ptr<const typename L::Entry>>>;
};

template <TierLayout Layout>
class TieredCache {
 public:
  using Entry = typename Layout::Entry;
  using Parts = KeyParts<Layout::kKeyParts>;

  // `name`: the cache as its lookups are counted; `not_found_lifetime`:
  // how long a not-found answer is remembered (zero: not at all).
  TieredCache(metrics::CacheName name, Layout layout, std::shared_ptr<store::redis::Client> redis,
              std::shared_ptr<acquire::DataAquisitionClient> platform, std::shared_ptr<store::cron::Clock> clock,
              std::chrono::nanoseconds not_found_lifetime = kNotFoundLifetime)
      : name_(name),
        layout_(std::move(layout)),
        redis_(std::move(redis)),
        platform_(std::move(platform)),
        memory_(clock),
        not_found_(not_found_lifetime, std::move(clock)) {}

  util::Result<std::shared_ptr<const Entry>> Get(const util::Context& ctx, const Parts& parts) {
    LookupCount count(name_);
    const Key key(parts, ':');
    if (auto hit = memory_.Get(key)) {
      count.AnsweredBy(metrics::CacheTier::kMemory);
      return *hit;
    }
    if (auto missing = not_found_.Get(key)) {
      count.AnsweredByRememberedNotFound();
      return *missing;
    }

    auto stored = layout_.Read(ctx, *redis_, parts);
    if (!stored) return stored.error();
    const bool in_redis = stored->has_value();
    auto entry = in_redis ? layout_.FromStored(std::move(**stored)) : FromPlatform(ctx, parts);
    if (!entry) {
      // Given again as it stands, so that the callers' lines read alike.
      if (!in_redis) not_found_.Remember(key, entry.error());
      return entry.error();
    }
    memory_.Set(key, *entry, kRecordLifetime);
    count.AnsweredBy(in_redis ? metrics::CacheTier::kRedis : metrics::CacheTier::kPlatform);
    return entry;
  }

  size_t Purge() { return memory_.Purge() + not_found_.Purge(); }

 private:
  util::Result<std::shared_ptr<const Entry>> FromPlatform(const util::Context& ctx, const Parts& parts) {
    auto fetched = layout_.Fetch(ctx, *platform_, parts);
    if (!fetched) return util::Wrapf(fetched.error(), "查询接口错误,%s", fetched.error());
    if (auto written = layout_.WriteBack(ctx, *redis_, parts, *fetched); !written) {
      return util::Wrapf(written.error(), "更新内存数据库错误,%s", written.error());
    }
    return layout_.FromFetched(std::move(*fetched));
  }

  metrics::CacheName name_;
  Layout layout_;
  std::shared_ptr<store::redis::Client> redis_;
  std::shared_ptr<acquire::DataAquisitionClient> platform_;
  TtlCache<std::shared_ptr<const Entry>> memory_;
  NotFoundMemory not_found_;
};

}  // namespace computed::cache
