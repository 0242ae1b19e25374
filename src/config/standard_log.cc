/*
 * Builds the stamped line in memory and writes it with one fwrite call, so lines logged by several
 * threads of the process do not mix.
 */
#include "config/standard_log.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace computed::config {

void StandardLog(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (!line.ends_with('\n')) line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace computed::config
