#pragma once

#include "util/context.h"

namespace computed::api {

// A context whose outgoing gRPC metadata is exactly `metadata`, keys
// lower-cased; metadata that `ctx` carried is replaced, not merged.
util::Context GetGrpcContext(const util::Context& ctx, const util::Metadata& metadata);

// The outgoing gRPC metadata that `ctx` carries (empty when none).
util::Metadata OutgoingMetadata(const util::Context& ctx);

}  // namespace computed::api
