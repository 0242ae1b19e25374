#pragma once

#include <JavaScriptCore/JavaScript.h>

#include "json/value.h"
#include "util/result.h"

namespace computed::expr::script {

// The script counterpart of `value`: maps become plain objects, lists arrays,
// texts strings, numbers numbers, booleans and null themselves.
JSValueRef ToJs(JSContextRef context, const json::Value& value);

// The dynamic value of a script value: texts, booleans, arrays (element by
// element), objects (their enumerable properties, as maps), null and undefined
// (as null), and numbers: an integral number that is not -0 and lies within
// ±2^53 becomes a 64-bit integer, every other number a double. Functions and
// symbols become null. Fails for structures nested deeper than 1000 levels
// (such as cycles).
util::Result<json::Value> FromJs(JSContextRef context, JSValueRef value);

}  // namespace computed::expr::script
