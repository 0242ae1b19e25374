#pragma once

// The shared Redis hashes of record copies: reading one record's JSON text,
// and writing a fetched record's text back.

#include <optional>
#include <string>
#include <string_view>

#include "store/redis/client.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::cache {

// Writes `data_bytes` into field `id` of the hash "<project>:<table_name>"
// (a hash multi-set of one field); "更新缓存数据错误, %v" on failure.
util::Status Update(const util::Context& ctx, store::redis::Client& cli, std::string_view project,
                    std::string_view table_name, std::string_view id, std::string_view data_bytes);

// The text of `field` in hash `key`; none when the key or the field is
// absent; "查询内存数据库错误,%s" for any other failure.
util::Result<std::optional<std::string>> ReadField(const util::Context& ctx, store::redis::Client& cli,
                                                   const std::string& key, const std::string& field);

}  // namespace computed::cache
