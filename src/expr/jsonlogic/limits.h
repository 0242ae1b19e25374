#pragma once

#include <cstddef>

namespace computed::expr::jsonlogic {

// Bounds on one evaluation. Rules are written by platform users, so a rule
// must not be able to overflow the stack, exhaust memory or run for ever; an
// evaluation that would cross a bound aborts like any other failed rule.
struct Limits {
  // Deepest nesting of rules under evaluation, counting the objects and lists
  // of a per-element rule while it is prepared. Hand-written rules stay far
  // below it.
  size_t max_depth = 128;
  // Bytes of values that one evaluation may build in all, copies of the data
  // included (a "set" nested in itself doubles its object at every level).
  size_t max_built_bytes = size_t{16} << 20;
  // Rules that one evaluation may apply in all, repetitions for the elements
  // of a list included (nested "all" rules over literal lists multiply).
  size_t max_steps = 1'000'000;
};

}  // namespace computed::expr::jsonlogic
