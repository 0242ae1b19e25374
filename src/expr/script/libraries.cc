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

util::Result<std::vector<Library>> Load() {
  std::vector<Library> libraries;
  // The engine offers no compiled form that outlives its interpreter, so what
  // is done once is the conversion into engine strings and a syntax check.
  InitEngine();
  JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
  for (const char* file : kFiles) {
    std::optional<std::string_view> text = FindResource(file);
    if (!text) return util::Errorf("read %s err,%s", file, "no such resource");
    Library library{file, NewJsString(*text), NewJsString(file)};
    JSValueRef exception = nullptr;
    if (!JSCheckScriptSyntax(context, library.source, library.url, 1, &exception)) {
      std::string reason = ExceptionText(context, exception);
      JSGlobalContextRelease(context);
      return util::Errorf("compile %s err,%s", file, reason);
    }
    libraries.push_back(library);
  }
  JSGlobalContextRelease(context);
  return libraries;
}

}  // namespace

util::Result<const std::vector<Library>*> Libraries() {
  // Loaded once and kept for the life of the process.
  static const util::Result<std::vector<Library>> loaded = Load();
  if (!loaded.ok()) return loaded.error();
  return &*loaded;
}

}  // namespace computed::expr::script
