#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "expr/jsonlogic/limits.h"
#include "json/value.h"
#include "util/error.h"

namespace computed::expr::jsonlogic {

inline constexpr char kApplyFailedMessage[] = "动态属性计算规则计算公式计算失败:%s";
inline constexpr char kDecodeFailedMessage[] = "动态属性计算规则计算公式解码计算结果失败:%s";

// What evaluating a computed tag's rule came to.
struct RecoverResult {
  json::Value value;                 // the result; null unless completed without error
  bool completed = true;             // false when the evaluation broke off
  std::optional<util::Error> error;  // unreadable input or an unreadable result
};

// Runs Apply on the rule and data texts into a buffer of its own and reads
// the result back, as the computation pipeline needs it:
//  - input that cannot be read: an error with kApplyFailedMessage;
//  - a result that cannot be read back (nothing written for a NaN or an
//    infinity): an error with kDecodeFailedMessage;
//  - an evaluation that broke off: not completed, null, no error (the reason
//    is not kept);
//  - otherwise the value.
// `written`, when given, receives what Apply wrote.
RecoverResult jsonlogicApplyWithRecoverInterface(std::string_view rule, std::string_view data,
                                                 const Limits& limits = {}, std::string* written = nullptr);

}  // namespace computed::expr::jsonlogic
