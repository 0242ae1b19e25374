/*
 * Loads the bundled JavaScript libraries and compiles them to stencils for the script threads. The
 * source texts are read once for the process and shared between threads, while each thread
 * compiles its own stencils on first use and keeps them. A failure is kept the same way, so later
 * calls report the same error without trying again.
 */
#include "expr/script/libraries.h"

#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/SourceText.h>
#include <jsapi.h>

#include <optional>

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
  for (const char* file : kFiles) {
    std::optional<std::string_view> text = FindResource(file);
    if (!text) return util::Errorf("read %s err,%s", file, "no such resource");
    libraries.push_back(Library{file, *text});
  }
  return libraries;
}

using Compiled = std::vector<RefPtr<JS::Stencil>>;

util::Result<Compiled> Compile(JSContext* context, const std::vector<Library>& libraries) {
  Compiled compiled;
  for (const Library& library : libraries) {
    JS::CompileOptions options(context);
    LibraryOptions(options, library);
    JS::SourceText<mozilla::Utf8Unit> source;
    RefPtr<JS::Stencil> stencil;
    // Borrowed means the engine takes no ownership of the text, so `library` has to outlive the
    // compilation; the entries from Libraries() last as long as the process.
    if (source.init(context, library.source.data(), library.source.size(), JS::SourceOwnership::Borrowed)) {
      stencil = JS::CompileGlobalScriptToStencil(context, options, source);
    }
    if (stencil == nullptr) {
      JS::RootedValue exception(context);
      std::string reason = "out of memory";
      // The default reason stands when the engine failed without an exception to fetch. Otherwise
      // the exception is cleared first, since ExceptionText needs a context with none pending.
      if (JS_GetPendingException(context, &exception)) {
        JS_ClearPendingException(context);
        reason = ExceptionText(context, exception);
      }
      JS_ClearPendingException(context);
      return util::Errorf("compile %s err,%s", library.file, reason);
    }
    compiled.push_back(std::move(stencil));
  }
  return compiled;
}

}  // namespace

// The file name becomes the source name in stack frames, so FrameLine passes over library frames
// and finds the user's line.
void LibraryOptions(JS::CompileOptions& options, const Library& library) {
  options.setFileAndLine(library.file.c_str(), 1);
}

util::Result<const std::vector<Library>*> Libraries() {
  // Read once and kept for the life of the process.
  static const util::Result<std::vector<Library>> loaded = Load();
  if (!loaded.ok()) return loaded.error();
  return &*loaded;
}

util::Result<const Compiled*> CompiledLibraries(JSContext* context) {
  // A script thread's context lives as long as the process, and so does
  // what it compiled.
  thread_local std::optional<util::Result<Compiled>> compiled;
  if (!compiled) {
    auto libraries = Libraries();
    if (!libraries.ok()) return libraries.error();
    compiled.emplace(Compile(context, **libraries));
  }
  if (!compiled->ok()) return compiled->error();
  return &**compiled;
}

}  // namespace computed::expr::script
