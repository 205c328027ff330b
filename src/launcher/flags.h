// The launcher's command line: four options with the usual flag rules (a dash or two,
// "=value" or the next argument, bare -debug, parsing stops at the first non-option).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talmora::launcher {

struct Options {
  std::string GameDir;        // -game-dir
  bool Debug = false;         // -debug
  std::string CDN;            // -cdn; defaults to the built-in update server URL
  int64_t RestartedFrom = 0;  // -restarted-from
};

struct ParsedCommandLine {
  launcher::Options Options;
  std::optional<int> ExitStatus;  // set when the process must end now: 0 for -h, 2 for errors
  std::string Output;             // what to write to standard error before ending
};

// `args` excludes the program name; `program` names the program in the usage listing.
[[nodiscard]] ParsedCommandLine ParseCommandLine(std::span<const std::string> args,
                                                 std::string_view program);

// "Usage of <program>:" followed by the four options, their help texts and defaults.
[[nodiscard]] std::string Usage(std::string_view program);

}  // namespace talmora::launcher
