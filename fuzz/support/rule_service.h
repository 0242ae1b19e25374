#pragma once

// The platform of the fuzz targets with its rule service: a query of table
// "rule" answers the rules of the input whose "type" is the one the query
// filters on (entries without a type, or that are not objects, are kept,
// so that lists the supervision cannot decode reach it too); a rule list
// that is not a JSON array is answered as it stands. Without rules from the
// input the list is empty. Every other call fails, as with NoPlatform.

#include <optional>
#include <string>
#include <utility>

#include "json/reader.h"
#include "json/writer.h"
#include "support/no_platform.h"

namespace computed::fuzz {

class RuleService final : public testing::NoPlatform {
 public:
  explicit RuleService(std::optional<std::string> rules) : rules_(std::move(rules)) {}

  util::Result<int64_t> Query(const Context& ctx, Text table, Text project, const Payload& query,
                              const Target& result) override {
    if (table != "rule") return NoPlatform::Query(ctx, table, project, query, result);
    auto answer = Answer(query);
    if (auto decoded = result.Decode(answer); !decoded) return decoded.error();
    return 0;
  }

 private:
  std::string Answer(const Payload& query) const {
    if (!rules_) return "[]";
    auto list = json::Parse(*rules_);
    if (!list || !list->is_array()) return *rules_;
    auto encoded = query.Encode();
    auto parsed = encoded ? json::Parse(*encoded) : util::Result<json::Value>(util::Error("no query"));
    const json::Value* type = parsed ? parsed->Find("filter") : nullptr;
    if (type) type = type->Find("type");
    json::Array kept;
    for (const auto& rule : list->as_array()) {
      const json::Value* rule_type = rule.is_object() ? rule.Find("type") : nullptr;
      if (!type || !rule_type || *rule_type == *type) kept.push_back(rule);
    }
    auto text = json::Marshal(json::Value(std::move(kept)));
    return text ? *text : "[]";
  }

  std::optional<std::string> rules_;
};

}  // namespace computed::fuzz
