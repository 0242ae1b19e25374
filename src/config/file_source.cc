/*
 * Reads settings from one file or from a whole directory. FileSource::Load picks the route by
 * stat; LoadDirectory then collects and sorts names and passes each to LoadFile, merging the
 * results in turn. The first file that fails ends the load with its error, and system failures
 * carry the operation and path.
 */
#include "config/file_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "config/document.h"
#include "config/merge.h"
#include "util/format.h"

namespace computed::config {
namespace {

// "open <path>: no such file or directory", as the system's messages read.
util::Error SystemError(std::string_view operation, std::string_view path, int error) {
  std::string reason = std::strerror(error);
  // Turns "No such file" into "no such file"; the cast to unsigned char keeps tolower defined for
  // bytes above 127.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return util::Errorf("%s %s: %s", operation, path, reason);
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

util::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string content;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again.
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

util::Result<json::Object> LoadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  auto content = ReadAll(fd, path);
  ::close(fd);
  if (!content) return content.error();
  // Takes the format from the file name alone: in "conf.d/app" the dot belongs to the directory,
  // and "app" has no format.
  std::string_view name = BaseName(path);
  return ParseDocument(name, FormatOf(name), *content);
}

util::Result<json::Object> LoadDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return SystemError("open", path, errno);
  std::vector<std::string> files;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat info;
    std::string file = path + "/" + name;
    // A failed stat does not skip the entry, so a dangling link surfaces as an open error in
    // LoadFile.
    if (::stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    files.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir gives no set order. Sorting is by bytes, so "10.yaml" comes before "2.yaml" and the
  // latter overrides.
  std::sort(files.begin(), files.end());

  json::Object merged;
  for (const auto& name : files) {
    auto settings = LoadFile(path + "/" + name);
    if (!settings) return settings.error();
    MergeSettings(merged, std::move(*settings));
  }
  return merged;
}

}  // namespace

util::Result<json::Object> FileSource::Load() {
  struct stat info;
  if (::stat(path_.c_str(), &info) != 0) return SystemError("open", path_, errno);
  if (S_ISDIR(info.st_mode)) return LoadDirectory(path_);
  return LoadFile(path_);
}

}  // namespace computed::config
