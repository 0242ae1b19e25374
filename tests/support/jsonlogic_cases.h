#pragma once

// Shared by the evaluator's tests: cases are written as JSON texts, the way
// users write rules.

#include <gtest/gtest.h>

#include <string>

#include "expr/jsonlogic/compiled_rule.h"
#include "expr/jsonlogic/jsonlogic.h"
#include "json/reader.h"
#include "json/writer.h"

namespace computed::expr::jsonlogic::check {

// A rule, the data it runs on, and the expected result as JSON text.
struct Case {
  const char* rule;
  const char* data;
  const char* expected;
};

// A rule and data that must abort, and the reason the evaluator gives.
struct AbortCase {
  const char* rule;
  const char* data;
  const char* reason;
};

inline json::Value ParseOrDie(const char* text) {
  auto value = json::Parse(text);
  EXPECT_TRUE(value.ok()) << text << ": " << value.error().Text();
  return value.ok() ? *value : json::Value();
}

inline std::string Show(const json::Value& value) {
  std::string text;
  if (!json::AppendValue(text, value)) text = util::Format("%v", value);
  return text;
}

// At most the first 200 bytes of a value's text, for messages.
inline std::string Brief(const json::Value& value) {
  std::string text = Show(value);
  return text.size() <= 200 ? text : text.substr(0, 200) + "...";
}

// A result as text, errors with their text and whether they are aborts; NaN
// and the infinities shown, so that equal outcomes compare equal.
inline std::string ShowOutcome(const util::Result<json::Value>& result) {
  if (result.ok()) return "value " + Show(*result);
  return std::string(IsAborted(result.error()) ? "aborted: " : "error: ") + result.error().Text();
}

// Evaluates the rule compiled as well, and fails the test when the compiled
// form gives another outcome: every table of rules checks both.
inline util::Result<json::Value> EvaluateBoth(const json::Value& rule, const json::Value& data,
                                              const Limits& limits = {}) {
  auto interpreted = Evaluate(rule, data, limits);
  auto compiled = CompiledRule::Compile(rule).Evaluate(data, limits);
  EXPECT_EQ(ShowOutcome(compiled), ShowOutcome(interpreted)) << "compiled and interpreted differ for " << Brief(rule)
                                                             << " on " << Brief(data);
  return interpreted;
}

inline util::Result<json::Value> EvaluateText(const char* rule, const char* data, const Limits& limits = {}) {
  return EvaluateBoth(ParseOrDie(rule), ParseOrDie(data), limits);
}

inline void ExpectCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    auto result = EvaluateText(c->rule, c->data);
    if (!result.ok()) {
      ADD_FAILURE() << c->rule << " on " << c->data << ": " << result.error().Text();
      continue;
    }
    EXPECT_EQ(*result, ParseOrDie(c->expected))
        << c->rule << " on " << c->data << " gave " << Show(*result) << ", expected " << c->expected;
  }
}

template <size_t N>
void ExpectCases(const Case (&cases)[N]) {
  ExpectCases(cases, cases + N);
}

// The reason of an aborted evaluation; "not aborted" for any other error.
inline std::string AbortReason(const util::Error& error) {
  const Aborted* aborted = error.As<Aborted>();
  return aborted != nullptr ? aborted->reason : "not aborted: " + error.Text();
}

template <size_t N>
void ExpectAborts(const AbortCase (&cases)[N]) {
  for (const AbortCase& c : cases) {
    auto result = EvaluateText(c.rule, c.data);
    if (result.ok()) {
      ADD_FAILURE() << c.rule << " on " << c.data << " gave " << Show(*result) << ", expected an abort";
    } else {
      EXPECT_EQ(AbortReason(result.error()), c.reason) << c.rule << " on " << c.data;
    }
  }
}

}  // namespace computed::expr::jsonlogic::check
