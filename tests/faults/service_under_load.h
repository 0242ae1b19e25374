#pragma once

// The whole service under a steady load, for the fault suite: real etcd,
// redis-server and mosquitto on loopback ports, platform-sim over the
// fixtures of tests/fixtures/faults (project "demo": a pump model with two
// device tags and five computed tags, formulas and JSON-logic rules; a
// no-data rule of two seconds on "temperature"), and the real `computed`
// binary reaching them, with its metrics endpoint on a free port.
//
// A case stops and starts a server through its object, drives the load
// (see DataLoad) and asks how long the outputs took to come back:
//
//   ServiceUnderLoad world;
//   world.load().Start({.rate = 300});
//   world.broker().Stop();  ...  world.broker().Start();
//   auto back = Clock::now();
//   auto took = world.load().WaitForRecovery(back, 30s);
//
// Everything is stopped on destruction, whatever the outcome.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "faults/data_load.h"
#include "support/platform_sim.h"
#include "support/process.h"
#include "support/servers.h"

namespace computed::faults {

struct ServiceOptions {
  int goroutine_count = 16;
  std::string extra_config;  // YAML lines added to the App section, each indented by two spaces
};

class ServiceUnderLoad {
 public:
  // Starts the servers and the service, waits until the service is healthy
  // (subscribed), and connects the load's client (not its sender). A
  // failure fails the current test; check ok().
  explicit ServiceUnderLoad(ServiceOptions options = {});
  ~ServiceUnderLoad();
  ServiceUnderLoad(const ServiceUnderLoad&) = delete;
  ServiceUnderLoad& operator=(const ServiceUnderLoad&) = delete;

  // False when start-up failed (the reason went to the test's failures).
  bool ok() const { return load_ != nullptr; }

  testing::EtcdServer& etcd() { return etcd_; }
  testing::RedisServer& redis() { return redis_; }
  testing::MosquittoServer& broker() { return broker_; }
  testing::PlatformSim& platform() { return *platform_; }
  testing::Process& service() { return *service_; }
  DataLoad& load() { return *load_; }

  // The service's log (its standard error) so far.
  std::string Log() const { return service_->Stderr(); }
  // Waits until `text` appears in the log after its first `offset` bytes
  // (Log().size() before the event); true when it did within `timeout`.
  bool WaitForLog(const std::string& text, size_t offset, std::chrono::milliseconds timeout) const;

  // The value of one sample of the metrics endpoint, by its whole name and
  // labels as written (`computed_outputs_failed_total`,
  // `computed_data_dropped_total{reason="decode"}`); nothing when the
  // endpoint does not answer or lacks it.
  std::optional<double> Metric(const std::string& sample) const;

  // Waits until that sample is at least `at_least`; false on time-out.
  bool WaitForMetric(const std::string& sample, double at_least, std::chrono::milliseconds timeout) const;

  // Sends SIGTERM and waits for the end; the exit status, or nothing.
  std::optional<int> Terminate(std::chrono::milliseconds timeout);

 private:
  std::string Config() const;

  ServiceOptions options_;
  testing::TempDir dir_;
  testing::EtcdServer etcd_;
  testing::RedisServer redis_;
  testing::MosquittoServer broker_;
  std::unique_ptr<testing::PlatformSim> platform_;
  int metrics_port_ = 0;
  std::unique_ptr<testing::Process> service_;
  std::unique_ptr<DataLoad> load_;
};

// "1.8 s", for the lines the cases print.
std::string Seconds(Clock::duration d);

}  // namespace computed::faults
