// Every metric that docs/dashboard.json and docs/alerts.yml query is one the
// service exposes, so that neither rots when a metric is renamed.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

#include "json/reader.h"
#include "metrics/service_exposition.h"
#include "promql_names.h"
#include "support/process.h"
#include "support/servers.h"

namespace computed {
namespace {

// Reads the whole file through its buffer, which leaves the state of `in` as opening it set it. A
// file that cannot be opened has the fail bit but not the end-of-file bit, so the check below
// fails, and the caller gets an empty text.
std::string ReadDoc(const std::string& name) {
  std::ifstream in(COMPUTED_SOURCE_DIR "/docs/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << name;
  return text.str();
}

// The names of the samples the service writes (histograms as their _bucket,
// _sum and _count series).
std::set<std::string> ExposedNames() {
  // Metrics that have counted nothing will do, since the names are kept and the values dropped.
  metrics::ServiceMetrics none;
  std::istringstream lines(metrics::WriteServiceMetrics(none, "test"));
  std::set<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    // Lines starting with # are the HELP and TYPE comments of the exposition format.
    if (line.empty() || line[0] == '#') continue;
    // The name ends at its labels or, without labels, at the space before the value:
    // x_bucket{le="1"} 0 gives x_bucket.
    names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

// Every text under a key "expr", and every query of a query variable.
void CollectDashboardQueries(const json::Value& value, std::vector<std::string>& queries) {
  // Walks the tree depth first, so queries are found however deeply panels are nested. Texts and
  // numbers are neither object nor array and end the recursion.
  if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      if (key == "expr" && member.is_string()) queries.push_back(member.as_string());
      if (key == "definition" && member.is_string()) queries.push_back(member.as_string());
      CollectDashboardQueries(member, queries);
    }
  } else if (value.is_array()) {
    for (const auto& element : value.as_array()) CollectDashboardQueries(element, queries);
  }
}

// Series that Prometheus itself makes for every target.
const std::set<std::string> kScrapeSeries = {"up"};

void ExpectExposed(const std::string& doc, const std::vector<std::string>& queries) {
  const std::set<std::string> exposed = ExposedNames();
  // Without queries the loop would pass unnoticed, for example after a change of the keys they are
  // stored under.
  ASSERT_FALSE(queries.empty()) << doc;
  for (const auto& query : queries) {
    auto names = testing::PromqlMetricNames(query);
    // A query whose only metric is a Grafana variable yields no name, so it is reported here
    // instead of passing unchecked.
    EXPECT_FALSE(names.empty()) << doc << ": a query of no metric: " << query;
    for (const auto& name : names) {
      EXPECT_TRUE(exposed.contains(name) || kScrapeSeries.contains(name))
          << doc << ": " << name << " is not a metric of the service, in: " << query;
    }
  }
}

// The label_values case shows that the label, instance, comes back as if it were a metric; the
// dashboard test therefore cuts it off before it asks for names.
TEST(PromqlMetricNamesTest, FindsTheSelectedMetricsOnly) {
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {"up == 0", {"up"}},
      {"sum by (le, job) (rate(a_bucket{job=~\"$job\", le!=\"x y\"}[$__rate_interval]))", {"a_bucket"}},
      {"histogram_quantile(0.99, sum without (instance) (rate(b_bucket[5m]))) > 0.5", {"b_bucket"}},
      {"time() - c_seconds > 600", {"c_seconds"}},
      {"d == 0 and on (job) max by (job) (e) > 0 or f offset 1d", {"d", "e", "f"}},
      {"x / ignoring(kind) group_left(topic) y * 1e-3", {"x", "y"}},
      {"label_values(computed_build_info{job=~\"$job\"}, instance)", {"computed_build_info", "instance"}},
      {"rate(${metric}[5m])", {}},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(testing::PromqlMetricNames(expr), want) << expr;
}

TEST(MetricsInDocsTest, TheDashboardQueriesOnlyExposedMetrics) {
  auto dashboard = json::Parse(ReadDoc("dashboard.json"));
  ASSERT_TRUE(dashboard.ok()) << dashboard.error().Text();
  std::vector<std::string> queries;
  CollectDashboardQueries(*dashboard, queries);
  // label_values(metric, label): the label is not a metric.
  for (auto& query : queries) {
    // Cuts at the last comma, as the matchers before it may contain commas of their own. What
    // remains lacks its closing parenthesis, which the name scanner does not mind. With no comma,
    // rfind gives npos and the query stays whole.
    if (query.starts_with("label_values(")) query = query.substr(0, query.rfind(','));
  }
  ExpectExposed("dashboard.json", queries);
}

// The text of `query` with Grafana's variables as Prometheus would see them.
std::string AsPrometheusSees(std::string query) {
  // The interval has to be replaced because [$__rate_interval] is no valid range. The other two
  // are matched with their quotes, so job=~"$job" becomes job=~".*".
  const std::pair<std::string, std::string> variables[] = {
      {"$__rate_interval", "5m"}, {"\"$job\"", "\".*\""}, {"\"$instance\"", "\".*\""}};
  for (const auto& [variable, value] : variables) {
    // The search resumes behind the inserted value, so replaced text is not scanned again and the
    // loop ends.
    for (size_t at = query.find(variable); at != std::string::npos; at = query.find(variable, at + value.size())) {
      query.replace(at, variable.size(), value);
    }
  }
  return query;
}

TEST(MetricsInDocsTest, TheDashboardQueriesArePromql) {
  auto dashboard = json::Parse(ReadDoc("dashboard.json"));
  ASSERT_TRUE(dashboard.ok()) << dashboard.error().Text();
  std::vector<std::string> queries;
  CollectDashboardQueries(*dashboard, queries);
  // Each query as a recording rule, for promtool to parse.
  YAML::Emitter rules;
  rules << YAML::BeginMap << YAML::Key << "groups" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  rules << YAML::Key << "name" << YAML::Value << "dashboard" << YAML::Key << "rules" << YAML::Value << YAML::BeginSeq;
  int n = 0;
  for (const auto& query : queries) {
    if (query.starts_with("label_values(")) continue;  // Grafana's own function
    // `n` makes each record name distinct and also counts the rules written, for the check below
    // the loop.
    rules << YAML::BeginMap << YAML::Key << "record" << YAML::Value << "dashboard:query" + std::to_string(n++);
    rules << YAML::Key << "expr" << YAML::Value << AsPrometheusSees(query) << YAML::EndMap;
  }
  rules << YAML::EndSeq << YAML::EndMap << YAML::EndSeq << YAML::EndMap;
  // Guards against a nearly empty rules file, which promtool would accept.
  ASSERT_GT(n, 20);
  computed::testing::TempDir dir;
  std::string path = dir.Write("dashboard_rules.yml", rules.c_str());
  std::string output;
  // The shell is there for 2>&1, so that promtool's complaints are in the output shown on failure.
  // promtool must be on the PATH.
  const std::string command = "promtool check rules '" + path + "' 2>&1";
  EXPECT_EQ(computed::testing::RunCommand({"/bin/sh", "-c", command}, &output), 0) << output;
}

TEST(MetricsInDocsTest, TheAlertRulesQueryOnlyExposedMetrics) {
  YAML::Node rules = YAML::Load(ReadDoc("alerts.yml"));
  std::vector<std::string> queries;
  for (const auto& group : rules["groups"]) {
    // A rule without "expr" makes as() throw, which gtest reports as a failure of this test.
    for (const auto& rule : group["rules"]) queries.push_back(rule["expr"].as<std::string>());
  }
  ExpectExposed("alerts.yml", queries);
}

}  // namespace
}  // namespace computed
