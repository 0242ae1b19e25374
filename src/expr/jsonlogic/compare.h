#pragma once

#include "json/value.h"

namespace computed::expr::jsonlogic {

// Comparison and equality as rules see them. None of them is symmetric in
// general: the left operand's kind decides how both are read.

// When `a` is a number, toNumber(a) < toNumber(b); otherwise toString(a) <
// toString(b), byte by byte.
bool Less(const json::Value& a, const json::Value& b);

// Loose equality: when `a` is a number, the numbers are equal; when `a` is a
// boolean, the truthiness is equal; otherwise the texts are equal.
bool Equals(const json::Value& a, const json::Value& b);

// Strict equality: both of the same kind (null included) and loosely equal.
bool HardEquals(const json::Value& a, const json::Value& b);

// Whether two values are of the same kind, numbers of any width being one.
bool SameKind(const json::Value& a, const json::Value& b);

}  // namespace computed::expr::jsonlogic
