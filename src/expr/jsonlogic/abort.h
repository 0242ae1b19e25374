#pragma once

#include <exception>

namespace computed::expr::jsonlogic {

// Ends the whole evaluation at once. Thrown deep inside the evaluator and
// caught only at its public entry points, which turn it into an error marked
// as not completed; no partial result survives.
class Abort : public std::exception {
 public:
  explicit Abort(const char* reason) : reason_(reason) {}
  const char* what() const noexcept override { return reason_; }

 private:
  const char* reason_;
};

[[noreturn]] inline void Fail(const char* reason) { throw Abort(reason); }

}  // namespace computed::expr::jsonlogic
