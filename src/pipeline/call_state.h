#pragma once

// The working state of one handler call, shared by its stages and owned by
// the call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/not_found.h"
#include "cache/project_stores.h"
#include "entity/data_message.h"
#include "entity/device.h"
#include "entity/model.h"
#include "entity/tag.h"
#include "json/value.h"
#include "log/log_throttle.h"
#include "log/logger.h"
#include "util/context.h"

namespace computed::pipeline {

struct CallState {
  const std::string& project_id;
  const std::string& device_id;
  const entity::DataMessage& message;  // its model ID is the topic's
  const json::Object& fields;          // the message's fields
  util::Context ctx;                   // the call's deadline
  log::LogThrottle* repeats = nullptr;  // the handler's repeated lines; null: all written
  int64_t now_unix = 0;                // whole seconds, taken once before tag resolution
  int64_t now_monotonic = 0;           // the same moment on the monotonic clock: reuse lifetimes

  std::shared_ptr<const entity::TableFunctionDataSchemaStruct> device;
  std::shared_ptr<const entity::TableFunctionSchemaStruct> model;
  std::optional<cache::TagValCache::Project> latest_values;  // the project's, held for the call
  std::unordered_map<std::string, int> tag_fix;                              // tag ID -> decimal places
  std::unordered_map<std::string, std::shared_ptr<const entity::Tag>> tags;  // tag ID -> resolved definition
  // Fields whose tag is defined but whose decimal places are no number: not
  // in `tags`, yet their values are kept as latest values.
  std::vector<std::string_view> defined_without_places;
  // Lines of not-found lookups written per key and period; null: every one.
  log::LogThrottle* not_found_logged = nullptr;

  log::Entry Log() const { return log::WithContext(ctx); }
  // For the lines that may come with every field or tag of every message:
  // one per format and project a period, with the count held back.
  log::RepeatedLog Repeated() const { return log::RepeatedLog(repeats, ctx, project_id); }
  // The entry to log the lookup failure `error` with. A not-found answer is
  // written once a period per `key` (field "suppressed": the lines held
  // back since the last); none while it is held back. Other failures,
  // which may be an outage, are written every time.
  std::optional<log::Entry> LogFailure(const util::Error& error, std::string_view key) const {
    if (not_found_logged == nullptr || !cache::IsNotFound(error)) return Log();
    auto held = not_found_logged->Admit(key);
    if (!held) return std::nullopt;
    if (*held == 0) return Log();
    return Log().WithField("suppressed", std::to_string(*held));
  }
};

// Whether debug lines are written: they carry whole rules and data objects,
// which are not formatted for nothing.
inline bool DebugEnabled() { return log::Default().Enabled(log::Level::kDebug); }

}  // namespace computed::pipeline
