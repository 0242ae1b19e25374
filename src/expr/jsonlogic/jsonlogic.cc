/*
 * Ties the reading, evaluating and writing of rules together, and defines how an aborted
 * evaluation looks as an error. Parsed rules run through EvaluateGuarded on a fresh Evaluation.
 * Rule texts take another path: the shared memo gives the compiled rule, which runs on the first
 * value of the data text, and the result is appended to the sink.
 */
#include "expr/jsonlogic/jsonlogic.h"

#include "expr/jsonlogic/apply_and_write.h"
#include "expr/jsonlogic/evaluation.h"
#include "expr/jsonlogic/first_value.h"
#include "expr/jsonlogic/guarded.h"
#include "expr/jsonlogic/rule_memo.h"
#include "json/writer.h"

namespace computed::expr::jsonlogic {

util::Error AbortedError(const char* reason) {
  // Aborted keeps its own copy of the reason, since the pointer may belong to an exception that
  // ends with its catch block.
  return util::Error(std::string("jsonlogic: evaluation aborted: ") + reason).WithDetail(Aborted{reason});
}

bool IsAborted(const util::Error& error) { return error.As<Aborted>() != nullptr; }

util::Result<json::Value> Evaluate(const json::Value& rule, const json::Value& data, const Limits& limits) {
  const auto* object = rule.get_if<json::Object>();
  if (object == nullptr) return rule;
  return Evaluate(*object, data, limits);
}

util::Result<json::Value> Evaluate(const json::Object& rule, const json::Value& data, const Limits& limits) {
  return EvaluateGuarded(limits, [&](Evaluation& evaluation) { return evaluation.ApplyRule(rule, data); });
}

util::Result<json::Value> ApplyAndWrite(std::string_view rule_text, std::string_view data_text, std::string& sink,
                                        const Limits& limits) {
  // The rule is read before the data, so when both texts are unreadable the rule's error is
  // returned.
  auto rule = SharedRuleMemo().Get(rule_text);
  if (!rule) return rule.error();
  auto data = ReadFirstValue(data_text);
  if (!data) return data.error();
  auto result = rule->Evaluate(*data, limits);
  if (!result) return result.error();
  size_t start = sink.size();
  if (json::AppendValue(sink, *result)) {
    sink += '\n';
  } else {
    sink.resize(start);  // a NaN or an infinity: nothing is written
  }
  return result;
}

util::Status Apply(std::string_view rule, std::string_view data, std::string& sink, const Limits& limits) {
  auto result = ApplyAndWrite(rule, data, sink, limits);
  if (!result) return result.error();
  return util::Ok();
}

}  // namespace computed::expr::jsonlogic
