/*
 * Checks what file, environment and etcd sources load, using a temporary folder, a fixed array of
 * entries and a reader held in memory, so no etcd server is needed. File and etcd documents come
 * back merged with lower-cased keys, while names from the environment keep their letter case.
 * Expected failures are compared by their full error text.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/env_source.h"
#include "config/etcd_source.h"
#include "config/file_source.h"
#include "support/process.h"

namespace computed::config {
namespace {

using computed::testing::TempDir;

std::string Show(const json::Object& object) { return util::Format("%v", json::Value(object)); }

TEST(FileSourceTest, ADirectoryIsReadInNameOrderSkippingHiddenEntriesAndFolders) {
  TempDir dir;
  dir.Write("b.yaml", "App:\n  RunMode: from-b\n  ServerName: b\n");
  dir.Write("a.json", R"({"App":{"RunMode":"from-a","Version":"a"}})");
  dir.Write("c.yaml", "App:\n  ServerName: c\n");
  dir.Write(".hidden.yaml", "App:\n  ServerName: hidden\n");
  dir.Write(".notes", "not a configuration document");
  // Folders are not entered, and sub.yaml is skipped as well although its name ends like a
  // document's.
  dir.Write("sub/d.yaml", "App:\n  ServerName: nested\n");
  dir.Write("sub.yaml/e.yaml", "App:\n  ServerName: folder-named-like-a-file\n");

  // The documents merge in the order a.json, b.yaml, c.yaml, not in the order written above:
  // RunMode goes from from-a to from-b, ServerName from b to c, and Version stays as a.json gave
  // it.
  auto settings = FileSource(dir.path()).Load();
  ASSERT_TRUE(settings.ok()) << settings.error().Text();
  // Merged documents meet regardless of letter case; keys come lower-cased.
  json::Object want =
      json::MakeObject({{"app", json::MakeObject({{"runmode", "from-b"}, {"servername", "c"}, {"version", "a"}})}});
  EXPECT_EQ(*settings, want) << Show(*settings);
}

TEST(FileSourceTest, Failures) {
  TempDir dir;
  dir.Write("conf.yml", "a: 1\n");
  dir.Write("mixed/a.yaml", "a: 1\n");
  dir.Write("mixed/b.toml", "a = 1\n");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.path() + "/absent.yaml", "open " + dir.path() + "/absent.yaml: no such file or directory"},
      {dir.path() + "/conf.yml", "unsupported key: conf.yml format: yml"},
      {dir.path() + "/mixed", "unsupported key: b.toml format: toml"},
  };
  for (const auto& c : cases) {
    auto settings = FileSource(c.path).Load();
    ASSERT_FALSE(settings.ok()) << c.path;
    EXPECT_EQ(settings.error().Text(), c.error);
  }
}

// A value is everything after the first equals sign, so App.ServerName=a=b yields "a=b", and the
// entry with an empty name is dropped. The two COMPUTED_CONFIG_KEY names appear in neither
// expected map, so they do not become settings.
TEST(EnvironmentSourceTest, NamesSplitAtDotsBecomeKeyPaths) {
  // A null pointer ends the array, as it does in a process's environ.
  const char* environment[] = {
      "App.MQ.MQType=rabbitmq",
      "App.Redis.Addrs=a:1,b:2",
      "GoroutineCount=64",
      "_App.RunMode=underscored",
      "_=/usr/bin/env",
      "=empty-name",
      "App.ServerName=a=b",
      "COMPUTED_CONFIG_KEY=0123456789abcdef0123456789abcdef",
      "COMPUTED_CONFIG_KEY_FILE=/etc/computed/key",
      nullptr,
  };
  struct Case {
    // Without its leading underscore, _App.RunMode joins the App map, and the bare _ entry, left
    // with no name, disappears. Unchanged, both stay as top-level keys of their own.
    EnvNames names;
    json::Object want;
  } cases[] = {
      {EnvNames::kUnchanged, json::MakeObject({
                                 {"App", json::MakeObject({{"MQ", json::MakeObject({{"MQType", "rabbitmq"}})},
                                                           {"Redis", json::MakeObject({{"Addrs", "a:1,b:2"}})},
                                                           {"ServerName", "a=b"}})},
                                 {"GoroutineCount", "64"},
                                 {"_App", json::MakeObject({{"RunMode", "underscored"}})},
                                 {"_", "/usr/bin/env"},
                             })},
      {EnvNames::kWithoutLeadingUnderscore,
       json::MakeObject({
           {"App", json::MakeObject({{"MQ", json::MakeObject({{"MQType", "rabbitmq"}})},
                                     {"Redis", json::MakeObject({{"Addrs", "a:1,b:2"}})},
                                     {"RunMode", "underscored"},
                                     {"ServerName", "a=b"}})},
           {"GoroutineCount", "64"},
       })},
  };
  for (const auto& c : cases) {
    auto settings = EnvironmentSource(c.names, environment).Load();
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(*settings, c.want) << Show(*settings);
  }
}

// An etcd connection that serves fixed documents.
class FixedReader : public KeyValueReader {
 public:
  explicit FixedReader(std::map<std::string, std::string> documents) : documents_(std::move(documents)) {}
  util::Result<std::vector<KeyValue>> List(const util::Context&, std::string_view prefix) override {
    std::vector<KeyValue> found;
    // std::map iterates in key order, so the documents come back sorted however a test lists them.
    for (const auto& [key, value] : documents_) {
      if (key.starts_with(prefix)) found.push_back({key, value});
    }
    return found;
  }
  util::Status Close() override { return util::Ok(); }

 private:
  std::map<std::string, std::string> documents_;
};

// 1-base.json comes before 2-site.yaml, so RunMode ends as site while ServerName stays from the
// base document. The key under /other lies outside the prefix and adds nothing.
TEST(EtcdSourceTest, DocumentsUnderThePrefixInKeyOrder) {
  FixedReader reader({
      {"/computed/config/1-base.json", R"({"App":{"RunMode":"base","ServerName":"computed"}})"},
      {"/computed/config/2-site.yaml", "APP:\n  runmode: site\n"},
      {"/other/config.yaml", "App:\n  ServerName: other\n"},
  });
  auto source = EtcdSource::New(reader, "/computed/config/");
  ASSERT_TRUE(source.ok());
  auto settings = (*source)->Load();
  ASSERT_TRUE(settings.ok()) << settings.error().Text();
  EXPECT_EQ(*settings, json::MakeObject({{"app", json::MakeObject({{"runmode", "site"}, {"servername", "computed"}})}}))
      << Show(*settings);

  // Creating a source over an unsupported document succeeds; the failure shows only at Load. The
  // message carries the full etcd key, where the file source gives the bare file name.
  FixedReader unsupported(std::map<std::string, std::string>{{"/computed/config/x.toml", "a = 1"}});
  auto toml = EtcdSource::New(unsupported, "/computed/");
  ASSERT_TRUE(toml.ok());
  auto failed = (*toml)->Load();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "unsupported key: /computed/config/x.toml format: toml");

  // An empty prefix would match every key, and it is refused when the source is created, before
  // anything is loaded.
  auto empty_prefix = EtcdSource::New(reader, "");
  ASSERT_FALSE(empty_prefix.ok());
  EXPECT_EQ(empty_prefix.error().Text(), "path invalid");
}

}  // namespace
}  // namespace computed::config
