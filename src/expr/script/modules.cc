/*
 * Finds and reads the files that scripts load by name, from one folder set for the whole process.
 * SetModulesFolder stores that folder in canonical form under a mutex; ReadModule copies it once,
 * builds candidate paths and returns the first that opens as a regular file inside it. With no
 * folder set, a lookup ends before it touches the disk.
 */
#include "expr/script/modules.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace computed::expr::script {
namespace {

namespace fs = std::filesystem;

std::mutex folder_mutex;
fs::path modules_folder;  // canonical, or empty

fs::path Folder() {
  std::lock_guard lock(folder_mutex);
  return modules_folder;
}

// Compares whole components, so /m/lib2 is not inside /m/lib. Both paths must be canonical, since
// a ".." is compared here as an ordinary name.
bool Inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_end] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

}  // namespace

void SetModulesFolder(const fs::path& folder) {
  std::error_code error;
  fs::path canonical = folder.empty() ? fs::path() : fs::canonical(folder, error);
  std::lock_guard lock(folder_mutex);
  // A folder that cannot be resolved leaves none set, not the previous one.
  modules_folder = error ? fs::path() : canonical;
}

std::optional<ModuleFile> ReadModule(std::string_view name, std::string_view from_folder) {
  fs::path folder = Folder();
  if (folder.empty() || name.empty()) return std::nullopt;
  fs::path request(name);
  if (request.is_absolute()) return std::nullopt;
  std::vector<fs::path> bases;
  if (name.starts_with("./") || name.starts_with("../")) {
    bases.push_back(from_folder.empty() ? folder : fs::path(from_folder));
  } else {
    bases.push_back(folder);
    bases.push_back(folder / "node_modules");
  }
  for (const fs::path& base : bases) {
    fs::path stem = base / request;
    for (const fs::path& candidate :
         {stem, fs::path(stem.string() + ".js"), fs::path(stem.string() + ".json"), stem / "index.js"}) {
      std::error_code error;
      // Fails for a missing path, and resolves links and ".." before Inside compares.
      fs::path canonical = fs::canonical(candidate, error);
      if (error || !fs::is_regular_file(canonical, error) || !Inside(canonical, folder)) continue;
      std::ifstream in(canonical, std::ios::binary);
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      return ModuleFile{canonical.string(), canonical.parent_path().string(), text.str()};
    }
  }
  return std::nullopt;
}

}  // namespace computed::expr::script
