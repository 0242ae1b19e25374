#pragma once

#include <map>
#include <string>

#include "expr/formula/rational.h"

namespace computed::expr::formula {

// The shared true (1) and false (0) that comparisons return.
const Rational& RatTrue();
const Rational& RatFalse();

// The variables every parser starts with: pi, tau, phi, e, true and false.
// Built once and never changed afterwards.
using Variables = std::map<std::string, Rational, std::less<>>;
const Variables& defaultVariables();

}  // namespace computed::expr::formula
