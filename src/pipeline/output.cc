/*
 * Puts a call's results into one fresh message, moving the fields in instead of copying them.
 */
#include "pipeline/output.h"

namespace computed::pipeline {

entity::DataMessage BuildOutput(const std::string& model_id, const std::string& device_id, json::Object fields,
                                int64_t received_time, int64_t now_ms) {
  entity::DataMessage output;
  output.TableID = model_id;
  output.DataID = json::Value(device_id);
  output.Fields = std::move(fields);
  // A received time of 0 or -5 counts as absent.
  output.Time = received_time >= 1 ? received_time : now_ms;
  return output;
}

}  // namespace computed::pipeline
