#include "platform/terminal.h"

#include <unistd.h>

namespace talmora::platform {

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

}  // namespace talmora::platform
