#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>
#include <vector>

#include "util/result.h"

namespace computed::expr::script {

// One library bundle, ready to run in an interpreter.
struct Library {
  std::string file;     // its resource name, such as "packages/lodash.js"
  JSStringRef source;   // its text as an engine string, made once per process
  JSStringRef url;      // the name under which its errors are reported
};

// The seven library bundles in the order every interpreter runs them. They are
// read from the resources and syntax-checked on the first call; a failure
// ("read %s err,%s" or "compile %s err,%s") is returned by every call.
util::Result<const std::vector<Library>*> Libraries();

}  // namespace computed::expr::script
