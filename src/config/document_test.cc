/*
 * Checks how configuration text becomes typed settings. One test wraps single YAML values in a
 * small document and compares the type and value that ParseDocument returns; another parses the
 * same content written as YAML and as JSON and expects equal trees. The last one derives the
 * format from the key with FormatOf, the way the sources do, and matches failures by how their
 * text begins.
 */
#include "config/document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace computed::config {
namespace {

TEST(DocumentTest, YamlPlainScalarsReadAsTheirTypesQuotedOnesStayText) {
  struct Case {
    const char* yaml;  // the value of key "v"
    json::Value want;
  } cases[] = {
      {"42", json::Value(int64_t{42})},
      {"-7", json::Value(int64_t{-7})},
      {"+3", json::Value(int64_t{3})},
      {"0x1F", json::Value(int64_t{31})},
      {"0o17", json::Value(int64_t{15})},
      {"18446744073709551615", json::Value(uint64_t{18446744073709551615ull})},
      {"-9223372036854775808", json::Value(int64_t{INT64_MIN})},
      {"1.5", json::Value(1.5)},
      {"-.5", json::Value(-0.5)},
      {"1e3", json::Value(1000.0)},
      {"2.", json::Value(2.0)},
      {"true", json::Value(true)},
      {"False", json::Value(false)},
      {"TRUE", json::Value(true)},
      {"~", json::Value()},
      {"null", json::Value()},
      {"", json::Value()},
      {"\"42\"", json::Value("42")},
      {"'1.5'", json::Value("1.5")},
      {"\"true\"", json::Value("true")},
      {"'null'", json::Value("null")},
      {"!!str 5", json::Value("5")},
      {"|\n  7\n", json::Value("7\n")},
      {"yes", json::Value("yes")},
      {"1.2.3", json::Value("1.2.3")},
      {"12abc", json::Value("12abc")},
      {"0x", json::Value("0x")},
      {"+", json::Value("+")},
      {"-x", json::Value("-x")},
      {"127.0.0.1:6379", json::Value("127.0.0.1:6379")},
      {"AES(abc=)", json::Value("AES(abc=)")},
  };
  for (const auto& c : cases) {
    // The value is pasted behind "v: ", so the empty case becomes a key with no value, which must
    // be present and null rather than absent. The block scalar brings its own line break and
    // indent, and so reads as "7\n".
    std::string text = std::string("v: ") + c.yaml + "\n";
    auto doc = ParseDocument("c.yaml", "yaml", text);
    ASSERT_TRUE(doc.ok()) << c.yaml << ": " << doc.error().Text();
    auto v = doc->find("v");
    // Stops here when the key is missing, because the next line dereferences the iterator.
    ASSERT_NE(v, doc->end()) << c.yaml;
    EXPECT_EQ(v->second, c.want) << c.yaml << " read as " << util::Format("%v", v->second);
  }

  // NaN is unequal to itself, so an equality check like the table's cannot confirm it and
  // std::isnan does.
  auto non_finite = ParseDocument("c.yaml", "yaml", "a: .inf\nb: -.Inf\nc: .nan\n");
  ASSERT_TRUE(non_finite.ok());
  EXPECT_EQ(non_finite->at("a").as_double(), INFINITY);
  EXPECT_EQ(non_finite->at("b").as_double(), -INFINITY);
  EXPECT_TRUE(std::isnan(non_finite->at("c").as_double()));
}

TEST(DocumentTest, NestedMapsAndListsKeepTheirShape) {
  const char* yaml = R"(App:
  Redis:
    Addrs: [127.0.0.1:6379, "10.0.0.1:6379"]
  Endpoints:
    - Host: a
      Metadata: {zone: east}
    - Host: b
)";
  const char* json_text = R"({"App":{"Redis":{"Addrs":["127.0.0.1:6379","10.0.0.1:6379"]},)"
                          R"("Endpoints":[{"Host":"a","Metadata":{"zone":"east"}},{"Host":"b"}]}})";
  auto from_yaml = ParseDocument("c.yaml", "yaml", yaml);
  auto from_json = ParseDocument("c.json", "json", json_text);
  ASSERT_TRUE(from_yaml.ok()) << from_yaml.error().Text();
  ASSERT_TRUE(from_json.ok()) << from_json.error().Text();
  EXPECT_EQ(json::Value(*from_yaml), json::Value(*from_json));
}

TEST(DocumentTest, FormatsAndMalformedDocuments) {
  struct Case {
    const char* key;
    const char* text;
    const char* error;  // nullptr: succeeds
  } cases[] = {
      {"conf.json", R"({"a":1})", nullptr},
      {"conf.yaml", "a: 1\n", nullptr},
      {"/cfg/app.service.yaml", "a: 1\n", nullptr},
      {"conf.yaml", "", nullptr},
      {"conf.yml", "a: 1\n", "unsupported key: conf.yml format: yml"},
      {"conf.toml", "a = 1\n", "unsupported key: conf.toml format: toml"},
      {"conf.YAML", "a: 1\n", "unsupported key: conf.YAML format: YAML"},
      {"conf", "a: 1\n", "unsupported key: conf format: "},
      {"conf.yaml", "a: [unclosed\n", "yaml: "},
      {"conf.yaml", "- 1\n- 2\n", "yaml: the top of a configuration document must be a map"},
      {"conf.json", "[1]", "json: the top of a configuration document must be an object"},
      {"conf.json", "{\"a\":", "json"},
  };
  for (const auto& c : cases) {
    auto doc = ParseDocument(c.key, FormatOf(c.key), c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(doc.ok()) << c.key << ": " << doc.error().Text();
    } else {
      ASSERT_FALSE(doc.ok()) << c.key << " " << c.text;
      // rfind with position 0 finds the text only at the very start, so "yaml: " accepts whatever
      // detail follows it. A key without a dot, such as "conf", has an empty format, and its
      // message ends after "format: ".
      EXPECT_EQ(doc.error().Text().rfind(c.error, 0), 0u) << doc.error().Text();
    }
  }
}

}  // namespace
}  // namespace computed::config
