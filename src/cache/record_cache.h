#pragma once

// A record cache in three tiers for departments, users and system
// variables: memory (60 s from storing), the shared Redis hash
// "<project>:<hash name>" (field: the record id), the platform's single-record
// read, whose answer is written back into the hash as it came.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "acquire/data_aquisition_client.h"
#include "cache/key.h"
#include "cache/lookup_count.h"
#include "cache/ttl_cache.h"
#include "cache/update.h"
#include "json/fields.h"
#include "store/redis/client.h"
#include "util/context.h"
#include "util/format.h"

namespace computed::cache {

template <class R>
class RecordCache {
 public:
  // Writes the platform's answer `text` (the record `record`) for `id` into
  // the shared hashes.
  using WriteBack = std::function<util::Status(const util::Context& ctx, std::string_view project,
                                               std::string_view id, const R& record, std::string_view text)>;

  // `name`: the cache as its lookups are counted; `table_name`: the
  // data-acquisition client's name of the records;
  // `hash_name`: the second part of the Redis key. Without `write_back` the
  // answer goes into field id of that hash.
  RecordCache(metrics::CacheName name, std::shared_ptr<store::redis::Client> cli,
              std::shared_ptr<acquire::DataAquisitionClient> data_client, std::shared_ptr<store::cron::Clock> clock,
              std::string table_name, std::string hash_name, WriteBack write_back = {})
      : name_(name),
        cli_(std::move(cli)),
        data_client_(std::move(data_client)),
        table_name_(std::move(table_name)),
        hash_name_(std::move(hash_name)),
        write_back_(std::move(write_back)),
        cache_(std::move(clock)) {
    if (!write_back_) {
      write_back_ = [this](const util::Context& ctx, std::string_view project, std::string_view id, const R&,
                           std::string_view text) { return Update(ctx, *cli_, project, hash_name_, id, text); };
    }
  }

  util::Result<std::shared_ptr<const R>> Get(const util::Context& ctx, std::string_view project, std::string_view id) {
    LookupCount count(name_);
    const Key key({project, id}, ':');
    if (auto hit = cache_.Get(key)) {
      count.AnsweredBy(metrics::CacheTier::kMemory);
      return *hit;
    }

    auto stored = ReadField(ctx, *cli_, std::string(Key({project, hash_name_}, ':')), std::string(id));
    if (!stored) return stored.error();
    auto record = std::make_shared<R>();
    if (*stored) {
      if (auto decoded = json::Unmarshal(**stored, *record); !decoded) {
        return util::Wrapf(decoded.error(), "解析内存数据库数据错误,%s", decoded.error());
      }
    } else {
      auto fetched = data_client_->Get(ctx, table_name_, project, id, record.get());
      if (!fetched) return util::Wrapf(fetched.error(), "查询接口错误,%s", fetched.error());
      if (auto written = write_back_(ctx, project, id, *record, *fetched); !written) {
        return util::Wrapf(written.error(), "更新内存数据库错误,%s", written.error());
      }
    }
    std::shared_ptr<const R> shared = std::move(record);
    cache_.Set(key, shared, kRecordLifetime);
    count.AnsweredBy(*stored ? metrics::CacheTier::kRedis : metrics::CacheTier::kPlatform);
    return shared;
  }

  size_t Purge() { return cache_.Purge(); }

 private:
  metrics::CacheName name_;
  std::shared_ptr<store::redis::Client> cli_;
  std::shared_ptr<acquire::DataAquisitionClient> data_client_;
  std::string table_name_;
  std::string hash_name_;
  WriteBack write_back_;
  TtlCache<std::shared_ptr<const R>> cache_;
};

}  // namespace computed::cache
