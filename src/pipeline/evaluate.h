#pragma once

// Evaluation of one computed tag's logic in its language, and rounding of
// its result.

#include <optional>
#include <string>

#include "expr/template/record_source.h"
#include "json/value.h"
#include "pipeline/call_state.h"
#include "pipeline/compiled_tags.h"

namespace computed::pipeline {

// What one evaluation reads beside the logic.
struct Evaluation {
  const CallState& call;
  const std::string& model_id;        // the model record's ID
  const std::string& tag_id;          // the computed tag's ID
  const CompiledTag& compiled;        // its logic and names
  json::Object& logic_map;            // tag variables; taken by the evaluation
  json::Object& node_props;           // node property name -> value; taken by the evaluation
  const json::Object& node_record;    // the device record as an object
  expr::tmpl::RecordSource* records;  // for scripts' indirect references
};

// The result of the logic, or none when it failed (logged). A number is not
// yet rounded.
std::optional<json::Value> EvaluateLogic(const Evaluation& evaluation);

// A number rounded to `digits` decimal places (0 means three), other values
// unchanged; a number that cannot be rounded, or that is not finite, is
// logged and gives none.
std::optional<json::Value> RoundResult(const Evaluation& evaluation, json::Value result, int digits);

}  // namespace computed::pipeline
