/*
 * Evaluates query documents over JSON records in memory. ParseQuery turns the text into a Query,
 * and RunQuery filters the records with Matches, sorts them, cuts out the page and passes each
 * record left through Project. Filter and sort keys are split into path parts and resolved by
 * Collect, which looks inside arrays; projection follows objects only. Records are handled by
 * pointer until Project copies them, so the caller must keep them alive during the call.
 */
#include "platform-sim/query.h"

#include <algorithm>
#include <string>

#include "json/reader.h"
#include "util/format.h"

namespace computed::platform_sim {
namespace {

// "_settings.device" gives two parts, and an empty path gives one empty part, so the result is
// never empty and callers may use back(). Only a leading "_id" is renamed; "users._id" keeps its
// name. The parts are views into `path`, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!parts.empty() && parts[0] == "_id") parts[0] = "id";
  return parts;
}

// The values found at `parts` below `node`; arrays on the way are walked
// element by element.
void Collect(const json::Value& node, const std::vector<std::string_view>& parts, size_t at,
             std::vector<const json::Value*>& out) {
  // The value at the end is taken whole, even when it is an array or null. An empty `out`
  // therefore means that the field is absent, not that it is null.
  if (at == parts.size()) {
    out.push_back(&node);
    return;
  }
  if (node.is_object()) {
    if (const json::Value* child = node.Find(parts[at])) Collect(*child, parts, at + 1, out);
  } else if (node.is_array()) {
    // `at` stays the same, since an array uses up no part of the path: "users.id" over [{"id":
    // "u1"}, {"id": "u2"}] finds both ids. A part such as "0" is a field name here, not an index.
    for (const json::Value& element : node.as_array()) Collect(element, parts, at, out);
  }
}

bool Equal(const json::Value& a, const json::Value& b) {
  // Numbers are compared as doubles, so 3 and 3.0 are equal however each is stored.
  if (a.is_number() && b.is_number()) return a.as_double() == b.as_double();
  if (a.is_array() && b.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    // The sizes must be compared first, because this form of std::equal would read past the end of
    // a shorter `y`.
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), Equal);
  }
  if (a.is_object() && b.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first || !Equal(i->second, j->second)) return false;
    }
    return true;
  }
  return a == b;
}

// A found value equals `want` itself or, when it is an array, by one element.
bool AnyEquals(const std::vector<const json::Value*>& found, const json::Value& want) {
  // The whole value is tried before its elements, so ["a", "b"] is matched by "b" and also by
  // ["a", "b"], but not by ["b", "a"]. Only one level of elements is opened.
  for (const json::Value* value : found) {
    if (Equal(*value, want)) return true;
    if (value->is_array()) {
      for (const json::Value& element : value->as_array()) {
        if (Equal(element, want)) return true;
      }
    }
  }
  return false;
}

bool AnyEqualsOneOf(const std::vector<const json::Value*>& found, const json::Value& wanted) {
  // An operand that is not an array contains nothing: "$in" then matches no record and "$nin"
  // matches every one.
  if (!wanted.is_array()) return false;
  for (const json::Value& want : wanted.as_array()) {
    if (AnyEquals(found, want)) return true;
  }
  return false;
}

// An empty object, or one with any key that lacks the '$', is an ordinary value to compare with.
bool IsOperatorObject(const json::Value& condition) {
  if (!condition.is_object() || condition.as_object().empty()) return false;
  for (const auto& [key, _] : condition.as_object()) {
    if (key.empty() || key[0] != '$') return false;
  }
  return true;
}

// Reads the flags of projections and "$exists". Strings, arrays and objects count as true even
// when empty; null, false and 0 are false.
bool Truthy(const json::Value& value) {
  if (value.is_bool()) return value.as_bool();
  if (value.is_number()) return value.as_double() != 0;
  return !value.is_null();
}

// All operators of one condition must hold. An absent field has no found values, so it satisfies
// "$ne" and "$nin" but fails "$eq" and a plain null.
bool Satisfies(const std::vector<const json::Value*>& found, const json::Value& condition) {
  if (!IsOperatorObject(condition)) return AnyEquals(found, condition);
  for (const auto& [op, operand] : condition.as_object()) {
    bool ok;
    if (op == "$in") {
      ok = AnyEqualsOneOf(found, operand);
    } else if (op == "$nin") {
      ok = !AnyEqualsOneOf(found, operand);
    } else if (op == "$ne") {
      ok = !AnyEquals(found, operand);
    } else if (op == "$exists") {
      // Holds when absence and the wanted presence differ: an absent field with false gives true
      // != false, and a present one with true gives false != true.
      ok = found.empty() != Truthy(operand);
    } else if (op == "$eq") {
      ok = AnyEquals(found, operand);
    } else {
      ok = false;  // an operator we do not know matches nothing
    }
    if (!ok) return false;
  }
  return true;
}

// Copies the value at `parts` from `from` into `to`, building the objects on
// the way.
void CopyPath(const json::Value& from, const std::vector<std::string_view>& parts, json::Object& to) {
  // The source is followed to its end before `to` is touched, so a path that is absent or leads
  // through an array leaves no empty objects behind.
  const json::Value* node = &from;
  for (auto part : parts) {
    if (!node->is_object()) return;
    node = node->Find(part);
    if (node == nullptr) return;
  }
  json::Object* target = &to;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Reuses an object built by an earlier path, so "a.b" and "a.c" end up together under one "a".
    json::Value& child = (*target)[std::string(parts[i])];
    if (!child.is_object()) child = json::Object{};
    target = &child.as_object();
  }
  (*target)[std::string(parts.back())] = *node;
}

// Removes just the last field of the path. The objects around it stay, even if they become empty,
// and a path that is absent or runs through an array changes nothing.
void ErasePath(json::Value& record, const std::vector<std::string_view>& parts) {
  json::Value* node = &record;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!node->is_object()) return;
    auto& object = node->as_object();
    auto it = object.find(parts[i]);
    if (it == object.end()) return;
    node = &it->second;
  }
  if (node->is_object()) {
    auto& object = node->as_object();
    if (auto it = object.find(parts.back()); it != object.end()) object.erase(it);
  }
}

// Order of values of different kinds, then within a kind.
int KindRank(const json::Value& v) {
  if (v.is_null()) return 0;
  if (v.is_number()) return 1;
  if (v.is_string()) return 2;
  if (v.is_object()) return 3;
  if (v.is_array()) return 4;
  return 5;  // bool
}

// A null pointer, meaning an absent field, ranks as null and so comes before every other kind. Two
// objects or two arrays compare as equal, which leaves them in their earlier order under the
// stable sort.
int Compare(const json::Value* a, const json::Value* b) {
  static const json::Value kNull;
  if (a == nullptr) a = &kNull;
  if (b == nullptr) b = &kNull;
  int ra = KindRank(*a), rb = KindRank(*b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (a->is_number()) {
    double x = a->as_double(), y = b->as_double();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a->is_string()) {
    int order = a->as_string().compare(b->as_string());
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
  if (a->is_bool()) return static_cast<int>(a->as_bool()) - static_cast<int>(b->as_bool());
  return 0;
}

// Sorting needs one value per record, so where arrays give several, the first one found counts.
const json::Value* First(const json::Value& record, std::string_view path) {
  std::vector<const json::Value*> found;
  Collect(record, SplitPath(path), 0, found);
  return found.empty() ? nullptr : found.front();
}

int64_t ReadCount(const json::Value* value) {
  return value != nullptr && value->is_number() ? static_cast<int64_t>(value->as_double()) : 0;
}

// A value of the wrong type is read as if it was not given: "filter": 5 filters nothing.
json::Object ReadObject(const json::Value* value) {
  return value != nullptr && value->is_object() ? value->as_object() : json::Object{};
}

}  // namespace

util::Result<Query> ParseQuery(std::string_view text) {
  Query query;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return query;
  auto document = json::Parse(text);
  if (!document.ok()) return document.error();
  if (document->is_null()) return query;
  if (!document->is_object()) return util::Errorf("query is not a JSON object: %s", text);
  query.filter = ReadObject(document->Find("filter"));
  query.project = ReadObject(document->Find("project"));
  query.sort = ReadObject(document->Find("sort"));
  // Negative numbers become 0 here because RunQuery casts both to size_t, where -1 would turn into
  // a huge value. A limit of -1 thus means no limit.
  query.skip = std::max<int64_t>(0, ReadCount(document->Find("skip")));
  query.limit = std::max<int64_t>(0, ReadCount(document->Find("limit")));
  return query;
}

bool Matches(const json::Value& record, const json::Object& filter) {
  for (const auto& [path, condition] : filter) {
    std::vector<const json::Value*> found;
    Collect(record, SplitPath(path), 0, found);
    if (!Satisfies(found, condition)) return false;
  }
  return true;
}

json::Value Project(const json::Value& record, const json::Object& project) {
  if (project.empty() || !record.is_object()) return record;
  // One true flag is enough to choose keeping over erasing. In {"name": 1, "tags": 0} the 0 has no
  // effect, since `tags` is not kept anyway.
  bool include = std::any_of(project.begin(), project.end(), [](const auto& entry) { return Truthy(entry.second); });
  if (!include) {
    json::Value reduced = record;
    for (const auto& [path, _] : project) ErasePath(reduced, SplitPath(path));
    return reduced;
  }
  json::Object kept;
  // The id is kept even when the projection sets it to 0. When erasing, {"id": 0} does remove it.
  if (const json::Value* id = record.Find("id")) kept["id"] = *id;
  for (const auto& [path, flag] : project) {
    if (Truthy(flag)) CopyPath(record, SplitPath(path), kept);
  }
  return kept;
}

QueryResult RunQuery(const std::vector<const json::Value*>& records, const Query& query) {
  std::vector<const json::Value*> matched;
  for (const json::Value* record : records) {
    if (Matches(*record, query.filter)) matched.push_back(record);
  }
  if (!query.sort.empty()) {
    // Later sort keys count only when the earlier ones tie, in the order json::Object yields them.
    // Full ties keep their input order. A direction that is not a negative number sorts ascending.
    std::stable_sort(matched.begin(), matched.end(), [&](const json::Value* a, const json::Value* b) {
      for (const auto& [path, direction] : query.sort) {
        int order = Compare(First(*a, path), First(*b, path));
        if (direction.is_number() && direction.as_double() < 0) order = -order;
        if (order != 0) return order < 0;
      }
      return false;
    });
  }
  QueryResult result;
  // Counted before paging, so the caller learns the full number of matches whatever page it asked
  // for.
  result.count = static_cast<int64_t>(matched.size());
  // Capping at the size makes a skip past the end an empty page. With 4 matches, skip 1 and limit
  // 2, `begin` is 1 and `end` is 3.
  size_t begin = std::min<size_t>(matched.size(), static_cast<size_t>(query.skip));
  size_t end = query.limit > 0 ? std::min<size_t>(matched.size(), begin + static_cast<size_t>(query.limit)) : matched.size();
  for (size_t i = begin; i < end; ++i) result.records.push_back(Project(*matched[i], query.project));
  return result;
}

}  // namespace computed::platform_sim
