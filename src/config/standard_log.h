#pragma once

#include <string_view>

namespace computed::config {

// Writes "2006/01/02 15:04:05 <message>" (local time) and a line break, if
// the message has none, to standard error: the process's standard logger,
// used while the service's own logging is not configured yet.
void StandardLog(std::string_view message);

}  // namespace computed::config
