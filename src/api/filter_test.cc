/*
 * Checks which candidates the Metadata filter lets through and what it writes to the log.
 * PassingAddresses turns instances into nodes whose addresses carry their index, runs the filter
 * and returns the surviving addresses, so that a result such as host0:1, host2:1 shows both which
 * instances passed and in what order. The log test drives the same helper while the default logger
 * writes to a string stream.
 */
#include "api/filter.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "log/logger.h"

namespace computed::api {
namespace {

using TextMap = std::map<std::string, std::string>;

std::vector<std::string> PassingAddresses(const TextMap& wanted, const std::vector<Instance>& instances) {
  std::vector<Node> nodes;
  for (size_t i = 0; i < instances.size(); ++i) {
    // The node points into `instances`, which belongs to the caller and so outlives the filter
    // run.
    nodes.push_back(Node{"grpc", "host" + std::to_string(i) + ":1", &instances[i]});
  }
  std::vector<std::string> addresses;
  for (const auto& node : Metadata(wanted)(util::Context::Background(), nodes)) addresses.push_back(node.address);
  return addresses;
}

Instance WithMetadata(TextMap metadata) {
  Instance instance;
  instance.metadata = std::move(metadata);
  return instance;
}

TEST(NodeFilterTest, PassRule) {
  const TextMap ab = {{"a", "1"}, {"b", "2"}};
  struct Case {
    const char* name;
    TextMap wanted;
    std::vector<Instance> instances;
    std::vector<std::string> passing;
  };
  const Case cases[] = {
      {"subset of the wanted passes", ab, {WithMetadata({{"a", "1"}})}, {"host0:1"}},
      {"all wanted passes", ab, {WithMetadata(ab)}, {"host0:1"}},
      {"an entry not wanted drops", ab, {WithMetadata({{"a", "1"}, {"c", "3"}})}, {}},
      {"another value drops", ab, {WithMetadata({{"a", "2"}})}, {}},
      {"no metadata drops", ab, {WithMetadata({})}, {}},
      {"nothing wanted passes all", {}, {WithMetadata({}), WithMetadata({{"c", "3"}})}, {"host0:1", "host1:1"}},
      {"order kept",
       ab,
       {WithMetadata({{"b", "2"}}), WithMetadata({}), WithMetadata({{"a", "1"}}), WithMetadata({{"a", "1"}, {"b", "2"}})},
       {"host0:1", "host2:1", "host3:1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PassingAddresses(c.wanted, c.instances), c.passing) << c.name;
  }
}

TEST(NodeFilterTest, LogsTheWantedMetadataAndEveryCandidate) {
  std::ostringstream captured;
  auto previous = log::Default().Output();
  log::Default().SetOutput(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  // The first instance fails on b:2 and the second has no metadata, yet both must appear in the
  // log.
  PassingAddresses({{"a", "1"}}, {WithMetadata({{"a", "1"}, {"b", "2"}}), WithMetadata({})});
  // Put back before `captured` is destroyed, because the sink holds a reference to it and the
  // default logger outlives this test.
  log::Default().SetOutput(previous);

  const std::string text = captured.str();
  EXPECT_NE(text.find("metadata map[a:1]"), std::string::npos) << text;
  EXPECT_NE(text.find("client metadata nodes, Scheme: grpc, Metadata: map[a:1 b:2], Address: host0:1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("client metadata nodes, Scheme: grpc, Metadata: map[], Address: host1:1"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace computed::api
