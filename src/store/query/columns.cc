#include "store/query/columns.h"

namespace computed::store {
namespace {

constexpr std::string_view kColumn = "column:";

// The column of one field's tag, or "" when it declares none.
std::string_view ColumnOf(std::string_view tag) {
  while (true) {
    size_t end = tag.find(';');
    std::string_view entry = tag.substr(0, end);
    if (entry.starts_with(kColumn)) {
      std::string_view name = entry.substr(kColumn.size());
      // "column:a:b" does not split into two parts.
      return name.find(':') == std::string_view::npos ? name : std::string_view();
    }
    if (end == std::string_view::npos) return {};
    tag.remove_prefix(end + 1);
  }
}

}  // namespace

std::vector<std::string> GetColumns(std::span<const std::string_view> field_tags) {
  std::vector<std::string> columns;
  for (std::string_view tag : field_tags) {
    std::string_view column = ColumnOf(tag);
    if (!column.empty()) columns.emplace_back(column);
  }
  return columns;
}

}  // namespace computed::store
