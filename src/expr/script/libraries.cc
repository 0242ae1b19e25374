#include "expr/script/libraries.h"

#include "expr/script/engine.h"
#include "expr/script/js_string.h"
#include "expr/script/resources.h"
#include "util/format.h"

namespace computed::expr::script {
namespace {

constexpr const char* kFiles[] = {
    "packages/buffer.js", "packages/lodash.js",    "packages/crypto-js.js", "packages/moment.js",
    "packages/xml-js.js", "packages/formulajs.js", "packages/iconv-lite.js",
};

// Owns the engine strings of the libraries.
struct LoadedLibraries {
  std::vector<Library> list;
  LoadedLibraries() = default;
  LoadedLibraries(LoadedLibraries&& other) noexcept : list(std::move(other.list)) {}
  LoadedLibraries(const LoadedLibraries&) = delete;
  ~LoadedLibraries() {
    for (const Library& library : list) {
      JSStringRelease(library.source);
      JSStringRelease(library.url);
    }
  }
};

util::Result<LoadedLibraries> Load() {
  LoadedLibraries loaded;
  std::vector<Library>& libraries = loaded.list;
  // The engine offers no compiled form that outlives its interpreter, so what
  // is done once is the conversion into engine strings and a syntax check.
  InitEngine();
  JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
  for (const char* file : kFiles) {
    std::optional<std::string_view> text = FindResource(file);
    if (!text) {
      JSGlobalContextRelease(context);
      return util::Errorf("read %s err,%s", file, "no such resource");
    }
    libraries.push_back(Library{file, NewJsString(*text), NewJsString(file)});
    const Library& library = libraries.back();
    JSValueRef exception = nullptr;
    if (!JSCheckScriptSyntax(context, library.source, library.url, 1, &exception)) {
      std::string reason = ExceptionText(context, exception);
      JSGlobalContextRelease(context);
      return util::Errorf("compile %s err,%s", file, reason);
    }
  }
  JSGlobalContextRelease(context);
  return loaded;
}

}  // namespace

util::Result<const std::vector<Library>*> Libraries() {
  // Loaded once and kept for the life of the process.
  static const util::Result<LoadedLibraries> loaded = Load();
  if (!loaded.ok()) return loaded.error();
  return &loaded->list;
}

}  // namespace computed::expr::script
