/*
 * Turns dynamic JSON values into text and works with the placeholders of formulas and templates.
 * The scalar conversion serves both the list conversion and the template filling, so a value reads
 * the same in either. Placeholders are found and reduced to keys by shared helpers; the functions
 * here choose among those keys or replace the matches.
 */
#include "convert/formatx.h"

#include <charconv>
#include <cmath>
#include <type_traits>
#include <variant>

#include "convert/references.h"

namespace computed::convert {

namespace {

// Plain positional notation, shortest digits that read back: the longest
// such text (5e-324) has 326 characters.
std::string PlainFloat(double value) {
  // std::to_chars would spell these in its own way, such as "inf" without a sign, so they are
  // handled first.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[400];
  // Fixed notation avoids an exponent: 1e21 becomes "1000000000000000000000", and 2.0 becomes "2".
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string InterfaceTypeToString(const json::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          // A float is widened before formatting, so 0.1f gives "0.10000000149011612" and not
          // "0.1".
          return PlainFloat(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          return {};  // null, lists and maps
        }
      },
      value.data());
}

std::optional<std::vector<std::string>> InterfaceListToStringList(const json::Array& values) {
  std::vector<std::string> texts;
  for (const json::Value& element : values) {
    // An empty text is kept, while null, lists and maps, which also convert to an empty text, are
    // dropped: ["a", "", null] gives ["a", ""].
    if (const auto* text = element.get_if<std::string>(); text != nullptr && text->empty()) {
      texts.emplace_back();
      continue;
    }
    std::string text = InterfaceTypeToString(element);
    if (!text.empty()) texts.push_back(std::move(text));
  }
  // Nothing left to return, as for [] or [null], is reported as no list and not as an empty one.
  if (texts.empty()) return std::nullopt;
  return texts;
}

json::Value DeepCopy(const json::Value& value) {
  // Value owns its members: a map or list is copied member by member.
  return value;
}

std::vector<std::string> FormulaLogicMappingTagID(std::string_view formula) {
  std::vector<std::string> tag_ids;
  ForEachPlaceholder(formula, [&](std::string_view match) {
    const std::string key = PlaceholderKey(match);
    // Both prefixes include the dot, so a key such as "tableDataX" still counts as a tag.
    if (key.starts_with("systemVar.") || key.starts_with("tableData.")) return;
    AppendOnce(tag_ids, key);
  });
  return tag_ids;
}

std::vector<std::string> FormulaLogicMappingNodeProp(std::string_view formula) {
  std::vector<std::string> fields;
  ForEachPlaceholder(formula, [&](std::string_view match) {
    const std::string key = PlaceholderKey(match);
    if (!key.starts_with("tableData.")) return;
    AppendOnce(fields, SecondDottedPiece(key));
  });
  return fields;
}

std::string TemplateVariableMapping(std::string_view tmpl, const json::Object& mapping) {
  // The views point into tmpl, not into result, so they stay valid while result is rebuilt below.
  std::vector<std::string_view> matches;
  ForEachPlaceholder(tmpl, [&](std::string_view match) { matches.push_back(match); });

  std::string result(tmpl);
  for (std::string_view match : matches) {
    const auto found = mapping.find(PlaceholderKey(match));
    // A key missing from the mapping empties its placeholder, as does one mapped to null, a list
    // or a map.
    const std::string replacement = found == mapping.end() ? std::string() : InterfaceTypeToString(found->second);
    std::string replaced;
    size_t start = 0;
    // Replaces all occurrences of this match in one pass, resuming after each one in the old text,
    // so a replacement is not searched again within the pass. When a placeholder occurs twice, the
    // first pass handles both.
    for (size_t at = result.find(match); at != std::string::npos; at = result.find(match, start)) {
      replaced.append(result, start, at - start);
      replaced += replacement;
      start = at + match.size();
    }
    replaced.append(result, start);
    result = std::move(replaced);
  }
  return result;
}

}  // namespace computed::convert
