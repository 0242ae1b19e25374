#pragma once

// A driver and a watcher of the fault suite's pump model, in one object: a
// sender thread publishes data messages for a few pumps over MQTT, and a
// subscription on the same topics tells, for every input, whether and when
// its outputs came back and whether their values are right.
//
// Each input carries "time" = kFirstTime + its sequence number, which the
// service copies into its outputs; so every output names its input. One
// input yields two outputs: the first pass ("load", "temperature_f",
// "overheated", "pressure_margin") and, when the service receives that
// output again, the second pass ("load_share", computed from "load").

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "mq/mq.h"

namespace computed::faults {

using Clock = std::chrono::steady_clock;

struct LoadOptions {
  double rate = 300;     // inputs per second; 0: as fast as the window allows
  int64_t window = 0;    // inputs of the whole run without their first output, at most; 0: no bound
                         // (an input lost for good holds the window: for runs without faults)
  int64_t count = 0;     // inputs to send; 0: until Stop
};

// What the load has seen so far.
struct LoadStats {
  int64_t sent = 0;      // inputs the broker client took
  int64_t refused = 0;   // publications that failed (no broker connection)
  int64_t answered = 0;  // inputs whose first-pass output came back
  int64_t second = 0;    // inputs whose second-pass output came back
  int64_t wrong = 0;     // outputs whose values do not match their input
  int64_t unknown = 0;   // outputs that name no input of this load, or come twice
  std::vector<std::string> mistakes;  // the first few wrong or unknown outputs
};

class DataLoad {
 public:
  static constexpr int64_t kFirstTime = 1'700'000'000'000;  // "time" of input 0, in ms
  static constexpr const char* kProject = "demo";
  static constexpr const char* kModel = "pump";
  static const std::vector<std::string>& Devices();  // the pumps that get inputs

  // Connects to the broker on 127.0.0.1:`broker_port` (reconnecting by
  // itself after a loss) and subscribes to the pumps' topics; nothing on
  // failure, with the reason in `error`.
  static std::unique_ptr<DataLoad> Connect(int broker_port, std::string* error);
  ~DataLoad();
  DataLoad(const DataLoad&) = delete;
  DataLoad& operator=(const DataLoad&) = delete;

  // Starts the sender thread (one at a time); Stop ends it.
  void Start(LoadOptions options);
  void Stop();
  // Waits until the sender has finished its count.
  bool WaitUntilSent(std::chrono::milliseconds timeout);

  // Publishes one message of a case's own on data/<project>/<model>/`device`,
  // outside the load's bookkeeping.
  util::Status Publish(const std::string& device, const std::string& payload);

  LoadStats Stats() const;
  // The same, counting only inputs sent at or after `since`.
  LoadStats StatsSince(Clock::time_point since) const;

  // How the outputs came back after a point in time.
  struct Recovery {
    Clock::duration took;        // from that point to the first output of an input sent after it
    Clock::time_point resumed;   // when that input was sent: every later input must be answered
  };
  // Waits until an input sent at or after `since` has its first output
  // back; nothing on time-out.
  std::optional<Recovery> WaitForRecovery(Clock::time_point since, std::chrono::milliseconds timeout) const;
  // Waits until every input sent at or after `since` has both outputs
  // (true), or until no output arrived for `quiet` (false: some never came).
  bool WaitForOutputs(Clock::time_point since, std::chrono::milliseconds quiet) const;
  bool WaitForAllOutputs(std::chrono::milliseconds quiet) const {
    return WaitForOutputs(Clock::time_point::min(), quiet);
  }

 private:
  struct Input {
    Clock::time_point sent_at;
    std::optional<Clock::time_point> first_at, second_at;
    double load = 0;  // the first output's "load", which the second pass divides
  };
  DataLoad() = default;
  void Send(LoadOptions options);
  void Receive(const std::string& payload);
  // Checks one output against its input; "" when right, else why not.
  static std::string CheckOutput(int64_t seq, const json::Value& output, bool* second_pass);
  LoadStats Count(Clock::time_point since) const;

  std::shared_ptr<mq::MQ> mq_;
  std::function<void()> close_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Input> inputs_;  // by sequence number
  int64_t refused_ = 0, wrong_ = 0, unknown_ = 0;
  int64_t answered_ = 0;  // inputs with their first output, for the window
  std::vector<std::string> mistakes_;
  Clock::time_point last_output_at_;
  bool stopping_ = false, sending_ = false;
  std::thread sender_;
};

// The values of input `seq`, and what its outputs must hold.
struct PumpInput {
  double temperature, pressure;
  static PumpInput For(int64_t seq);
};

}  // namespace computed::faults
