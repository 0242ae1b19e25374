#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/value.h"
#include "platform-sim/query.h"
#include "util/result.h"

namespace computed::platform_sim {

// The records of one collection, in insertion order, held in memory and safe
// for concurrent use. Records are JSON objects with an "id" (a text, or a
// number taken as its text). Every operation takes a `scope`: fields a
// record must equal to be seen (the model of a device); records created
// within a scope get its fields. Ids are unique within a scope: devices of
// two models may share one.
class Collection {
 public:
  Collection() = default;
  // Records without an "id" get one.
  explicit Collection(json::Array records);

  QueryResult Find(const Query& query, const json::Object& scope = {}) const;
  std::optional<json::Value> Get(std::string_view id, const json::Object& scope = {}) const;
  // Adds `record` (an object), assigning an "id" when it has none; an id
  // already present is an error.
  util::Result<json::Value> Create(json::Value record, const json::Object& scope = {});
  // Sets the fields of `fields` on the record (a dotted key sets a nested
  // field); the record as it now is.
  std::optional<json::Value> Update(std::string_view id, const json::Object& fields, const json::Object& scope = {});
  // Replaces the record, keeping its id.
  std::optional<json::Value> Replace(std::string_view id, json::Object record, const json::Object& scope = {});
  // Removes the record; the record as it was.
  std::optional<json::Value> Delete(std::string_view id, const json::Object& scope = {});
  // Sets `fields` on every record that matches the filter; how many.
  int64_t UpdateMany(const json::Object& filter, const json::Object& fields, const json::Object& scope = {});
  // Removes every record that matches the filter; how many.
  int64_t DeleteMany(const json::Object& filter, const json::Object& scope = {});

 private:
  // The index of the record `id` within scope, or none. Caller holds the lock.
  std::optional<size_t> IndexOf(std::string_view id, const json::Object& scope) const;
  void Reindex();

  mutable std::shared_mutex mutex_;
  json::Array records_;
  std::unordered_multimap<std::string, size_t> index_;  // id text -> positions
};

// The text of a record id: a text as it is, other values in their %v form.
std::string IdText(const json::Value& id);

// A new record id: 24 hexadecimal digits, time first, unique in the process.
std::string NewRecordId();

}  // namespace computed::platform_sim
