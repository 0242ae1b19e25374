/*
 * Keeps JSON records in a vector in insertion order, with an index from id text to vector
 * position. Operations on one record go through IndexOf, which picks the candidate inside the
 * caller's scope; the others scan the vector. Readers share the lock and writers hold it alone,
 * across both the lookup and the change. Removals shift positions and so rebuild the index, while
 * updates leave ids and positions alone and need no rebuild.
 */
#include "platform-sim/collection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

#include "util/format.h"

namespace computed::platform_sim {
namespace {

bool InScope(const json::Value& record, const json::Object& scope) { return scope.empty() || Matches(record, scope); }

// Sets `value` at `path`: a dotted path ("_settings.device") names a nested
// field, made an object on the way where it is not one.
void SetPath(json::Value& record, std::string_view path, const json::Value& value) {
  // Walks one name per dot: "_settings.device.driver" steps into "_settings", then "device", and
  // leaves "driver" as the name to set. A missing field is created on the way, and a value that is
  // not an object is overwritten by an empty one.
  json::Value* at = &record;
  for (size_t dot; (dot = path.find('.')) != std::string_view::npos; path.remove_prefix(dot + 1)) {
    at = &at->as_object()[std::string(path.substr(0, dot))];
    if (!at->is_object()) *at = json::Object{};
  }
  at->as_object()[std::string(path)] = value;
}

void SetFields(json::Value& record, const json::Object& fields) {
  for (const auto& [key, value] : fields) {
    // The id is skipped because index_ is keyed by its text; changing it here would leave the
    // index pointing from the old id.
    if (key != "id") SetPath(record, key, value);
  }
}

}  // namespace

std::string IdText(const json::Value& id) { return id.is_string() ? id.as_string() : util::Format("%v", id); }

std::string NewRecordId() {
  // Drawn once per process and shared by all its ids; the counter is what tells apart ids made
  // within the same second.
  static const uint64_t process_random = std::random_device{}() * 0x9E3779B97F4A7C15ull;
  static std::atomic<uint32_t> counter{0};
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // 8 digits of time, 10 of the random number and 6 of the counter make 24, plus the terminating
  // zero. The masks keep each part within its width.
  char id[25];
  std::snprintf(id, sizeof id, "%08x%010llx%06x", static_cast<uint32_t>(seconds.count()),
                static_cast<unsigned long long>(process_random & 0xFFFFFFFFFFull), counter.fetch_add(1) & 0xFFFFFFu);
  return id;
}

Collection::Collection(json::Array records) {
  for (json::Value& record : records) {
    // Entries that are not objects are dropped, so the rest of the class can rely on every record
    // having fields.
    if (!record.is_object()) continue;
    if (record.Find("id") == nullptr) record.as_object()["id"] = NewRecordId();
    records_.push_back(std::move(record));
  }
  Reindex();
}

// Needs every record to have an "id", since the result of Find is dereferenced unchecked. Outside
// the constructor, the caller holds the exclusive lock.
void Collection::Reindex() {
  index_.clear();
  for (size_t i = 0; i < records_.size(); ++i) index_.emplace(IdText(*records_[i].Find("id")), i);
}

std::optional<size_t> Collection::IndexOf(std::string_view id, const json::Object& scope) const {
  // Several records may share an id across scopes, so each candidate is tested. With an empty
  // scope the first candidate wins, whichever the index yields.
  auto [first, last] = index_.equal_range(std::string(id));
  for (auto it = first; it != last; ++it) {
    if (InScope(records_[it->second], scope)) return it->second;
  }
  return std::nullopt;
}

QueryResult Collection::Find(const Query& query, const json::Object& scope) const {
  std::shared_lock lock(mutex_);
  // Holds pointers into records_, so the shared lock must last until RunQuery is done.
  std::vector<const json::Value*> seen;
  seen.reserve(records_.size());
  for (const json::Value& record : records_) {
    if (InScope(record, scope)) seen.push_back(&record);
  }
  return RunQuery(seen, query);
}

std::optional<json::Value> Collection::Get(std::string_view id, const json::Object& scope) const {
  std::shared_lock lock(mutex_);
  auto at = IndexOf(id, scope);
  if (!at) return std::nullopt;
  return records_[*at];
}

util::Result<json::Value> Collection::Create(json::Value record, const json::Object& scope) {
  if (!record.is_object()) return util::Errorf("record is not a JSON object: %v", record);
  // Scope fields overwrite those of the caller, so the new record is visible in the scope it was
  // created in.
  for (const auto& [key, value] : scope) record.as_object()[key] = value;
  const json::Value* id = record.Find("id");
  if (id == nullptr || id->is_null() || (id->is_string() && id->as_string().empty())) {
    record.as_object()["id"] = NewRecordId();
  }
  std::string id_text = IdText(*record.Find("id"));
  std::unique_lock lock(mutex_);
  // The check and the insertion share one lock; otherwise two threads could both add the same id.
  if (IndexOf(id_text, scope)) return util::Errorf("record %s exists already", id_text);
  // The size before push_back is the position the record is about to take.
  index_.emplace(id_text, records_.size());
  records_.push_back(std::move(record));
  return records_.back();
}

std::optional<json::Value> Collection::Update(std::string_view id, const json::Object& fields, const json::Object& scope) {
  std::unique_lock lock(mutex_);
  auto at = IndexOf(id, scope);
  if (!at) return std::nullopt;
  SetFields(records_[*at], fields);
  return records_[*at];
}

std::optional<json::Value> Collection::Replace(std::string_view id, json::Object record, const json::Object& scope) {
  std::unique_lock lock(mutex_);
  auto at = IndexOf(id, scope);
  if (!at) return std::nullopt;
  // The id and the scope fields are put back before the swap, so the record stays findable under
  // the same index entry and scope.
  record["id"] = *records_[*at].Find("id");
  for (const auto& [key, value] : scope) record[key] = value;
  records_[*at] = std::move(record);
  return records_[*at];
}

std::optional<json::Value> Collection::Delete(std::string_view id, const json::Object& scope) {
  std::unique_lock lock(mutex_);
  auto at = IndexOf(id, scope);
  if (!at) return std::nullopt;
  json::Value removed = std::move(records_[*at]);
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(*at));
  Reindex();
  return removed;
}

int64_t Collection::UpdateMany(const json::Object& filter, const json::Object& fields, const json::Object& scope) {
  std::unique_lock lock(mutex_);
  int64_t updated = 0;
  for (json::Value& record : records_) {
    if (InScope(record, scope) && Matches(record, filter)) {
      SetFields(record, fields);
      ++updated;
    }
  }
  return updated;
}

int64_t Collection::DeleteMany(const json::Object& filter, const json::Object& scope) {
  std::unique_lock lock(mutex_);
  // A stable partition keeps the remaining records in insertion order while moving the matching
  // ones to the end.
  auto kept = std::stable_partition(records_.begin(), records_.end(), [&](const json::Value& record) {
    return !(InScope(record, scope) && Matches(record, filter));
  });
  auto removed = static_cast<int64_t>(records_.end() - kept);
  records_.erase(kept, records_.end());
  Reindex();
  return removed;
}

}  // namespace computed::platform_sim
