#pragma once

#include <string>
#include <string_view>

namespace computed::cache {

// The key of a tag's latest value in a project's TagValCache:
// "<model>|<device>|<tag>".
std::string ValueKey(std::string_view model, std::string_view device, std::string_view tag);
// The same written into `buffer`, whose room is reused; a view of it.
std::string_view ValueKeyInto(std::string& buffer, std::string_view model, std::string_view device,
                              std::string_view tag);

}  // namespace computed::cache
