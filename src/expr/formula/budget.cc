/*
 * Charges an evaluation for its work; the first refusal empties the budget, so every later nonzero
 * charge fails too.
 */
#include "expr/formula/budget.h"

#include "expr/formula/messages.h"
#include "util/format.h"

namespace computed::expr::formula {

util::Status Budget::Spend(uint64_t units) {
  if (units > left_) {
    left_ = 0;
    return util::Errorf(kOverBudget, limit_);
  }
  left_ -= units;
  return util::Ok();
}

}  // namespace computed::expr::formula
