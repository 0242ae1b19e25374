/*
 * Stores a user's JSON text in the project's user hash and in one hash for each department and
 * role. Set marshals the user first, while the record cache's callback passes on text it already
 * has; both go through SetText, which calls WriteOnce for each copy. The copies are written one
 * after another, and the first error ends the sequence with the earlier copies left in place.
 */
#include "cache/user_cache.h"

#include <string>
#include <vector>

#include "cache/redis_keys.h"

namespace computed::cache {
namespace {

// Error formats for the two Redis steps of WriteOnce, since user and group copies word them
// differently.
struct Messages {
  std::string_view lock;
  std::string_view write;
};
constexpr Messages kUserMessages{"增加缓存锁错误, %v", "更新缓存数据错误, %v"};
constexpr Messages kGroupMessages{"增加缓存数据锁错误, %v", "更新缓存模型资产数据错误, %v"};

// Writes `text` into field `id` of hash `key` if field `id` of its lock hash
// was not set yet, setting it.
util::Status WriteOnce(const util::Context& ctx, store::redis::Client& cli, const std::string& key,
                       std::string_view id, std::string_view text, const Messages& messages) {
  const std::string field(id);
  // HSetNX tests and sets in one step, so of several callers racing for one id only one goes on to
  // write.
  auto locked = cli.HSetNX(ctx, LockKey(key), field, "0");
  if (!locked) return util::Wrapf(locked.error(), messages.lock, locked.error());
  // An id already locked counts as success, so SetText still goes on to the remaining hashes.
  if (!*locked) return util::Ok();
  auto written = cli.HMSet(ctx, key, store::redis::FieldValues{{field, std::string(text)}});
  if (!written) return util::Wrapf(written.error(), messages.write, written.error());
  if (!*written) return util::Error("保存数据未成功");
  return util::Ok();
}

}  // namespace

// `cli` is copied into cli_ first and moved into records_ after. The callback captures `this`, so
// the object must stay at its address.
UserCache::UserCache(std::shared_ptr<store::redis::Client> cli,
                     std::shared_ptr<acquire::DataAquisitionClient> data_client,
                     std::shared_ptr<store::cron::Clock> clock, std::chrono::nanoseconds not_found_lifetime)
    : cli_(cli),
      records_(metrics::CacheName::kUser,
               RecordLayout<entity::UserSchema>("user", kUserHash,
                                                [this](const util::Context& ctx, std::string_view project,
                                                       std::string_view id, const entity::UserSchema& user,
                                                       std::string_view text) {
                                                  return SetText(ctx, project, kUserHash, user, id, text);
                                                }),
               std::move(cli), std::move(data_client), std::move(clock), not_found_lifetime) {}

util::Status UserCache::Set(const util::Context& ctx, std::string_view project, std::string_view table_name,
                            const entity::UserSchema& user, std::string_view id) {
  auto text = json::Marshal(user);
  if (!text) return util::Wrapf(text.error(), "序列化数据错误, %v", text.error());
  return SetText(ctx, project, table_name, user, id, *text);
}

util::Status UserCache::SetText(const util::Context& ctx, std::string_view project, std::string_view table_name,
                                const entity::UserSchema& user, std::string_view id, std::string_view text) {
  if (auto written = WriteOnce(ctx, *cli_, RecordHashKey(project, table_name), id, text, kUserMessages); !written) {
    return written;
  }
  // The pairs hold pointers, so the id lists are not copied. One department and two roles give
  // three group writes; empty lists give none.
  for (const auto& [group_ids, kind] :
       {std::pair{&user.DepartmentIds, kDepartmentGroup}, std::pair{&user.RolesIds, kRoleGroup}}) {
    for (const std::string& group : *group_ids) {
      if (auto written = WriteOnce(ctx, *cli_, GroupUsersKey(project, group, kind), id, text, kGroupMessages);
          !written) {
        return written;
      }
    }
  }
  return util::Ok();
}

}  // namespace computed::cache
