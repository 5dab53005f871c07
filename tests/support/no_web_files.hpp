// Native test programs that link the shell's application code serve no pages: an empty table of
// web files stands in for the generated one that only the executables carry. Include it once, in
// the test file of a program that needs it (the static libraries are linked before the table
// would be looked for, so a support source would not be picked up).
#pragma once
#include "shell/assets.hpp"

namespace quorvane::shell {

std::span<const EmbeddedAsset> embedded_assets() { return {}; }

}  // namespace quorvane::shell
