// The application frame of the running service: start-up's last step, the
// profiling server, the metrics exposition and the health endpoint, reached
// with real HTTP requests while the service talks to real servers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/servers.h"
#include "support/silent_listener.h"

namespace computed {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

// The local servers every full start-up needs.
struct Backends {
  testing::EtcdServer etcd;
  testing::RedisServer redis;
  testing::MosquittoServer broker;
};

// A configuration reaching `backends`, with `extra` appended to the App
// section (indented by two spaces).
std::string Config(const TempDir& dir, const Backends& b, const std::string& server_name, const std::string& extra) {
  return "GoroutineCount: 8\nApp:\n  ServerName: \"" + server_name + "\"\n  RunMode: test\n  Log:\n    Level: 4\n    Output: stderr\n" +
         "  EtcdConfig: /computed/config/\n  Etcd:\n    Endpoints: [" + b.etcd.endpoint() +
         "]\n    DialTimeout: 5\n  Redis:\n    Addrs: [" + b.redis.address() + "]\n    PoolSize: 2\n" +
         "  Gorm:\n    DBType: sqlite3\n    Sqlite3:\n      Path: " + dir.path() + "/data/computed.db\n" +
         "  MQ:\n    MQType: mqtt\n    MQTT:\n      Host: 127.0.0.1\n      Port: " + std::to_string(b.broker.port()) +
         "\n" + extra;
}

std::string Pprof(int port) {
  return "  Pprof:\n    Enable: true\n    Prefix: /debug\n    Host: 127.0.0.1\n    Port: " + std::to_string(port) +
         "\n";
}

std::string Metrics(int port) {
  return "  Metrics:\n    Enable: true\n    Host: 127.0.0.1\n    Port: " + std::to_string(port) + "\n";
}

Process StartService(const std::string& config_path, std::map<std::string, std::string> env = {}) {
  return Process({.args = {COMPUTED_BINARY, "-c", config_path},
                  .env = std::move(env),
                  .unset_env = {"COMPUTED_CONFIG_KEY", "COMPUTED_CONFIG_KEY_FILE", "CPUPROFILE", "MALLOC_ARENA_MAX"}});
}

struct Answer {
  int status = -1;  // -1: no answer
  std::string body;
  std::string content_type;
};

Answer Fetch(int port, const std::string& path, std::chrono::seconds timeout = 10s, httplib::Headers headers = {}) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(timeout);
  auto res = client.Get(path, headers);
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Content-Type")};
}

// Polls until `check` holds, at most `timeout`.
bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

// The full path of `program` on the PATH ("" when missing): processes are
// started without a PATH search.
std::string Which(const std::string& program) {
  testing::Outcome found = testing::RunToCompletion({"/bin/sh", "-c", "command -v " + program}, 10s);
  std::string path = found.out.substr(0, found.out.find('\n'));
  return found.status == 0 ? path : "";
}

// Stops the service with SIGTERM and expects the orderly exit.
void Stop(Process& service) {
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(20s), 0) << service.Stderr();
}

TEST(AppFrameTest, EmptyServerNameEndsStartUpEvenWithoutProfiling) {
  TempDir dir;
  Backends backends;
  Process service = StartService(dir.Write("config.yaml", Config(dir, backends, "", "")));
  ASSERT_EQ(service.Wait(30s), 1) << service.Stderr();
  EXPECT_NE(service.Stderr().find("level=error msg=\"服务名为空\""), std::string::npos) << service.Stderr();
}

TEST(AppFrameTest, ProfilingServerAnswersUnderItsPrefix) {
  TempDir dir;
  Backends backends;
  const int port = testing::FreePort();
  Process service = StartService(dir.Write("config.yaml", Config(dir, backends, "computed", Pprof(port))));
  ASSERT_TRUE(service.WaitForOutput("Pprof HTTP server is running at 127.0.0.1:" + std::to_string(port) + ".", 30s))
      << service.Stderr();

  // Index, error answers and listings.
  struct Case {
    std::string path;
    int status;
    std::vector<std::string> expected;  // each in the body
  } cases[] = {
      {"/debug/pprof/", 200, {"cmdline", "profile", "symbol", "heap", "threads"}},
      {"/debug/pprof/nothing", 404,
       {R"({"code":100030003,"detail":"未找到请求路由","field":"","message":"未找到请求路由"})"}},
      {"/pprof/", 404, {"100030003"}},
      {"/debug/pprof/trace", 501, {R"("code":501)", "not offered"}},
      {"/debug/pprof/profile?seconds=abc", 400, {"seconds must be a whole number from 1 to 300"}},
      {"/debug/pprof/profile?seconds=86400", 400, {R"("field":"seconds")"}},
      {"/debug/pprof/profile?seconds=-1", 400, {R"("field":"seconds")"}},
      {"/debug/pprof/cmdline", 200, {COMPUTED_BINARY, std::string("-c\0", 3)}},
      {"/debug/pprof/symbol", 200, {"num_symbols: 1"}},
      {"/debug/pprof/heap", 200, {"glibc malloc", "in_use_bytes: "}},
      {"/debug/pprof/threads", 200, {"\tcomputed\t", "\tpprof-request\tR\t"}},
  };
  for (const auto& c : cases) {
    Answer answer = Fetch(port, c.path);
    EXPECT_EQ(answer.status, c.status) << c.path << ": " << answer.body;
    for (const auto& expected : c.expected) {
      EXPECT_NE(answer.body.find(expected), std::string::npos) << c.path << ": " << expected << "\n" << answer.body;
    }
    if (c.status >= 400) {
      EXPECT_EQ(answer.content_type, "application/json; charset=utf-8") << c.path;
    }
  }
  EXPECT_TRUE(service.WaitForOutput("level=error msg=\"未找到请求路由\"", 5s)) << service.Stderr();

  // Symbol lookup names an address of the running binary: InitApp's, from
  // its offset in the binary's symbols and where the binary is loaded.
  testing::Outcome symbols =
      testing::RunToCompletion({Which("nm"), "-D", "--defined-only", COMPUTED_BINARY}, 30s);
  const std::string kInitApp = "_ZN8computed3app7InitApp";
  const auto symbol_at = symbols.out.find(kInitApp);
  ASSERT_NE(symbol_at, std::string::npos) << "the binary exports its symbols\n" << symbols.err;
  const uint64_t offset = std::stoull(symbols.out.substr(symbols.out.rfind('\n', symbol_at) + 1, 16), nullptr, 16);
  const std::string maps = testing::ReadFile("/proc/" + std::to_string(service.pid()) + "/maps");
  // The binary's first mapping is where it is loaded; a sanitizer's shadow
  // memory may be mapped before it.
  const std::string binary = std::filesystem::canonical(COMPUTED_BINARY).string();
  const auto binary_at = maps.find(" " + binary + "\n");
  ASSERT_NE(binary_at, std::string::npos) << maps;
  const auto line_start = maps.rfind('\n', binary_at);
  const std::string first_line = maps.substr(line_start == std::string::npos ? 0 : line_start + 1);
  const uint64_t base = std::stoull(first_line.substr(0, first_line.find('-')), nullptr, 16);
  std::ostringstream address;
  address << "0x" << std::hex << base + offset;
  httplib::Client client("127.0.0.1", port);
  auto looked_up = client.Post("/debug/pprof/symbol", address.str() + "+0x1+nonsense", "text/plain");
  ASSERT_TRUE(looked_up);
  EXPECT_EQ(looked_up->body.substr(0, address.str().size() + 1 + kInitApp.size()),
            address.str() + "\t" + kInitApp)
      << looked_up->body;
  EXPECT_EQ(std::count(looked_up->body.begin(), looked_up->body.end(), '\n'), 1) << looked_up->body;

  // A CPU profile of one second in gperftools' format: a header of five
  // words, the first three 0, 3, 0; google-pprof reads it with the binary.
  Answer profile = Fetch(port, "/debug/pprof/profile?seconds=1", 30s);
  ASSERT_EQ(profile.status, 200) << profile.body;
  ASSERT_GE(profile.body.size(), 5 * sizeof(uint64_t));
  uint64_t header[3];
  std::memcpy(header, profile.body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  std::string path = dir.Write("cpu.prof", profile.body);
  const std::string pprof = Which("google-pprof");
  ASSERT_FALSE(pprof.empty()) << "google-pprof is missing: install Debian's google-perftools (scripts/setup)";
  testing::Outcome read = testing::RunToCompletion({pprof, "--text", COMPUTED_BINARY, path}, 60s);
  EXPECT_EQ(read.status, 0) << read.out << read.err;
  EXPECT_NE(read.err.find("Using local file " + path), std::string::npos) << read.err;

  // The service goes on after all of it, and stops in order.
  EXPECT_EQ(Fetch(port, "/debug/pprof/").status, 200);
  Stop(service);
}

// The service's threads share at most one malloc arena per core (two at
// least), so that freed memory is reused rather than kept by many arenas;
// MALLOC_ARENA_MAX in the environment wins. The heap answer lists one
// "<heap nr=" per arena.
TEST(AppFrameTest, MallocArenasAreCappedUnlessTheEnvironmentSetsThem) {
  TempDir dir;
  Backends backends;
  const size_t cores = std::max(2u, std::thread::hardware_concurrency());
  struct Case {
    std::map<std::string, std::string> env;
    size_t at_most;
  } cases[] = {{{}, cores}, {{{"MALLOC_ARENA_MAX", "1"}}, 1}};
  for (const auto& c : cases) {
    const int port = testing::FreePort();
    Process service = StartService(dir.Write("config.yaml", Config(dir, backends, "computed", Pprof(port))), c.env);
    // The profiling server answers, and once the broker is connected most of
    // the service's threads exist.
    ASSERT_TRUE(service.WaitForOutput("Pprof HTTP server is running at 127.0.0.1:" + std::to_string(port) + ".", 30s))
        << service.Stderr();
    ASSERT_TRUE(service.WaitForOutput("MQTT 已经连接", 30s)) << service.Stderr();
    Answer heap = Fetch(port, "/debug/pprof/heap");
    ASSERT_EQ(heap.status, 200) << heap.body;
    size_t arenas = 0;
    for (auto at = heap.body.find("<heap nr="); at != std::string::npos; at = heap.body.find("<heap nr=", at + 1)) {
      ++arenas;
    }
    EXPECT_GE(arenas, 1u) << heap.body;
    EXPECT_LE(arenas, c.at_most) << heap.body;
    Stop(service);
  }
}

TEST(AppFrameTest, PortInUseIsLoggedAndTheServiceRuns) {
  TempDir dir;
  Backends backends;
  testing::SilentListener taken;
  const int metrics_port = testing::FreePort();
  Process service = StartService(
      dir.Write("config.yaml", Config(dir, backends, "computed", Pprof(taken.port()) + Metrics(metrics_port))));
  ASSERT_TRUE(service.WaitForOutput("level=error msg=\"Pprof HTTP server err listen tcp 127.0.0.1:" +
                                        std::to_string(taken.port()) + ": Address already in use.\"",
                                    30s))
      << service.Stderr();
  EXPECT_TRUE(Eventually([&] { return Fetch(metrics_port, "/healthz").status == 200; })) << service.Stderr();
  Stop(service);
}

TEST(AppFrameTest, WithoutProfilingNoPortOpens) {
  TempDir dir;
  Backends backends;
  const int pprof_port = testing::FreePort();
  const int metrics_port = testing::FreePort();
  // Pprof is present but disabled.
  std::string pprof = Pprof(pprof_port);
  pprof.replace(pprof.find("Enable: true"), 12, "Enable: false");
  Process service =
      StartService(dir.Write("config.yaml", Config(dir, backends, "computed", pprof + Metrics(metrics_port))));
  // Ready means start-up, the application frame included, has finished.
  ASSERT_TRUE(Eventually([&] { return Fetch(metrics_port, "/healthz").status == 200; })) << service.Stderr();
  EXPECT_FALSE(testing::PortAcceptsConnections(pprof_port));
  EXPECT_EQ(service.Stderr().find("Pprof HTTP server"), std::string::npos) << service.Stderr();
  Stop(service);
}

// A counter's sample line value, or -1 when the line is missing.
double SampleValue(const std::string& exposition, const std::string& sample) {
  auto at = exposition.find("\n" + sample + " ");
  if (at == std::string::npos) return -1;
  return std::stod(exposition.substr(at + sample.size() + 2));
}

TEST(AppFrameTest, MetricsAndHealthFollowTheBroker) {
  const std::string promtool = Which("promtool");
  ASSERT_FALSE(promtool.empty()) << "promtool is missing: install Debian's prometheus (scripts/setup)";
  TempDir dir;
  Backends backends;
  const int port = testing::FreePort();
  Process service = StartService(dir.Write("config.yaml", Config(dir, backends, "computed", Metrics(port))));
  ASSERT_TRUE(Eventually([&] { return Fetch(port, "/healthz").status == 200; })) << service.Stderr();
  EXPECT_EQ(Fetch(port, "/healthz").body, "{\"status\":\"ok\"}\n");

  Answer metrics = Fetch(port, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(SampleValue(metrics.body, "computed_broker_connected"), 1) << metrics.body;
  EXPECT_EQ(SampleValue(metrics.body, "computed_broker_reconnections_total"), 0) << metrics.body;
  EXPECT_NE(metrics.body.find("computed_build_info{version=\"v4.1.2\"} 1\n"), std::string::npos);
  std::string path = dir.Write("metrics.txt", metrics.body);
  testing::Outcome check = testing::RunToCompletion({"/bin/sh", "-c", promtool + " check metrics < " + path}, 30s);
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // Broker down: not healthy, with the reason; back up: healthy again, and
  // the reconnection is counted.
  backends.broker.Stop();
  Answer down;
  ASSERT_TRUE(Eventually([&] { return (down = Fetch(port, "/healthz")).status == 503; })) << service.Stderr();
  EXPECT_EQ(down.body, "{\"reason\":\"broker disconnected\",\"status\":\"unavailable\"}\n");
  EXPECT_EQ(SampleValue(Fetch(port, "/metrics").body, "computed_broker_connected"), 0);
  backends.broker.Start();
  ASSERT_TRUE(Eventually([&] { return Fetch(port, "/healthz").status == 200; }, 60s)) << service.Stderr();
  EXPECT_EQ(SampleValue(Fetch(port, "/metrics").body, "computed_broker_reconnections_total"), 1);
  Stop(service);
}

// A Prometheus server on loopback that scrapes one target every second.
class PrometheusServer {
 public:
  explicit PrometheusServer(int target_port) : port_(testing::FreePort()) {
    std::string config = dir_.Write("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                                      "scrape_configs:\n  - job_name: computed\n    static_configs:\n"
                                                      "      - targets: [\"127.0.0.1:" +
                                                          std::to_string(target_port) + "\"]\n");
    process_ = std::make_unique<Process>(Process::Options{
        .args = {Which("prometheus"), "--config.file=" + config, "--storage.tsdb.path=" + dir_.path() + "/data",
                 "--web.listen-address=127.0.0.1:" + std::to_string(port_)}});
  }
  int port() const { return port_; }
  bool Ready() { return testing::WaitForPort(port_, *process_, 60s); }
  std::string Output() const { return process_->Stderr(); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

TEST(AppFrameTest, PrometheusScrapesTheService) {
  ASSERT_FALSE(Which("prometheus").empty()) << "prometheus is missing: install Debian's prometheus (scripts/setup)";
  TempDir dir;
  Backends backends;
  const int port = testing::FreePort();
  Process service = StartService(dir.Write("config.yaml", Config(dir, backends, "computed", Metrics(port))));
  ASSERT_TRUE(Eventually([&] { return Fetch(port, "/healthz").status == 200; })) << service.Stderr();

  PrometheusServer prometheus(port);
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Output();
  // The query API answers with our series once a scrape has stored it.
  const std::string query = "/api/v1/query?query=computed_build_info";
  Answer answer;
  ASSERT_TRUE(Eventually([&] {
    answer = Fetch(prometheus.port(), query);
    return answer.body.find("\"version\":\"v4.1.2\"") != std::string::npos;
  }, 60s)) << answer.body << prometheus.Output();
  EXPECT_NE(answer.body.find("\"job\":\"computed\""), std::string::npos) << answer.body;
  Answer connected = Fetch(prometheus.port(), "/api/v1/query?query=computed_broker_connected");
  EXPECT_NE(connected.body.find("\"1\"]"), std::string::npos) << connected.body;
  Stop(service);
}

// A connected loopback socket to `port` (-1 when refused), whose reads
// give up after 10 s.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of the answer to `method` `path` with a body of `bytes` bytes,
// sent while the answer is awaited (-1: no answer).
int SendBody(int port, const std::string& method, const std::string& path, size_t bytes) {
  const int fd = Connect(port);
  if (fd < 0) return -1;
  std::thread sender([fd, bytes, head = method + " " + path + " HTTP/1.1\r\nHost: computed\r\nContent-Length: " +
                                        std::to_string(bytes) + "\r\n\r\n"] {
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    const std::string chunk(1 << 20, 'x');
    for (size_t sent = 0; sent < bytes;) {
      const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server closed the connection
      sent += static_cast<size_t>(n);
    }
  });
  std::string answer;
  char buffer[256];
  while (answer.find("\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, got);
  }
  ::shutdown(fd, SHUT_RDWR);  // ends the sender
  sender.join();
  ::close(fd);
  return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : -1;
}

// The resident memory of process `pid` in bytes.
int64_t ResidentBytes(pid_t pid) {
  const std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + 6)) * 1024;
}

// The port of the address a server's start line names, or -1.
int LoggedPort(const Process& service, const std::string& start) {
  const std::string err = service.Stderr();
  const auto at = err.find(start);
  if (at == std::string::npos) return -1;
  const auto end = err.find('.', at + start.size());
  return std::stoi(err.substr(at + start.size(), end - at - start.size()));
}

// Without Host and with Port 0 the servers listen on 127.0.0.1 and log the
// port bound; a body is read only by the profiler's symbol route, and only
// up to its limit, so large bodies leave the resident memory as it was.
TEST(AppFrameTest, HttpServersLogTheirAddressAndReadNoUnwantedBody) {
  TempDir dir;
  Backends backends;
  const int metrics_port = testing::FreePort();
  Process service = StartService(dir.Write(
      "config.yaml", Config(dir, backends, "computed",
                            "  Pprof:\n    Enable: true\n    Prefix: /debug\n  Metrics:\n    Enable: true\n    Port: " +
                                std::to_string(metrics_port) + "\n")));
  const std::string kPprofAt = "Pprof HTTP server is running at 127.0.0.1:";
  ASSERT_TRUE(service.WaitForOutput(kPprofAt, 30s)) << service.Stderr();
  ASSERT_TRUE(service.WaitForOutput("Metrics HTTP server is running at 127.0.0.1:" + std::to_string(metrics_port) +
                                        ".",
                                    30s))
      << service.Stderr();
  const int pprof_port = LoggedPort(service, kPprofAt);
  ASSERT_GT(pprof_port, 0) << service.Stderr();
  EXPECT_EQ(Fetch(pprof_port, "/debug/pprof/symbol").status, 200);
  ASSERT_TRUE(Eventually([&] { return Fetch(metrics_port, "/healthz").status == 200; })) << service.Stderr();

  constexpr size_t kLarge = size_t{256} << 20;
  struct Case {
    int port;
    std::string method;
    std::string path;
    size_t bytes;
    int status;
  } cases[] = {
      {pprof_port, "POST", "/debug/pprof/symbol", kLarge, 413},
      {pprof_port, "POST", "/debug/pprof/symbol", 64 * 1024 + 1, 413},
      {pprof_port, "POST", "/debug/pprof/heap", kLarge, 405},
      {pprof_port, "PUT", "/debug/pprof/profile", kLarge, 405},
      {pprof_port, "POST", "/debug/pprof/nothing", kLarge, 404},
      {metrics_port, "POST", "/metrics", kLarge, 405},
      {metrics_port, "POST", "/healthz", kLarge, 405},
      {metrics_port, "PUT", "/healthz", kLarge, 405},
      {metrics_port, "DELETE", "/metrics", kLarge, 405},
      {metrics_port, "PATCH", "/anything", kLarge, 404},
      {metrics_port, "OPTIONS", "/metrics", 0, 405},
      {metrics_port, "DELETE", "/healthz", 0, 405},
      // Within the limit the symbol route reads its body.
      {pprof_port, "POST", "/debug/pprof/symbol", 64 * 1024, 200},
  };
  const int64_t before = ResidentBytes(service.pid());
  for (const auto& c : cases) {
    const std::string name = c.method + " " + c.path + " with " + std::to_string(c.bytes) + " bytes";
    EXPECT_EQ(SendBody(c.port, c.method, c.path, c.bytes), c.status) << name;
    const int64_t grown = ResidentBytes(service.pid()) - before;
    EXPECT_LT(grown, int64_t{32} << 20) << name << ": resident memory grew by " << grown << " bytes";
  }
  // Both go on serving.
  EXPECT_EQ(Fetch(metrics_port, "/healthz").status, 200);
  EXPECT_EQ(Fetch(pprof_port, "/debug/pprof/").status, 200);
  Stop(service);
}

// Slow clients each hold a request thread only until a read waits longer
// than Timeout, and fewer than Threads of them leave room for /healthz.
TEST(AppFrameTest, SlowClientsDoNotKeepHealthFromAnswering) {
  TempDir dir;
  Backends backends;
  const int port = testing::FreePort();
  Process service =
      StartService(dir.Write("config.yaml", Config(dir, backends, "computed", Metrics(port) + "    Timeout: 1\n")));
  ASSERT_TRUE(Eventually([&] { return Fetch(port, "/healthz").status == 200; })) << service.Stderr();

  struct Case {
    std::chrono::milliseconds every;  // between the bytes a slow client sends
    bool cut;                         // the server ends its connection
  } cases[] = {{2000ms, true}, {300ms, false}};
  for (const auto& c : cases) {
    constexpr int kSlowClients = 4;
    std::atomic<bool> done = false;
    std::atomic<int> cut = 0;
    std::vector<std::thread> slow;
    for (int i = 0; i < kSlowClients; ++i) {
      slow.emplace_back([&] {
        const int fd = Connect(port);
        if (fd < 0) return;
        const std::string request = "GET /healthz HTTP/1.1\r\nHost: computed\r\n\r\n";
        for (size_t at = 0; at < request.size() && !done; ++at) {
          if (::send(fd, &request[at], 1, MSG_NOSIGNAL) != 1) {
            ++cut;
            break;
          }
          for (auto waited = 0ms; waited < c.every && !done; waited += 50ms) std::this_thread::sleep_for(50ms);
        }
        ::close(fd);
      });
    }
    std::this_thread::sleep_for(2500ms);  // every slow client is connected and sending
    Answer health = Fetch(port, "/healthz", 5s);
    EXPECT_EQ(health.status, 200) << "every " << c.every.count() << " ms: " << health.body;
    if (c.cut) {
      EXPECT_TRUE(Eventually([&] { return cut == kSlowClients; }, 10s)) << cut << " slow clients were cut off";
    }
    done = true;
    for (auto& thread : slow) thread.join();
    if (!c.cut) {
      EXPECT_EQ(cut, 0) << "every " << c.every.count() << " ms";
    }
  }
  Stop(service);
}

// No credentials configured: both servers are open. Configured, a token or
// user and password (each server its own), a request without them or with
// wrong ones is answered 401, with the right ones as usual; no secret is
// logged.
TEST(AppFrameTest, CredentialsGuardBothServers) {
  TempDir dir;
  Backends backends;
  const std::string kBasicRight = "Basic c2NyYXBlcjptM3RyaWNz";  // scraper:m3trics
  const std::string kBasicWrong = "Basic c2NyYXBlcjpndWVzcw==";  // scraper:guess
  const std::string kBearerRight = "Bearer pp-t0ken";
  const std::string kBearerWrong = "Bearer pp-guess";
  // The password is written ENC()-encoded, as a secret may be.
  const std::string kToken = "    Token: pp-t0ken\n";
  const std::string kBasic = "    User: scraper\n    Password: ENC(bTN0cmljcw==)\n";
  struct Case {
    const char* name;
    std::string pprof;    // settings added to the Pprof section
    std::string metrics;  // and to the Metrics section
    std::string pprof_right, metrics_right;  // Authorization that passes ("" none is needed)
  } cases[] = {
      {"none", "", "", "", ""},
      {"pprof token, metrics basic", kToken, kBasic, kBearerRight, kBasicRight},
      {"pprof basic, metrics token", kBasic, kToken, kBasicRight, kBearerRight},
  };
  for (const auto& c : cases) {
    const int pprof_port = testing::FreePort();
    const int metrics_port = testing::FreePort();
    Process service = StartService(dir.Write(
        "config.yaml", Config(dir, backends, "computed", Pprof(pprof_port) + c.pprof + Metrics(metrics_port) + c.metrics)));
    ASSERT_TRUE(service.WaitForOutput("Metrics HTTP server is running at", 30s)) << service.Stderr();
    ASSERT_TRUE(service.WaitForOutput("Pprof HTTP server is running at", 30s)) << service.Stderr();
    auto with = [](const std::string& authorization) {
      return authorization.empty() ? httplib::Headers{} : httplib::Headers{{"Authorization", authorization}};
    };
    ASSERT_TRUE(Eventually([&] { return Fetch(metrics_port, "/healthz", 10s, with(c.metrics_right)).status == 200; }))
        << c.name << "\n" << service.Stderr();
    struct Request {
      int port;
      std::string path;
      std::string right;
    } requests[] = {{pprof_port, "/debug/pprof/cmdline", c.pprof_right},
                    {metrics_port, "/metrics", c.metrics_right},
                    {metrics_port, "/healthz", c.metrics_right}};
    for (const auto& r : requests) {
      const bool open = r.right.empty();
      for (const std::string& authorization : {std::string(), kBasicWrong, kBearerWrong, kBasicRight, kBearerRight}) {
        const int expected = open || authorization == r.right ? 200 : 401;
        EXPECT_EQ(Fetch(r.port, r.path, 10s, with(authorization)).status, expected)
            << c.name << ": " << r.path << " [" << authorization << "]";
      }
      if (!open) {
        httplib::Client client("127.0.0.1", r.port);
        auto res = client.Get(r.path);
        ASSERT_TRUE(res) << r.path;
        EXPECT_EQ(res->get_header_value("WWW-Authenticate").substr(0, 6), r.right.substr(0, 6)) << c.name;
      }
    }
    Stop(service);
    for (const std::string secret : {"pp-t0ken", "m3trics", "bTN0cmljcw==", "c2NyYXBlcjptM3RyaWNz"}) {
      EXPECT_EQ(service.Stderr().find(secret), std::string::npos) << c.name << ": " << secret << " was logged";
    }
  }
}

}  // namespace
}  // namespace computed
