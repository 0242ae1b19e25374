/*
 * Runs the service as a child process against a simulated platform and test servers, with the MQTT
 * load connected to the same broker. The constructor works in order of need: platform and metrics
 * port, the config file that names the endpoints, the process, a wait for its health, and last the
 * load. A failure on the way is reported through gtest and leaves load_ null, so tests check ok()
 * first. The waits on log and metrics poll every 50 ms until a deadline.
 */
#include "faults/service_under_load.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

namespace computed::faults {

using namespace std::chrono_literals;

std::string Seconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

ServiceUnderLoad::ServiceUnderLoad(ServiceOptions options) : options_(std::move(options)) {
  platform_ = std::make_unique<testing::PlatformSim>(
      testing::PlatformSimOptions{.fixtures = FAULTS_FIXTURES, .etcd_endpoint = etcd_.endpoint(), .instance_id = "sim-faults"});
  // Must be set before Config() runs, which writes the port into the file.
  metrics_port_ = testing::FreePort();
  std::string path = dir_.Write("config.yaml", Config());
  service_ = std::make_unique<testing::Process>(testing::Process::Options{
      .args = {COMPUTED_BINARY, "-c", path},
      .unset_env = {"COMPUTED_CONFIG_KEY", "COMPUTED_CONFIG_KEY_FILE"}});
  // Healthy once start-up has finished, the data subscription included;
  // "MQTT 已经连接" comes before it.
  auto deadline = Clock::now() + 60s;
  // "HTTP/1.1" takes indexes 0 to 7, so the status has to start at 8; a 503 or a reply without a
  // status line gives another result and polling goes on.
  while (testing::HttpGet(metrics_port_, "/healthz").find(" 200 ") != 8) {  // "HTTP/1.x 200 OK"
    // The zero wait only asks whether the process has ended, so a crash at start-up fails at once
    // instead of after 60 seconds.
    if (Clock::now() >= deadline || service_->Wait(std::chrono::milliseconds(0))) {
      ADD_FAILURE() << "the service did not become healthy:\n" << Log();
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::string error;
  load_ = DataLoad::Connect(broker_.port(), &error);
  if (!load_) ADD_FAILURE() << "the load cannot reach the broker: " << error;
}

ServiceUnderLoad::~ServiceUnderLoad() {
  load_.reset();
  // A service that has already ended, as after Terminate, gets no second signal.
  if (service_ && !service_->Wait(std::chrono::milliseconds(0))) {
    service_->Signal(SIGTERM);
    service_->Wait(20s);
  }
}

// extra_config comes last and unaltered, so its own indentation places it: two spaces continue
// App, none opens a new top-level key.
std::string ServiceUnderLoad::Config() const {
  return "GoroutineCount: " + std::to_string(options_.goroutine_count) +
         "\n"
         "App:\n"
         "  ServerName: computed\n"
         "  RunMode: faults\n"
         "  Log:\n"
         "    Level: 4\n"
         "    Output: stderr\n"
         "  EtcdConfig: /computed/config/\n"
         "  Etcd:\n"
         "    Endpoints: [" +
         etcd_.endpoint() +
         "]\n"
         "    DialTimeout: 5\n"
         "  Redis:\n"
         "    Addrs: [" +
         redis_.address() +
         "]\n"
         "    PoolSize: 4\n"
         "  Gorm:\n"
         "    DBType: sqlite3\n"
         "    Sqlite3:\n"
         "      Path: " +
         dir_.path() +
         "/computed.db\n"
         "  MQ:\n"
         "    MQType: mqtt\n"
         "    MQTT:\n"
         "      Host: 127.0.0.1\n"
         "      Port: " +
         std::to_string(broker_.port()) +
         "\n"
         "      ClientIdPrefix: computed\n"
         "  API:\n"
         "    AK: test-ak\n"
         "    SK: test-sk\n"
         "    Type: tenant\n"
         "  Metrics:\n"
         "    Enable: true\n"
         "    Host: 127.0.0.1\n"
         "    Port: " +
         std::to_string(metrics_port_) + "\n" + options_.extra_config;
}

bool ServiceUnderLoad::WaitForLog(const std::string& text, size_t offset, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (true) {
    std::string log = Log();
    // Searching from offset, a log size noted before the fault, keeps an older line with the same
    // text from matching.
    if (log.size() > offset && log.find(text, offset) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<double> ServiceUnderLoad::Metric(const std::string& sample) const {
  std::istringstream lines(testing::HttpGet(metrics_port_, "/metrics"));
  for (std::string line; std::getline(lines, line);) {
    // The space after the name demands a whole sample, labels included: "a_total" matches "a_total
    // 12" and yields 12, but not "a_total_x 12".
    if (line.size() > sample.size() && line.compare(0, sample.size(), sample) == 0 && line[sample.size()] == ' ') {
      return std::stod(line.substr(sample.size() + 1));
    }
  }
  return std::nullopt;
}

bool ServiceUnderLoad::WaitForMetric(const std::string& sample, double at_least,
                                     std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  // A sample that is absent counts as one below the goal, so it keeps the wait going.
  while (Metric(sample).value_or(at_least - 1) < at_least) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::optional<int> ServiceUnderLoad::Terminate(std::chrono::milliseconds timeout) {
  service_->Signal(SIGTERM);
  return service_->Wait(timeout);
}

}  // namespace computed::faults
