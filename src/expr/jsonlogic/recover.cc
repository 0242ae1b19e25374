#include "expr/jsonlogic/recover.h"

#include "expr/jsonlogic/apply_and_write.h"
#include "expr/jsonlogic/first_value.h"
#include "expr/jsonlogic/jsonlogic.h"
#include "util/format.h"

namespace computed::expr::jsonlogic {

RecoverResult jsonlogicApplyWithRecoverInterface(std::string_view rule, std::string_view data, const Limits& limits,
                                                 std::string* written) {
  std::string buffer;
  auto evaluated = ApplyAndWrite(rule, data, buffer, limits);
  if (written != nullptr) *written = buffer;
  RecoverResult result;
  if (!evaluated) {
    if (IsAborted(evaluated.error())) {
      result.completed = false;
    } else {
      result.error = util::Wrapf(evaluated.error(), kApplyFailedMessage, evaluated.error().Text());
    }
    return result;
  }
  // Reading back a written number, boolean or null gives that very value (the
  // writer's floats read back exactly), so the reader is spared for them.
  // Texts, lists and objects are read back from what was written.
  if (!buffer.empty() && (evaluated->get_if<double>() || evaluated->is_bool() || evaluated->is_null())) {
    result.value = std::move(*evaluated);
    return result;
  }
  auto value = ReadFirstValue(buffer);
  if (!value) {
    result.error = util::Wrapf(value.error(), kDecodeFailedMessage, value.error().Text());
  } else {
    result.value = std::move(*value);
  }
  return result;
}

}  // namespace computed::expr::jsonlogic
