#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "expr/script/host/host_pool.h"
#include "json/value.h"
#include "util/result.h"

namespace computed::expr::script::host {

// Where the service's scripts run: in this process (the default), or in the
// script hosts once UseHosts has started them.

// The host program the service starts: computed-script-host beside the
// running program.
std::string HostProgramBesideThisOne();

// Starts the hosts; from then on every script call runs in one of them.
util::Status UseHosts(HostPool::Options options);

// Runs `script` in `project`'s interpreter, in a host or in this process.
util::Result<json::Value> RunInProject(std::string_view project, std::string_view script,
                                       const std::vector<json::Value>& args);

// Ends the calls running and waiting, in the hosts and in this process, and
// refuses new ones: the service is stopping.
void StopScripts();

}  // namespace computed::expr::script::host
