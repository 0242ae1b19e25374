#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace computed::expr::script {

// The folder under which `require` may load files; empty (the default) allows
// none, so scripts can reach only the built-in modules.
void SetModulesFolder(const std::filesystem::path& folder);

struct ModuleFile {
  std::string path;    // the file's canonical path
  std::string folder;  // the folder holding it, against which it resolves its own requires
  std::string source;
};

// Resolves `name` the CommonJS way ("./x" and "../x" against `from_folder`,
// other names against the modules folder and its node_modules; then the name
// itself, with ".js", with ".json", and as a folder with "index.js") and reads
// it. Nothing is found outside the modules folder.
std::optional<ModuleFile> ReadModule(std::string_view name, std::string_view from_folder);

}  // namespace computed::expr::script
