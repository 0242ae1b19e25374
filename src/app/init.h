#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/injector.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::app {

// Start options, filled by option setters in order.
struct Options {
  std::string ConfigFile;
  std::string Version;
};
using Option = std::function<void(Options&)>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Start-up: loads the configuration (ending the process on failure), prints
// it when asked, writes the start line, configures logging, warns of unknown
// configuration keys, starts the metrics server when asked, builds the
// object graph and sets up the application frame. Returns the clean-up of
// everything it built. `ctx` ends when a stop signal arrives meanwhile.
util::Result<Cleanup> Init(const util::Context& ctx, const std::vector<Option>& options);

}  // namespace computed::app
