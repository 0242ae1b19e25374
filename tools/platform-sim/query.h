#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "util/result.h"

namespace computed::platform_sim {

// The query document the platform's services accept:
//   {"filter": {...}, "project": {...}, "sort": {...}, "skip": n, "limit": n, "withCount": b}
// Other keys ("groupBy", "distinct", ...) are accepted and ignored.
struct Query {
  json::Object filter;
  json::Object project;
  json::Object sort;
  int64_t skip = 0;
  int64_t limit = 0;  // 0: no limit
};

// Reads a query document; empty text and "null" are the empty query.
util::Result<Query> ParseQuery(std::string_view text);

// True when `record` satisfies every condition of `filter`. A key is a field
// name or a dotted path ("_settings.device"; "_id" stands for "id"); the
// condition is a value the field must equal (an array field matches when one
// of its elements does) or an object of operators: "$in" (array), "$nin"
// (array), "$ne" (value), "$exists" (bool).
bool Matches(const json::Value& record, const json::Object& filter);

// `record` reduced to the fields that `project` names with 1 (dotted paths
// keep the nested field) plus "id"; when every named field has 0, the record
// without those fields instead.
json::Value Project(const json::Value& record, const json::Object& project);

// The outcome of a query over a collection.
struct QueryResult {
  json::Array records;  // after sort, skip, limit and projection
  int64_t count = 0;    // records that matched the filter
};

QueryResult RunQuery(const std::vector<const json::Value*>& records, const Query& query);

}  // namespace computed::platform_sim
