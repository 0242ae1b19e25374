#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/fields.h"
#include "json/value.h"

namespace computed::store {

// The options of a query against the platform's data services, sent as JSON
// with the query operations. Every key is left out while unset; a set zero
// or false is sent.
struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::optional<std::map<std::string, int64_t, std::less<>>> Sort;  // field name to direction
  std::optional<json::Object> Filter;                                // field name to condition
  std::optional<bool> WithCount;
  std::optional<json::Object> Project;  // field name to 1 (include) or 0 (leave out)
  std::optional<json::Object> GroupBy;
  std::optional<json::Object> GroupFields;
  std::optional<bool> WithoutBody;
  std::optional<bool> WithTags;
  std::optional<json::Object> Distinct;
};

const json::FieldTable<QueryOption>& JsonFields(const QueryOption*);

// A projection that includes each of `columns`: {"<column>": 1, ...}.
json::Object Projection(const std::vector<std::string>& columns);

}  // namespace computed::store
