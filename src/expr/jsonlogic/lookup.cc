#include "expr/jsonlogic/lookup.h"

#include <string_view>

#include "expr/jsonlogic/abort.h"
#include "expr/jsonlogic/convert.h"

namespace computed::expr::jsonlogic {
namespace {

const json::Value* LookupPath(std::string_view path, const json::Value& data, const json::Value* fallback) {
  const json::Value* current = &data;
  const json::Value* found = nullptr;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (part.empty()) continue;

    const json::Value* element = nullptr;
    double number = ParseDecimal(part);
    if (number > 0) {
      const auto* list = current->get_if<json::Array>();
      if (list == nullptr) Fail("a numeric path part needs a list");
      long long index = IntegerPart(number);
      if (index >= static_cast<long long>(list->size())) Fail("a list index is out of range");
      element = &(*list)[static_cast<size_t>(index)];
    } else {
      if (!current->is_object()) Fail("a path part needs an object");
      element = current->Find(part);
    }
    if (element == nullptr || element->is_null()) return fallback;
    found = element;
    if (element->is_array() || element->is_object()) current = element;
  }
  return found != nullptr ? found : fallback;
}

}  // namespace

const json::Value* Lookup(const json::Value& name, const json::Value& data) {
  if (name.is_null()) return &data;
  if (name.is_number()) {
    std::string text;
    AppendNumberText(text, name.as_double());
    return data.is_null() ? nullptr : LookupPath(text, data, nullptr);
  }
  const json::Value* path = &name;
  const json::Value* fallback = nullptr;
  if (const auto* list = name.get_if<json::Array>()) {
    if (list->empty()) return &data;
    if (list->size() == 2) fallback = &(*list)[1];
    path = &(*list)[0];
    if (!path->is_string()) Fail("a variable name must be text");
  } else if (name.is_string() && name.as_string().empty()) {
    return &data;
  }
  if (data.is_null()) return fallback;
  if (!path->is_string()) Fail("a variable name must be text");
  return LookupPath(path->as_string(), data, fallback);
}

}  // namespace computed::expr::jsonlogic
