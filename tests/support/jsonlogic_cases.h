#pragma once

// Shared by the evaluator's tests: cases are written as JSON texts, the way
// users write rules.

#include <gtest/gtest.h>

#include <string>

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

inline util::Result<json::Value> EvaluateText(const char* rule, const char* data, const Limits& limits = {}) {
  return Evaluate(ParseOrDie(rule), ParseOrDie(data), limits);
}

inline std::string Show(const json::Value& value) {
  std::string text;
  if (!json::AppendValue(text, value)) text = util::Format("%v", value);
  return text;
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
