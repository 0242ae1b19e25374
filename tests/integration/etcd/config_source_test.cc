// Configuration loading with its documents in a real etcd: etcd documents lie
// under the file, and the environment lies over both.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.h"
#include "config/settings_store.h"
#include "store/etcd/client.h"
#include "store/etcd/config_source.h"
#include "etcd_config.h"
#include "support/servers.h"

namespace computed::store::etcd {
namespace {

using computed::testing::EtcdServer;
using computed::testing::HasProgram;
using computed::testing::TempDir;

const util::Context kBackground = util::Context::Background();

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

class EtcdConfigSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HasProgram("etcd")) GTEST_SKIP() << "etcd is not installed";
    InstallConfigSource();
  }
  void TearDown() override { config::SetEtcdConnector(nullptr); }

  // A configuration file that names `server` and the prefix, plus `extra`
  // lines of the App section.
  std::string WriteFile(const EtcdServer& server, const std::string& prefix, const std::string& extra) {
    return dir_.Write("config.yaml", "App:\n  EtcdConfig: \"" + prefix + "\"\n  Etcd:\n    Endpoints: [\"" +
                                         server.endpoint() + "\"]\n    DialTimeout: 5\n" + extra);
  }

  TempDir dir_;
};

TEST_F(EtcdConfigSourceTest, EtcdDocumentsLieUnderTheFileAndTheEnvironment) {
  EtcdServer server;
  auto client = NewConn(EtcdConfigFor({server.endpoint()}));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // Later keys override earlier ones; each key's extension gives its format.
  ASSERT_TRUE((*client)
                  ->Put(kBackground, "/config/computed/1-base.json",
                        R"({"App":{"ServerName":"from-etcd","RunMode":"etcd","Platform":"etcd","Version":"json"},)"
                        R"("GoroutineCount":7})")
                  .ok());
  ASSERT_TRUE((*client)->Put(kBackground, "/config/computed/2-more.yaml", "App:\n  Version: yaml\n").ok());
  ASSERT_TRUE((*client)->Put(kBackground, "/config/other.json", R"({"App":{"ServerName":"not under the prefix"}})").ok());

  std::string path = WriteFile(server, "/config/computed/", "  RunMode: file\n  Platform: file\n");
  ScopedEnv env("_App.Platform", "env");

  config::SettingsStore store;
  auto loaded = config::Load(path, store);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded->App.ServerName, "from-etcd");  // only etcd gives it
  EXPECT_EQ(loaded->GoroutineCount, 7);
  EXPECT_EQ(loaded->App.Version, "yaml");       // the later etcd document
  EXPECT_EQ(loaded->App.RunMode, "file");       // file over etcd
  EXPECT_EQ(loaded->App.Platform, "env");       // environment over both
}

TEST_F(EtcdConfigSourceTest, Failures) {
  EtcdServer server;
  auto client = NewConn(EtcdConfigFor({server.endpoint()}));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  ASSERT_TRUE((*client)->Put(kBackground, "/bad/doc.json", "{not json").ok());
  ASSERT_TRUE((*client)->Put(kBackground, "/unsupported/doc.toml", "a = 1").ok());

  struct Case {
    std::string prefix;
    std::string error_starts;
  };
  for (const auto& c : std::vector<Case>{{"", "get etcd config err, path invalid"},
                                         {"/bad/", "config load err, "},
                                         {"/unsupported/", "config load err, "}}) {
    SCOPED_TRACE(c.prefix);
    config::SettingsStore store;
    auto loaded = config::Load(WriteFile(server, c.prefix, ""), store);
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().Text().starts_with(c.error_starts)) << loaded.error().Text();
  }

  // An unreachable etcd fails the load with the connection's error.
  config::SettingsStore store;
  std::string unreachable = dir_.Write(
      "unreachable.json", R"({"App":{"EtcdConfig":"/x/","Etcd":{"Endpoints":["127.0.0.1:1"],"DialTimeout":1}}})");
  auto loaded = config::Load(unreachable, store);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().Text().find("context deadline exceeded"), std::string::npos) << loaded.error().Text();
}

}  // namespace
}  // namespace computed::store::etcd
