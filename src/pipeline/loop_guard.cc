/*
 * Keeps the trigger paths of published outputs until those outputs return, and answers whether a
 * tag already lies on a path. Record stores paths under device and identity, and Take removes
 * them, so a second return of the same output finds nothing. Both maps are split into shards by
 * device, each under its own mutex.
 */
#include "pipeline/loop_guard.h"

#include <algorithm>
#include <functional>

#include "json/fields.h"

namespace computed::pipeline {
namespace {

std::string Key(std::string_view device, std::string_view identity) {
  std::string key;
  key.reserve(device.size() + 1 + identity.size());
  // The separator keeps pairs apart that would otherwise join alike, such as "ab" with "c" and "a"
  // with "bc".
  key.append(device).append(1, '\n').append(identity);
  return key;
}

}  // namespace

std::string OutputIdentity(int64_t time, const json::Object& fields) {
  std::string identity = std::to_string(time);
  identity += ' ';
  json::AppendJson(identity, fields);  // a value JSON cannot hold is never published
  return identity;
}

TriggerPath ExtendPath(const TriggerPath* field_path, const std::string& field) {
  // A field without a path starts an empty one and is not itself added, since it is no computed
  // result.
  if (field_path == nullptr) return {};
  TriggerPath path = *field_path;
  path.push_back(field);
  return path;
}

bool FeedsOnItself(const TriggerPath& path, std::string_view tag) {
  return std::find(path.begin(), path.end(), tag) != path.end();
}

std::string DescribeLoop(const TriggerPath& path, std::string_view tag) {
  std::string text;
  for (const std::string& step : path) text.append(step).append(" -> ");
  text.append(tag);
  return text;
}

LoopGuard::LoopGuard(LoopGuardSettings settings, std::shared_ptr<store::cron::Clock> clock)
    : settings_(settings), clock_(std::move(clock)) {}

LoopGuard::Shard& LoopGuard::ShardOf(std::string_view device) {
  return shards_[std::hash<std::string_view>{}(device) % kShards];
}

void LoopGuard::Prune(Shard& shard, store::cron::TimePoint now) {
  std::erase_if(shard.outputs, [&](const auto& entry) { return now - entry.second.recorded > settings_.keep; });
  std::erase_if(shard.logged, [&](const auto& entry) { return now - entry.second > settings_.log_period; });
}

void LoopGuard::Record(std::string_view device, std::string_view identity, ResultPaths paths) {
  const store::cron::TimePoint now = clock_->Now();
  Shard& shard = ShardOf(device);
  std::lock_guard lock(shard.mutex);
  // Expired entries go just when a shard has grown past the limit; until then Take can still
  // return one older than `keep`.
  if (shard.outputs.size() > kPruneAbove) Prune(shard, now);
  shard.outputs.insert_or_assign(Key(device, identity), Entry{std::move(paths), now});
}

std::optional<ResultPaths> LoopGuard::Take(std::string_view device, std::string_view identity) {
  Shard& shard = ShardOf(device);
  std::lock_guard lock(shard.mutex);
  auto it = shard.outputs.find(Key(device, identity));
  if (it == shard.outputs.end()) return std::nullopt;
  ResultPaths paths = std::move(it->second.paths);
  shard.outputs.erase(it);
  return paths;
}

bool LoopGuard::ShouldLog(std::string_view device) {
  const store::cron::TimePoint now = clock_->Now();
  Shard& shard = ShardOf(device);
  std::lock_guard lock(shard.mutex);
  auto [it, first] = shard.logged.try_emplace(std::string(device), now);
  if (first) return true;
  // A refused call leaves the stored time alone, so with a period of 60 s and a log at 0, a call
  // at 59 is refused and one at 60 logs.
  if (now - it->second < settings_.log_period) return false;
  it->second = now;
  return true;
}

}  // namespace computed::pipeline
