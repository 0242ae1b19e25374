/*
 * Builds the node filter that keeps the backend instances whose metadata fits the client's.
 * Metadata returns a closure over the wanted pairs; on each use it logs the context and every
 * candidate, then returns the accepted nodes in their original order, possibly none.
 */
#include "api/filter.h"

#include <chrono>
#include <utility>

#include "json/value.h"
#include "log/logger.h"
#include "util/format.h"

namespace computed::api {
namespace {

// Maps print as the log lines expect them: map[a:1 b:2].
json::Value AsValue(const std::map<std::string, std::string>& map) {
  json::Object object;
  for (const auto& [key, value] : map) object.emplace(key, json::Value(value));
  return json::Value(std::move(object));
}

// What a log line shows of a call's context.
std::string Describe(const util::Context& ctx) {
  std::string out = "{";
  auto add = [&](std::string_view name, const std::string& value) {
    // Unset values are left out, so a context with only a trace id prints "{trace_id:t1}".
    if (value.empty()) return;
    if (out.size() > 1) out += ' ';
    out += name;
    out += ':';
    out += value;
  };
  add("trace_id", ctx.TraceID());
  add("user_id", ctx.UserID());
  add("tag", ctx.Tag());
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - util::Context::Clock::now());
    add("deadline_in", std::to_string(left.count()) + "ms");
  }
  out += '}';
  return out;
}

// Each pair the node declares must be among the wanted ones, not the reverse. With zone=a and
// env=x wanted, a node with just zone=a passes, one that adds rack=3 fails, and one without
// metadata fails.
bool Passes(const std::map<std::string, std::string>& wanted, const std::map<std::string, std::string>& own) {
  if (own.empty()) return false;
  for (const auto& [key, value] : own) {
    auto it = wanted.find(key);
    if (it == wanted.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace

NodeFilter Metadata(std::map<std::string, std::string> wanted) {
  // Converted once, before the map is moved into the closure.
  json::Value printed = AsValue(wanted);
  return [wanted = std::move(wanted), printed = std::move(printed)](const util::Context& ctx,
                                                                    const std::vector<Node>& nodes) {
    auto entry = log::WithContext(ctx);
    entry.Infof("client context: %+v metadata %+v", Describe(ctx), printed);
    std::vector<Node> passed;
    passed.reserve(nodes.size());
    for (const auto& node : nodes) {
      const auto& own = node.instance->metadata;
      entry.Infof("client metadata nodes, Scheme: %s, Metadata: %+v, Address: %s", node.scheme, AsValue(own),
                  node.address);
      // With nothing wanted, nodes without metadata pass as well.
      if (wanted.empty() || Passes(wanted, own)) passed.push_back(node);
    }
    return passed;
  };
}

}  // namespace computed::api
