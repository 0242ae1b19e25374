/*
 * Answers letter queries by binary search over a table of inclusive code point ranges, deciding
 * ASCII by arithmetic before the table is touched.
 */
#include "expr/formula/unicode_letters.h"

#include <algorithm>
#include <iterator>

namespace computed::expr::formula {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// The search needs these ranges sorted by first and not overlapping.
constexpr Range kLetters[] = {
#include "expr/formula/unicode_letters_table.inc"
};

}  // namespace

bool IsLetter(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  auto it = std::upper_bound(std::begin(kLetters), std::end(kLetters), c,
                             [](char32_t value, const Range& range) { return value < range.first; });
  return it != std::begin(kLetters) && c <= std::prev(it)->last;
}

}  // namespace computed::expr::formula
