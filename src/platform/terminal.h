// Whether an output stream is an interactive terminal, and how wide it is. Safe from any
// thread.
#pragma once

#include <cstdio>

namespace talmora::platform {

[[nodiscard]] bool IsTerminal(std::FILE* stream);

// Columns of the terminal behind `stream`; 0 when it is not a terminal or does not say.
[[nodiscard]] int TerminalColumns(std::FILE* stream);

}  // namespace talmora::platform
