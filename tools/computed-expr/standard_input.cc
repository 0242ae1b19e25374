/*
 * Looks for arguments given as a lone dash and fills the only one from standard input, leaving the
 * others as they are.
 */
#include "standard_input.h"

#include <iostream>
#include <iterator>
#include <vector>

namespace computed::tools {

bool ReadStandardInput(std::initializer_list<TextArgument> arguments) {
  std::vector<const TextArgument*> dashes;
  for (const TextArgument& argument : arguments) {
    if (*argument.text == kStandardInput) dashes.push_back(&argument);
  }
  // Checked before anything is read, so a refused call leaves standard input untouched.
  if (dashes.size() > 1) {
    std::cerr << "only one of " << dashes[0]->name << " and " << dashes[1]->name
              << " can be read from standard input\n";
    return false;
  }
  if (dashes.size() == 1) {
    dashes[0]->text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  return true;
}

}  // namespace computed::tools
