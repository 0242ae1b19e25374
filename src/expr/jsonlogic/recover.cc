#include "expr/jsonlogic/recover.h"

#include "expr/jsonlogic/first_value.h"
#include "expr/jsonlogic/jsonlogic.h"
#include "util/format.h"

namespace computed::expr::jsonlogic {

RecoverResult jsonlogicApplyWithRecoverInterface(std::string_view rule, std::string_view data, const Limits& limits,
                                                 std::string* written) {
  std::string buffer;
  auto status = Apply(rule, data, buffer, limits);
  if (written != nullptr) *written = buffer;
  RecoverResult result;
  if (!status) {
    if (IsAborted(status.error())) {
      result.completed = false;
    } else {
      result.error = util::Wrapf(status.error(), kApplyFailedMessage, status.error().Text());
    }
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
