#pragma once

#include <new>
#include <stdexcept>

#include "expr/jsonlogic/abort.h"
#include "expr/jsonlogic/evaluation.h"
#include "expr/jsonlogic/limits.h"
#include "json/value.h"
#include "util/error.h"
#include "util/result.h"

namespace computed::expr::jsonlogic {

// An aborted evaluation as an error, marked by the Aborted detail.
util::Error AbortedError(const char* reason);

// Runs `body` on a fresh Evaluation within `limits`, and turns whatever ends
// it early into an aborted error: the only place where aborts are caught.
template <class Body>
util::Result<json::Value> EvaluateGuarded(const Limits& limits, Body&& body) {
  try {
    Evaluation evaluation(limits);
    return body(evaluation);
  } catch (const Abort& abort) {
    return AbortedError(abort.what());
  } catch (const std::bad_alloc&) {
    return AbortedError("out of memory");
  } catch (const std::length_error&) {
    return AbortedError("a value is too long");
  }
}

}  // namespace computed::expr::jsonlogic
