#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/value.h"
#include "util/result.h"

namespace computed::expr::script::host {

// The exit status of a host that went past its memory bound.
inline constexpr int kExitOutOfMemory = 86;

// Script hosts: processes that run the scripts, so that what one script
// takes (memory above all) is bounded by the kernel and the host's own
// watch, and a host that goes past its bound or dies takes only its own
// calls with it. Each interpreter lives in one host, chosen by its key, so
// its `_state` carries from call to call; a replaced host starts its
// interpreters afresh.
class HostPool {
 public:
  struct Options {
    std::string program;  // the host's executable
    int hosts = 4;
    size_t memory_bytes = 1024u << 20;  // resident bound of one host
    int threads = 100;                  // calls one host runs at once
    std::chrono::milliseconds time_limit{10'000};
    int64_t max_calls_per_script = 0;  // 0: no bound
    size_t console_bytes = 64 * 1024;
    bool libraries_first = false;
    size_t script_threads = 0;            // of each host; 0: the engine's default
    size_t heap_bytes = 0;                // of each script thread; 0: the engine's default
  };

  explicit HostPool(Options options);
  ~HostPool();
  HostPool(const HostPool&) = delete;
  HostPool& operator=(const HostPool&) = delete;

  // Starts every host; the error names the one that could not start.
  util::Status Start();

  // Runs `script` in `project`'s interpreter in its host, as the evaluator
  // would in this process.
  util::Result<json::Value> RunInProject(std::string_view project, std::string_view script,
                                         const std::vector<json::Value>& args);

  // Ends the hosts: calls running in them fail with the stopped error, later
  // ones at once.
  void Stop();

  // The process id of the host that runs `project`'s `script` (0 when none
  // runs), for tests and operators' tools.
  pid_t HostOf(std::string_view project, std::string_view script);

 private:
  struct Waiter;
  struct Connection;
  struct Host {
    std::mutex mu;
    std::shared_ptr<Connection> current;  // null while no process runs
    // After a process that ended before it answered anything, no other
    // starts before this, so that a host that cannot run is not started
    // (and logged) once per call.
    std::chrono::steady_clock::time_point next_start{};
    std::string last_end;  // how that process ended
  };

  Host& HostFor(std::string_view key);
  util::Result<json::Value> Call(Host& host, std::string_view project, std::string_view script,
                                 const std::vector<json::Value>& args);
  // The connection to `host`'s process, started when it has none.
  util::Result<std::shared_ptr<Connection>> Ensure(Host& host);
  util::Result<std::shared_ptr<Connection>> Spawn();
  // Reads the answers of `connection` until its process ends.
  void Read(Host& host, std::shared_ptr<Connection> connection);
  // Ends `connection`'s process and fails its calls with `error`.
  void Fail(Host& host, Connection& connection, const util::Error& error);

  const Options options_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::atomic<uint64_t> next_id_{1};
  std::atomic<bool> stopped_{false};
  // The readers run detached; Stop waits until none runs.
  std::mutex readers_mu_;
  std::condition_variable readers_done_;
  int readers_ = 0;
};

}  // namespace computed::expr::script::host
