/*
 * Implements the typed Redis operations on top of the virtual Do. Each one builds the argument
 * list, sends it through Do and converts the reply to its result type, with errors passing through
 * the same conversion. Commands of fixed shape are written inline; those with lists or expirations
 * come from the command builders. The only operation that may send twice is Unlock.
 */
#include "store/redis/client.h"

#include <string_view>

namespace computed::store::redis {
namespace {

// A map iterates in key order, so the fields are sent sorted by name, not in the order the caller
// added them.
FieldValues FromMap(const std::map<std::string, std::string>& values) { return FieldValues(values.begin(), values.end()); }

}  // namespace

util::Result<int64_t> Client::Del(const util::Context& ctx, const std::vector<std::string>& keys) {
  return ToInt(Do(ctx, command::Del(keys)));
}

util::Result<int64_t> Client::Exists(const util::Context& ctx, const std::vector<std::string>& keys) {
  return ToInt(Do(ctx, command::Exists(keys)));
}

util::Result<std::string> Client::Get(const util::Context& ctx, const std::string& key) {
  return ToText(Do(ctx, Args{"GET", key}));
}

util::Result<int64_t> Client::HDel(const util::Context& ctx, const std::string& key,
                                   const std::vector<std::string>& fields) {
  return ToInt(Do(ctx, command::HDel(key, fields)));
}

util::Result<std::string> Client::HGet(const util::Context& ctx, const std::string& key, const std::string& field) {
  return ToText(Do(ctx, Args{"HGET", key, field}));
}

util::Result<std::map<std::string, std::string>> Client::HGetAll(const util::Context& ctx, const std::string& key) {
  return ToMap(Do(ctx, Args{"HGETALL", key}));
}

util::Result<std::vector<std::optional<std::string>>> Client::HMGet(const util::Context& ctx, const std::string& key,
                                                                    const std::vector<std::string>& fields) {
  return ToValues(Do(ctx, command::HMGet(key, fields)));
}

// Shares its argument builder with HSet; they differ in the command name and in how the reply is
// read, here as a bool and there as a count.
util::Result<bool> Client::HMSet(const util::Context& ctx, const std::string& key, const FieldValues& values) {
  return ToBool(Do(ctx, command::HashWrite("HMSET", key, values)));
}

util::Result<bool> Client::HMSet(const util::Context& ctx, const std::string& key,
                                 const std::map<std::string, std::string>& values) {
  return HMSet(ctx, key, FromMap(values));
}

util::Result<int64_t> Client::HSet(const util::Context& ctx, const std::string& key, const FieldValues& values) {
  return ToInt(Do(ctx, command::HashWrite("HSET", key, values)));
}

util::Result<int64_t> Client::HSet(const util::Context& ctx, const std::string& key,
                                   const std::map<std::string, std::string>& values) {
  return HSet(ctx, key, FromMap(values));
}

util::Result<bool> Client::HSetNX(const util::Context& ctx, const std::string& key, const std::string& field,
                                  const std::string& value) {
  return ToBool(Do(ctx, Args{"HSETNX", key, field, value}));
}

// Reads the reply as status text, whereas SetNX yields a bool because not setting an existing key
// is a normal outcome there.
util::Result<std::string> Client::Set(const util::Context& ctx, const std::string& key, const std::string& value,
                                      std::chrono::milliseconds expiration) {
  return ToStatus(Do(ctx, command::Set(key, value, expiration)));
}

util::Result<bool> Client::SetNX(const util::Context& ctx, const std::string& key, const std::string& value,
                                 std::chrono::milliseconds expiration) {
  return ToBool(Do(ctx, command::SetNX(key, value, expiration)));
}

// The script compares and deletes in one step on the server; a separate GET and DEL could remove a
// lock that another holder took in between. The "1" is the number of keys, so key reaches the
// script as a key and value as an argument.
util::Status Client::Unlock(const util::Context& ctx, const std::string& key, const std::string& value) {
  auto reply = Do(ctx, Args{"EVALSHA", release_script_.digest(), "1", key, value});
  // Do hands back error replies as replies, so this one shows up with ok() true. NOSCRIPT means
  // the server does not have the script cached and ran nothing, so sending the source cannot
  // repeat a deletion. EVAL also caches it, which lets later calls use the digest again.
  if (reply.ok() && reply->IsError() && std::string_view(reply->text).starts_with("NOSCRIPT")) {
    reply = Do(ctx, Args{"EVAL", release_script_.source(), "1", key, value});
  }
  // Any other error reply, or a failure of either Do, becomes the returned error; the content of a
  // successful reply is dropped.
  auto released = ToReply(std::move(reply));
  if (!released.ok()) return released.error();
  return util::Ok();
}

}  // namespace computed::store::redis
