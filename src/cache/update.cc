/*
 * Reads and writes single fields of the Redis hashes that hold record copies. Client errors come
 * back wrapped in a message, while an absent field is a normal result.
 */
#include "cache/update.h"

#include "cache/redis_keys.h"
#include "store/redis/reply.h"
#include "util/format.h"

namespace computed::cache {

util::Status Update(const util::Context& ctx, store::redis::Client& cli, std::string_view project,
                    std::string_view table_name, std::string_view id, std::string_view data_bytes) {
  auto written = cli.HMSet(ctx, RecordHashKey(project, table_name),
                           store::redis::FieldValues{{std::string(id), std::string(data_bytes)}});
  if (!written) return util::Wrapf(written.error(), "更新缓存数据错误, %v", written.error());
  return util::Ok();
}

util::Result<std::optional<std::string>> ReadField(const util::Context& ctx, store::redis::Client& cli,
                                                   const std::string& key, const std::string& field) {
  auto text = cli.HGet(ctx, key, field);
  if (text) return std::optional<std::string>(std::move(*text));
  // Must come before the wrapping below: a nil reply arrives as an error, but here it becomes a
  // success holding an empty optional.
  if (store::redis::IsNil(text.error())) return std::optional<std::string>();
  return util::Wrapf(text.error(), "查询内存数据库错误,%s", text.error());
}

}  // namespace computed::cache
