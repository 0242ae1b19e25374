/*
 * Builds the comparisons on ToNumber and ToString, which abort on values they refuse, so a false
 * result means the operands could be compared.
 */
#include "expr/jsonlogic/compare.h"

#include "expr/jsonlogic/convert.h"

namespace computed::expr::jsonlogic {

bool Less(const json::Value& a, const json::Value& b) {
  if (a.is_number()) return ToNumber(a) < ToNumber(b);
  return ToString(a) < ToString(b);
}

bool Equals(const json::Value& a, const json::Value& b) {
  if (a.is_number()) return ToNumber(a) == ToNumber(b);
  if (a.is_bool()) return IsTrue(a) == IsTrue(b);
  if (a.is_string() && b.is_string()) return a.as_string() == b.as_string();
  return ToString(a) == ToString(b);
}

bool SameKind(const json::Value& a, const json::Value& b) {
  if (a.is_number()) return b.is_number();
  return a.kind() == b.kind();
}

// SameKind must run first: 1 against null gives false here, while Equals alone would abort.
bool HardEquals(const json::Value& a, const json::Value& b) { return SameKind(a, b) && Equals(a, b); }

}  // namespace computed::expr::jsonlogic
