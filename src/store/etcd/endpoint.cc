/*
 * Turns configuration and key strings into the forms etcd calls need: an address for gRPC to dial,
 * and the exclusive upper bound of a prefix range.
 */
#include "store/etcd/endpoint.h"

#include "util/format.h"

namespace computed::store::etcd {

util::Result<std::string> GrpcTarget(std::string_view endpoint) {
  std::string_view address = endpoint;
  if (address.starts_with("http://")) address.remove_prefix(7);
  if (address.find("://") != std::string_view::npos) {
    return util::Errorf("etcd endpoint %s: only plain host:port or http:// endpoints are supported", endpoint);
  }
  while (address.ends_with('/')) address.remove_suffix(1);
  if (address.empty()) return util::Errorf("etcd endpoint %s: no address", endpoint);
  return std::string(address);
}

std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Read as a signed char, 0xff would be -1, pass the test below and wrap to 0.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

}  // namespace computed::store::etcd
