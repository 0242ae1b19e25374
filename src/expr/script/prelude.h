#pragma once

namespace computed::expr::script {

// A function expression that, called with the host object, installs the
// globals require and console and the crypto.getRandomValues that crypto-js
// needs. The host object offers write(line), readModule(name, fromFolder) and
// getRandomValues(typedArray).
extern const char kPrelude[];

}  // namespace computed::expr::script
