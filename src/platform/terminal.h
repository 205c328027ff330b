// Whether an output stream is an interactive terminal. Safe from any thread.
#pragma once

#include <cstdio>

namespace talmora::platform {

[[nodiscard]] bool IsTerminal(std::FILE* stream);

}  // namespace talmora::platform
