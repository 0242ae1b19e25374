#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace computed::store {

// The column names that field tags declare, in field order. A tag is a list
// of entries separated by ";"; its first entry that begins with "column:"
// declares the field's column, as "column:<name>". A field without such an
// entry, or whose entry does not split at ":" into exactly two parts with a
// non-empty name, has no column.
std::vector<std::string> GetColumns(std::span<const std::string_view> field_tags);

// The columns of record type R, which declares its fields' tags with an
// overload `std::span<const std::string_view> ColumnTags(const R*)`.
template <class R>
std::vector<std::string> GetColumns() {
  return GetColumns(ColumnTags(static_cast<const R*>(nullptr)));
}

}  // namespace computed::store
