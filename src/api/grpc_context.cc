/*
 * Stores and reads a call's gRPC metadata under one context key: what GetGrpcContext puts there,
 * OutgoingMetadata hands back as a copy.
 */
#include "api/grpc_context.h"

#include <algorithm>
#include <cctype>

namespace computed::api {

util::Context GetGrpcContext(const util::Context& ctx, const util::Metadata& metadata) {
  util::Metadata lowered;
  for (const auto& [key, value] : metadata) {
    std::string name = key;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Keys that differ in case alone collapse into one entry, and the one iterated last wins.
    lowered[std::move(name)] = value;
  }
  return ctx.WithValue(util::ContextKey::kMetadata, std::move(lowered));
}

util::Metadata OutgoingMetadata(const util::Context& ctx) {
  const auto* value = ctx.Value(util::ContextKey::kMetadata);
  if (value == nullptr) return {};
  const auto* metadata = std::get_if<util::Metadata>(value);
  return metadata ? *metadata : util::Metadata{};
}

}  // namespace computed::api
