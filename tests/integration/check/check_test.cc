// computed --check --connect against real servers on 127.0.0.1, and the
// command line's exit status and output.

#include "app/check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/platform_sim.h"
#include "support/process.h"
#include "support/servers.h"

namespace computed {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The lines of `report`, one per line, for failure messages.
std::string Shown(const std::vector<std::string>& lines) {
  // Every line is put after a newline and an indent, so a report starts below the assertion's own
  // text, and an empty report gives an empty string.
  std::string shown;
  for (const auto& line : lines) shown += "\n  " + line;
  return shown;
}

// Compares whole lines, so a line that carries an error after its address does not count as the ":
// ok" line a test asks for.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A configuration of the given backends; `redis` empty leaves Redis.Addrs
// out of the file. Scripts run in the service: this test program has no
// script host beside it (the command-line cases check the hosts).
std::string ConfigOf(const TempDir& dir, const std::string& etcd, const std::string& redis, int mqtt_port,
                     const std::string& extra = "") {
  // The indentation carries the meaning here: `extra` is appended after Script, so it must start
  // with two spaces to land under App. Several tests edit the result by searching for literal
  // pieces such as "  MQ:", "  Redis:\n" and "Hosts: 0", and a change to those pieces must be made
  // there too.
  return "GoroutineCount: 4\nApp:\n  ServerName: computed\n  EtcdConfig: /computed/config/\n"
         "  Etcd:\n    Endpoints: [" + etcd + "]\n    DialTimeout: 5\n" +
         (redis.empty() ? "" : "  Redis:\n    Addrs: [" + redis + "]\n") +
         "  Gorm:\n    DBType: sqlite3\n    Sqlite3:\n      Path: " + dir.path() + "/computed.db\n"
         "  MQ:\n    MQType: mqtt\n    MQTT:\n      Host: 127.0.0.1\n      Port: " + std::to_string(mqtt_port) +
         "\n      ClientIdPrefix: check\n  Script:\n    Hosts: 0\n" + extra;
}

// Checks one file twice. The plain check judges the file alone and fails; the connecting check
// first applies what etcd holds under EtcdConfig and then passes, so the pair shows where
// Redis.Addrs came from.
TEST(CheckConnectTest, ReachesEveryBackendWithTheEtcdDocumentsApplied) {
  testing::EtcdServer etcd;
  testing::RedisServer redis;
  testing::MosquittoServer broker;
  // Two names are registered, so that the registry line has both a registered and a not registered
  // part to show.
  testing::PlatformSim sim(testing::PlatformSimOptions{.fixtures = PLATFORM_FIXTURES,
                                                       .etcd_endpoint = etcd.endpoint(),
                                                       .register_names = {"spm", "core"}});
  // Redis is named by an etcd document only: the file alone lacks it.
  ASSERT_EQ(etcd.Ctl({"put", "/computed/config/redis.json",
                      "{\"App\":{\"Redis\":{\"Addrs\":[\"" + redis.address() + "\"]}}}"}),
            0);
  TempDir dir;
  std::string path = dir.Write(
      "config.yaml", ConfigOf(dir, etcd.endpoint(), "", broker.port(),
                              "  API:\n    Type: tenant\n    AK: test-ak\n    SK: test-sk\n    Timeout: 5\n"));

  // With default options the etcd document is not taken into account, though the server is up and
  // holds it.
  app::CheckReport offline = app::CheckConfiguration(path, {});
  EXPECT_FALSE(offline.ok);
  // The whole list is compared, so neither a second problem nor a "configuration ok" line may
  // stand beside this one.
  EXPECT_EQ(offline.lines, std::vector<std::string>{"App.Redis.Addrs: no Redis server address"});

  app::CheckReport report = app::CheckConfiguration(path, {.connect = true});
  const auto& lines = report.lines;
  EXPECT_TRUE(report.ok) << Shown(lines);
  EXPECT_TRUE(HasLine(lines, "configuration ok")) << Shown(lines);
  EXPECT_TRUE(HasLine(lines, "etcd " + etcd.endpoint() + ": ok")) << Shown(lines);
  EXPECT_TRUE(HasLine(lines, "redis " + redis.address() + ": ok")) << Shown(lines);
  EXPECT_TRUE(HasLine(lines, "sql sqlite3 " + dir.path() + "/computed.db: ok")) << Shown(lines);
  EXPECT_TRUE(HasLine(lines, "broker mqtt 127.0.0.1:" + std::to_string(broker.port()) + ": ok")) << Shown(lines);
  EXPECT_TRUE(HasLine(lines, "platform registry " + etcd.endpoint() +
                                 ": ok, registered: spm 1, core 1; not registered: flow, warning, driver, "
                                 "data-service, flow-engine, report, live; token: ok"))
      << Shown(lines);
  // HasLine proves presence only; the count rules out further lines. The six are the
  // configuration, etcd, redis, sql, broker and platform registry lines.
  EXPECT_EQ(lines.size(), 6u) << Shown(lines);
}

// One backend that cannot be reached must make the report fail without hiding the results of the
// others. The case is tried for Redis first and then for RabbitMQ.
TEST(CheckConnectTest, AnUnreachableBackendIsReportedWithItsAddress) {
  testing::EtcdServer etcd;
  testing::MosquittoServer broker;
  // A port just found free has no listener, so a connection to it on the loopback address is
  // refused at once rather than timing out.
  const std::string nobody = "127.0.0.1:" + std::to_string(testing::FreePort());
  TempDir dir;
  // The SK is a marker text: the loop below looks for it in every line of the report.
  std::string path = dir.Write("config.yaml", ConfigOf(dir, etcd.endpoint(), nobody, broker.port(),
                                                       "  API:\n    SK: sk-never-shown\n"));
  app::CheckReport report = app::CheckConfiguration(path, {.connect = true, .deadline = 2s});
  const auto& lines = report.lines;
  EXPECT_FALSE(report.ok) << Shown(lines);
  // This line speaks of the configuration's content only, so it stays in the report even though
  // report.ok is false.
  EXPECT_TRUE(HasLine(lines, "configuration ok")) << Shown(lines);
  EXPECT_TRUE(HasLine(lines, "etcd " + etcd.endpoint() + ": ok")) << Shown(lines);
  EXPECT_TRUE(HasLine(lines, "broker mqtt 127.0.0.1:" + std::to_string(broker.port()) + ": ok")) << Shown(lines);
  // The loop by itself would pass on a report with no redis line; the flag makes the line's
  // presence a condition. The line is found by its start, because the error text after the address
  // is not fixed here.
  bool redis_named = false;
  for (const auto& line : lines) {
    if (line.starts_with("redis " + nobody + ": ")) {
      redis_named = true;
      EXPECT_NE(line.find("Connection refused"), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("sk-never-shown"), std::string::npos) << line;
  }
  EXPECT_TRUE(redis_named) << Shown(lines);

  // The other broker, where nobody listens.
  const int rabbit_port = testing::FreePort();
  std::string rabbit_config = ConfigOf(dir, etcd.endpoint(), nobody, broker.port());
  // Replaces everything from "  MQ:" to the end of the text, so the Script section that follows MQ
  // is dropped along with the MQTT settings.
  rabbit_config.replace(rabbit_config.find("  MQ:"), std::string::npos,
                        "  MQ:\n    MQType: RABBIT\n    RabbitMQ:\n      Host: 127.0.0.1\n      Port: " +
                            std::to_string(rabbit_port) + "\n      Exchange: amq.topic\n      Queue: computed\n");
  app::CheckReport rabbit =
      app::CheckConfiguration(dir.Write("rabbit.yaml", rabbit_config), {.connect = true, .deadline = 2s});
  EXPECT_FALSE(rabbit.ok);
  // The configuration sets no VHost, and the line is still expected to show "/" after the port.
  const std::string head = "broker rabbitmq 127.0.0.1:" + std::to_string(rabbit_port) + "/: ";
  auto line = std::find_if(rabbit.lines.begin(), rabbit.lines.end(),
                           [&](const std::string& l) { return l.starts_with(head); });
  // Must be an ASSERT, as the iterator is dereferenced right after it.
  ASSERT_NE(line, rabbit.lines.end()) << Shown(rabbit.lines);
  // Pins only that the broker is not reported as reachable, and leaves the wording of the error
  // open.
  EXPECT_FALSE(line->ends_with(": ok")) << *line;
}

// Runs the built program once per table row and compares exit status and standard output: 0 for a
// good configuration, 1 for a bad value, an absent file, a backend out of reach or an absent
// script host.
TEST(CheckCommandLineTest, PrintsEachProblemAndExitsWithItsStatus) {
  testing::EtcdServer etcd;
  TempDir dir;
  const std::string nobody = "127.0.0.1:" + std::to_string(testing::FreePort());
  // Nothing listens on the Redis and MQTT ports of this file. A plain check must still pass on it,
  // while the "connect" row uses the same file to fail.
  std::string good = dir.Write("good.yaml", ConfigOf(dir, etcd.endpoint(), nobody, testing::FreePort()));
  std::string bad_config = ConfigOf(dir, etcd.endpoint(), nobody, testing::FreePort());
  // The counts given to replace are the lengths of the texts searched for: 17 for "GoroutineCount:
  // 4", then 9 for "  Redis:\n" and 8 for "Hosts: 0" below. They must change together with those
  // texts.
  bad_config.replace(bad_config.find("GoroutineCount: 4"), 17, "GoroutineCount: many");
  // The new keys go in right under "Redis:", and the Addrs line that follows stays in the section.
  // PoolSize is the only Redis problem, and the password is a marker that must not be printed.
  bad_config.replace(bad_config.find("  Redis:\n"), 9, "  Redis:\n    Password: pw-never-shown\n    PoolSize: lots\n");
  std::string bad = dir.Write("bad.yaml", bad_config);
  std::string hosts_config = ConfigOf(dir, etcd.endpoint(), nobody, testing::FreePort());
  hosts_config.replace(hosts_config.find("Hosts: 0"), 8, "Hosts: 2");
  std::string hosts = dir.Write("hosts.yaml", hosts_config);
  const std::string lone = dir.path() + "/lone";
  std::filesystem::create_directory(lone);
  std::error_code linked;
  // A hard link avoids copying the binary, but it cannot cross file systems; the error code form
  // reports that without throwing, and the file is then copied.
  std::filesystem::create_hard_link(COMPUTED_BINARY, lone + "/computed", linked);
  if (linked) std::filesystem::copy_file(COMPUTED_BINARY, lone + "/computed");
  struct Case {
    const char* title;
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole of standard output; empty: checked below
  } cases[] = {
      {"good", {"--check", "-c", good}, 0, "configuration ok\n"},
      {"bad", {"--check", "-c", bad}, 1,
       "App.Redis.PoolSize: json: cannot unmarshal string into field Redis.PoolSize of type int64\n"
       "GoroutineCount: json: cannot unmarshal string into field Config.GoroutineCount of type int64\n"},
      {"missing", {"--check", "-c", dir.path() + "/absent.yaml"}, 1,
       "config local load err, open " + dir.path() + "/absent.yaml: no such file or directory\n"},
      {"connect", {"--check", "--connect", "-c", good}, 1, ""},
      {"script hosts beside the service", {"--check", "-c", hosts}, 0, "configuration ok\n"},
      {"script hosts missing beside a copy", {"--check", "-c", hosts}, 1,
       "App.Script.Hosts: the script host " + lone + "/computed-script-host is missing or cannot run\n"},
  };
  // The service alone in a folder, as a copy that left its host behind.
  cases[5].args.insert(cases[5].args.begin(), lone + "/computed");
  for (auto& c : cases) {
    // Rows starting with "--check" get the built binary as their program. The last row already has
    // the path in the lone folder in front and is left as it is, so rows must not be reordered
    // without changing the index 5 above.
    if (c.args.front() == "--check") c.args.insert(c.args.begin(), COMPUTED_BINARY);
    testing::Outcome run = testing::RunToCompletion(c.args, 30s);
    EXPECT_EQ(run.status, c.status) << c.title << ": " << run.out << run.err;
    EXPECT_EQ(run.out.find("pw-never-shown"), std::string::npos) << c.title;
    if (!c.out.empty()) {
      // An exact comparison, so the order of the problems counts as well: App.Redis.PoolSize comes
      // before GoroutineCount.
      EXPECT_EQ(run.out, c.out) << c.title;
    } else {
      EXPECT_TRUE(run.out.starts_with("configuration ok\n")) << run.out;
      // The leading newline ties the match to the start of a line. It can be relied on because
      // "configuration ok" is the first line.
      EXPECT_NE(run.out.find("\nredis " + nobody + ": "), std::string::npos) << run.out;
    }
  }
}

}  // namespace
}  // namespace computed
