#pragma once

namespace computed::expr::formula {

// Whether `c` is a Unicode letter (categories Lu, Ll, Lt, Lm, Lo).
bool IsLetter(char32_t c);

}  // namespace computed::expr::formula
