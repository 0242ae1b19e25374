#pragma once

// Debug lines that are values joined by spaces, built only when debug is on.

#include <string_view>

#include "convert/formatx.h"
#include "log/logger.h"
#include "supervise/supervisor.h"

namespace computed::supervise {

template <class... Args>
void DebugJoined(const Args&... args) {
  if (!log::Default().Enabled(log::Level::kDebug)) return;
  log::Default().Logf(log::Level::kDebug, "%s", log::entry_detail::Join(true, args...));
}

// The line of a supervision's start: `head`, the tag's own no-data period
// and the labelled ids.
inline void DebugStart(std::string_view head, const SupervisionInput& input) {
  if (!log::Default().Enabled(log::Level::kDebug)) return;
  DebugJoined(head, input.tag->TimeoutWarn.WarnInterval, "modelEle:", input.model->ID,
              "nodeid:", convert::InterfaceTypeToString(input.device->ID), "node:", input.device->Name,
              "tag:", input.tag->ID);
}

}  // namespace computed::supervise
