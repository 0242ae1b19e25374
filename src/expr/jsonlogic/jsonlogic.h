#pragma once

#include <string>
#include <string_view>

#include "expr/jsonlogic/limits.h"
#include "json/value.h"
#include "util/error.h"
#include "util/result.h"

namespace computed::expr::jsonlogic {

// Evaluates JSON-logic rules, the logic of computed tags of type "jsonlogic",
// with the platform's own rules of evaluation (truthiness, conversions,
// operators and their deviations from the published vocabulary).
//
// A rule that cannot be evaluated (a value of the wrong kind, a missing
// operand, a limit crossed) aborts the whole evaluation: the call returns an
// error for which IsAborted() holds, and nothing of the evaluation remains.
// No evaluation state is shared between calls; any number may run at once.
// A rule evaluated many times may be compiled once (compiled_rule.h).

// The detail that marks an error as an aborted evaluation.
struct Aborted {
  std::string reason;
};

// Whether `error` reports an aborted evaluation (rather than unreadable
// input).
bool IsAborted(const util::Error& error);

// Evaluates `rule` against `data`. A rule that is not an object is the
// result itself; an empty object gives false.
util::Result<json::Value> Evaluate(const json::Value& rule, const json::Value& data, const Limits& limits = {});
// The same for a rule that is an object, evaluated where it lies (a shared
// record's rule is not copied).
util::Result<json::Value> Evaluate(const json::Object& rule, const json::Value& data, const Limits& limits = {});

// Reads one JSON value from each text (whatever follows it is not read),
// evaluates, and appends the result to `sink` as compact JSON followed by a
// line break. Rule texts are kept compiled by text (rule_memo.h), so a text
// seen again is not read again; the answers are those of reading it. A result that JSON cannot hold (a NaN or an infinity) appends
// nothing and still succeeds. Returns the reader's error for unreadable
// input, or an aborted error.
util::Status Apply(std::string_view rule, std::string_view data, std::string& sink, const Limits& limits = {});

}  // namespace computed::expr::jsonlogic
