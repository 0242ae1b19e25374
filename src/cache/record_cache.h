#pragma once

// The layout of departments, users and system variables: the shared Redis
// hash "<project>:<hash name>" (field: the record id), the platform's
// single-record read, which decodes the record itself, and whose answer is
// written back into the hash as it came.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cache/redis_keys.h"
#include "cache/tiered_cache.h"
#include "cache/update.h"
#include "json/fields.h"

namespace computed::cache {

template <class R>
struct RecordLayout {
  // Writes the platform's answer `text` (the record `record`) for `id` into
  // the shared hashes.
  using WriteBackFunction = std::function<util::Status(const util::Context& ctx, std::string_view project,
                                                       std::string_view id, const R& record, std::string_view text)>;

  using Entry = R;
  using Stored = std::string;
  struct Fetched {
    std::shared_ptr<R> record;
    std::string text;
  };
  static constexpr size_t kKeyParts = 2;  // project, record id

  // `table_name`: the data-acquisition client's name of the records;
  // `hash_name`: the second part of the Redis key. Without `write_back` the
  // answer goes into field id of that hash.
  RecordLayout(std::string table_name, std::string_view hash_name, WriteBackFunction write_back = {})
      : table_name_(std::move(table_name)), hash_name_(hash_name), write_back_(std::move(write_back)) {}

  util::Result<std::optional<Stored>> Read(const util::Context& ctx, store::redis::Client& redis,
                                           const KeyParts<kKeyParts>& parts) const {
    const auto [project, id] = parts;
    return ReadField(ctx, redis, RecordHashKey(project, hash_name_), std::string(id));
  }

  util::Result<std::shared_ptr<const R>> FromStored(Stored text) const {
    auto record = std::make_shared<R>();
    if (auto decoded = json::Unmarshal(text, *record); !decoded) {
      return util::Wrapf(decoded.error(), "解析内存数据库数据错误,%s", decoded.error());
    }
    return std::shared_ptr<const R>(std::move(record));
  }

  util::Result<Fetched> Fetch(const util::Context& ctx, acquire::DataAquisitionClient& platform,
                              const KeyParts<kKeyParts>& parts) const {
    const auto [project, id] = parts;
    auto record = std::make_shared<R>();
    auto text = platform.Get(ctx, table_name_, project, id, record.get());
    if (!text) return text.error();
    return Fetched{std::move(record), std::move(*text)};
  }

  util::Status WriteBack(const util::Context& ctx, store::redis::Client& redis, const KeyParts<kKeyParts>& parts,
                         const Fetched& fetched) const {
    const auto [project, id] = parts;
    if (write_back_) return write_back_(ctx, project, id, *fetched.record, fetched.text);
    return Update(ctx, redis, project, hash_name_, id, fetched.text);
  }

  util::Result<std::shared_ptr<const R>> FromFetched(Fetched fetched) const {
    return std::shared_ptr<const R>(std::move(fetched.record));
  }

 private:
  std::string table_name_;
  std::string hash_name_;
  WriteBackFunction write_back_;
};

template <class R>
using RecordCache = TieredCache<RecordLayout<R>>;

}  // namespace computed::cache
