/*
 * Walks a JSON-logic rule recursively and picks names out of the texts it finds under the
 * reference keys. Two sets of functions have the same shape, one for tag IDs and one for
 * device-record fields: walkEntry... branches on the kind of a value, the map and list functions
 * call it back for their contents, and testText... decides at a text. The key travels down with
 * the value because a text counts only under certain keys. A change to the walk in one set has to
 * be repeated in the other if both are to reach the same texts.
 */
#include "convert/jsonlogic_vars.h"

#include <string_view>

#include "convert/references.h"

namespace computed::convert {

namespace {

// The key need not agree with the prefix of the text: {"var": "varrate.t1"} and {"varrate":
// "var.t1"} both give t1.
bool IsVarKey(std::string_view key) { return key == "var" || key == "varrate"; }

// ----- tag IDs ----------------------------------------------------------------

void convertJsonLogicMapPointVar(std::vector<std::string>& names, std::string_view key, const json::Object& map);
// Declared ahead because the recursion is mutual: walkEntryPointVar calls the map and list
// functions, and they call it back.
void convertJsonLogicAPointVar(std::vector<std::string>& names, std::string_view key, const json::Array& list);

void testTextPointVar(std::vector<std::string>& names, std::string_view key, std::string_view text) {
  // The prefixes include their dot, so "variable.x" is not taken for a reference.
  if (IsVarKey(key) && (text.starts_with("var.") || text.starts_with("varrate."))) {
    AppendOnce(names, SecondDottedPiece(text));
  }
}

// Null, booleans and numbers match no branch and are skipped, such as the 0 in {"var": ["var.t2",
// 0]}.
void walkEntryPointVar(std::vector<std::string>& names, std::string_view key, const json::Value& value) {
  if (const auto* text = value.get_if<std::string>()) {
    testTextPointVar(names, key, *text);
  } else if (const auto* list = value.get_if<json::Array>()) {
    convertJsonLogicAPointVar(names, key, *list);
  } else if (const auto* map = value.get_if<json::Object>()) {
    convertJsonLogicMapPointVar(names, key, *map);
  }
}

// A nested map is walked with its own keys; `key` is where it was found.
void convertJsonLogicMapPointVar(std::vector<std::string>& names, std::string_view /*key*/, const json::Object& map) {
  for (const auto& [member_key, member] : map) walkEntryPointVar(names, member_key, member);
}

// A list's elements are walked under the key of the entry that holds it.
void convertJsonLogicAPointVar(std::vector<std::string>& names, std::string_view key, const json::Array& list) {
  for (const json::Value& element : list) walkEntryPointVar(names, key, element);
}

// ----- device-record fields -----------------------------------------------------

void convertJsonLogicMapNode(std::vector<std::string>& names, std::string_view key, const json::Object& map);
void convertJsonLogicANode(std::vector<std::string>& names, std::string_view key, const json::Array& list);

void testTextNode(std::vector<std::string>& names, std::string_view key, std::string_view text) {
  constexpr std::string_view kPrefix = "tableData.";
  // Cuts off only the prefix, where the tag collector stops at the next dot, so a field name may
  // itself contain dots. AppendOnce stores a string of its own, so the names do not depend on the
  // rule's lifetime.
  if (IsVarKey(key) && text.starts_with(kPrefix)) AppendOnce(names, text.substr(kPrefix.size()));
}

void walkEntryNode(std::vector<std::string>& names, std::string_view key, const json::Value& value) {
  if (const auto* text = value.get_if<std::string>()) {
    testTextNode(names, key, *text);
  } else if (const auto* list = value.get_if<json::Array>()) {
    convertJsonLogicANode(names, key, *list);
  } else if (const auto* map = value.get_if<json::Object>()) {
    convertJsonLogicMapNode(names, key, *map);
  }
}

void convertJsonLogicMapNode(std::vector<std::string>& names, std::string_view /*key*/, const json::Object& map) {
  for (const auto& [member_key, member] : map) walkEntryNode(names, member_key, member);
}

void convertJsonLogicANode(std::vector<std::string>& names, std::string_view key, const json::Array& list) {
  for (const json::Value& element : list) walkEntryNode(names, key, element);
}

}  // namespace

// `names` is not cleared: entries already in it stay and count as seen.
void GetJsonLogicVarListPointVar(const json::Object& rule, std::vector<std::string>& names) {
  for (const auto& [key, value] : rule) walkEntryPointVar(names, key, value);
}

void GetJsonLogicVarListNode(const json::Object& rule, std::vector<std::string>& names) {
  for (const auto& [key, value] : rule) walkEntryNode(names, key, value);
}

}  // namespace computed::convert
