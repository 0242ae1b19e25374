#pragma once

#include <optional>
#include <string_view>

namespace computed::expr::script {

// The resource file `name` embedded into the binary at build time (the library
// bundles, "packages/buffer.js" ... "packages/iconv-lite.js"), if any.
std::optional<std::string_view> FindResource(std::string_view name);

}  // namespace computed::expr::script
