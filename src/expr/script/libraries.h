#pragma once

#include <js/TypeDecls.h>
#include <js/experimental/JSStencil.h>
#include <mozilla/RefPtr.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace computed::expr::script {

// One library bundle.
struct Library {
  std::string file;         // its resource name, such as "packages/lodash.js"
  std::string_view source;  // its text, embedded in the binary
};

// The seven library bundles in the order every interpreter runs them, read
// from the resources on the first call; a failure ("read %s err,%s") is
// returned by every call.
util::Result<const std::vector<Library>*> Libraries();

// The libraries compiled once for the calling script thread's context (the
// engine instantiates compiled code only within the context that compiled
// it), in their order, when the first interpreter there uses them (about
// 2.6 MiB a thread); a failure ("compile %s err,%s") is returned by every
// later call on the thread.
util::Result<const std::vector<RefPtr<JS::Stencil>>*> CompiledLibraries(JSContext* context);

// The compile options under which a library is compiled and instantiated.
void LibraryOptions(JS::CompileOptions& options, const Library& library);

}  // namespace computed::expr::script
