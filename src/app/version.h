#pragma once

namespace computed::app {

// The program's version, shown by --version, written into the start line and
// carried by every log record.
inline constexpr const char kVersion[] = "v4.1.2";

}  // namespace computed::app
