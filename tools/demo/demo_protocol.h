// The line protocol the demo game speaks with the demo game server, one text line each
// way per step:
//   game: HELLO <build text>     server: WELCOME <greeting>
//   game: PING <n>               server: PONG <n>
//   game: BYE                    server: BYE (and closes)
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace talmora::demo {

// The server's answer to one line from a game on `port`.
[[nodiscard]] inline std::string Answer(std::string_view line, unsigned short port) {
  if (line.starts_with("HELLO")) {
    return "WELCOME to the Talmora demo server on port " + std::to_string(port) + ", " +
           std::string(line.substr(line.find(' ') == std::string_view::npos ? line.size()
                                                                            : line.find(' ') + 1));
  }
  if (line.starts_with("PING")) return "PONG" + std::string(line.substr(4));
  if (line == "BYE") return "BYE";
  return "ERR unknown command";
}

}  // namespace talmora::demo
