#pragma once

// The platform's services for a test: a platform-sim process over a fixtures
// folder, optionally registered in etcd, with its control methods.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "support/process.h"

namespace grpc {
class Channel;
}

namespace computed::testing {

struct PlatformSimOptions {
  std::string fixtures;       // folder of fixture files
  std::string etcd_endpoint;  // "127.0.0.1:port"; empty: no registration
  std::vector<std::string> register_names;  // empty: the simulator's default (all nine)
  std::string instance_id;
  std::map<std::string, std::string> metadata;
  std::string ak = "test-ak";  // empty: no key pair, no tokens
  std::string sk = "test-sk";
  int token_ttl = 3600;
  int lease_ttl = 0;  // seconds; 0: the simulator's default
};

class PlatformSim {
 public:
  // Starts the simulator and waits for its ready line (the test fails when
  // it does not come).
  explicit PlatformSim(PlatformSimOptions options);
  // SIGTERM, then waits for the end.
  ~PlatformSim();
  PlatformSim(const PlatformSim&) = delete;
  PlatformSim& operator=(const PlatformSim&) = delete;

  std::string GrpcAddress() const { return grpc_address_; }  // "127.0.0.1:port"
  std::string HttpAddress() const { return http_address_; }

  // Stops the process (SIGTERM; the test fails unless it exits 0 in time);
  // Start brings it back on the same ports.
  void Stop();
  void Start();
  // Starts a stopped simulator on new ports of its own choosing, as a
  // platform service that comes back elsewhere: it registers the new
  // addresses (under the same keys when it has an instance id).
  void StartOnNewPorts();
  // Kills the process (SIGKILL): it ends without cleaning up.
  void Kill();
  bool Running() const { return process_ != nullptr; }
  // The exit status of the last Stop (none before one).
  std::optional<int> ExitStatus() const { return exit_status_; }
  // Standard output and error of the running (or last) process.
  std::string Output() const;

  // Control calls (no token needed); a failed one fails the test.
  void SetFault(const std::string& json);
  void ClearFaults();
  json::Value Calls();
  void ResetCalls();
  void Configure(const std::string& json);

 private:
  // Calls "/sim.ControlService/<method>" with `data` (an EmptyRequest when
  // absent); the result JSON of the answer, none on failure.
  std::optional<std::string> Control(const std::string& method, const std::optional<std::string>& data);

  PlatformSimOptions options_;
  std::unique_ptr<Process> process_;
  std::string last_output_;
  std::optional<int> exit_status_;
  std::string grpc_address_;
  std::string http_address_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace computed::testing
