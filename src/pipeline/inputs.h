#pragma once

// The inputs of one computed tag: received values, input constants and the
// device's latest values from Redis, read in one batch.

#include <string>
#include <unordered_map>
#include <vector>

#include "json/value.h"
#include "pipeline/call_state.h"
#include "pipeline/selection.h"
#include "store/redis/client.h"

namespace computed::pipeline {

struct InputSources {
  const CallState& call;
  const std::string& model_id;                             // the model record's ID
  const std::unordered_map<std::string, double>& constants;  // of the "input" tags
  int64_t offline_timeout = 0;                             // seconds, for online variables
};

// Fills `logic_map` with the values of `names` for a logic of `kind`. False
// when the computed tag is to be passed over; the reason is logged.
bool GatherInputs(store::redis::Client& redis, const InputSources& sources, LogicKind kind,
                  const std::vector<std::string>& names, json::Object& logic_map);

}  // namespace computed::pipeline
