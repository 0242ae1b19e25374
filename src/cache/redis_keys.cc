/*
 * Builds the text of the Redis keys and hash fields by handing their parts, in a fixed order, to
 * Joined. The separator is ':' except in ModelValuesField, which uses '|'. Parts go in as they
 * come, so an empty one still takes its place between separators.
 */
#include "cache/redis_keys.h"

#include <initializer_list>

namespace computed::cache {
namespace {

// The list must not be empty, or the unsigned count below would wrap. For {"p1", "user"} the size
// is 1 + 2 + 4 = 7, the length of "p1:user", so the appends need no second allocation.
std::string Joined(std::initializer_list<std::string_view> parts, char separator) {
  size_t size = parts.size() - 1;
  for (std::string_view part : parts) size += part.size();
  std::string joined;
  joined.reserve(size);
  // A flag rather than a test for empty text: {"", "user"} must give ":user", not "user".
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) joined += separator;
    first = false;
    joined += part;
  }
  return joined;
}

}  // namespace

std::string RecordHashKey(std::string_view project, std::string_view name) { return Joined({project, name}, ':'); }

std::string GroupUsersKey(std::string_view project, std::string_view group, std::string_view kind) {
  return Joined({project, group, kind}, ':');
}

std::string LockKey(std::string_view hash_key) { return Joined({hash_key, "lock"}, ':'); }

std::string DeviceValuesKey(std::string_view project, std::string_view model, std::string_view device) {
  return Joined({project, model, device, "data"}, ':');
}

std::string ModelValuesKey(std::string_view project, std::string_view model) {
  return Joined({project, model, "data"}, ':');
}

std::string ModelValuesField(std::string_view device, std::string_view tag) { return Joined({device, tag}, '|'); }

std::string HandoverKey(std::string_view server_name, uint32_t partition) {
  // The temporary number text lives until the whole return expression ends, so the view of it
  // stays valid inside Joined.
  return Joined({server_name, "cluster", "handover", std::to_string(partition)}, ':');
}

std::string ReceiptsKey(std::string_view server_name, std::string_view project, std::string_view model) {
  return Joined({server_name, "cluster", "receipts", project, model}, ':');
}

std::string SupervisionStateField(std::string_view kind, std::string_view supervision_key) {
  return Joined({kind, supervision_key}, ':');
}

std::string WarnedKey(std::string_view server_name, std::string_view kind, std::string_view supervision_key) {
  return Joined({server_name, "cluster", "warned", kind, supervision_key}, ':');
}

}  // namespace computed::cache
