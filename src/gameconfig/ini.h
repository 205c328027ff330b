// Line-preserving edits of the game's INI file. The file is bytes: every line keeps its own
// ending, a byte order mark stays, and only the edited line changes. Pure functions; safe
// from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talmora::gameconfig {

// The value of `key` in `section` (names compared under simple case folding), or nothing
// when the key is absent. Only the first occurrence counts; keys above every header belong
// to no section.
[[nodiscard]] std::optional<std::string> Get(std::string_view bytes, std::string_view section,
                                             std::string_view key);

// `bytes` with `key` of `section` set to `value`. An existing key keeps its spelling and the
// blanks before "="; a missing key goes after the section's last non-blank line; a missing
// section is appended. Setting the current value gives back `bytes` unchanged.
[[nodiscard]] std::string Set(std::string_view bytes, std::string_view section,
                              std::string_view key, std::string_view value);

// Internal to this module and its tests.

// One line: its content and its terminator ("\r\n", "\n", or "" for a last line without
// one). Both view the caller's bytes or constants, never owned text.
struct line {
  std::string_view text;
  std::string_view eol;
};

// Cuts at every line feed; a carriage return right before it belongs to the terminator.
[[nodiscard]] std::vector<line> split(std::string_view bytes);
// Exactly the bytes that `split` was given.
[[nodiscard]] std::string join(const std::vector<line>& lines);

// The name of a "[name]" header (byte order mark and blanks ignored), or nothing.
[[nodiscard]] std::optional<std::string_view> sectionName(std::string_view text);

struct keyValueLine {
  std::string_view key;    // trimmed
  std::string_view value;  // trimmed; there are no inline comments
  size_t equals;           // position of the first "=" in the untrimmed text
};
// A "key=value" line; comments, headers and blank lines are none.
[[nodiscard]] std::optional<keyValueLine> keyValue(std::string_view text);

struct location {
  std::ptrdiff_t idx = -1;     // the key's line, or -1
  std::ptrdiff_t secEnd = -1;  // where a new key of the section goes, or -1 without section
};
[[nodiscard]] location find(const std::vector<line>& lines, std::string_view section,
                            std::string_view key);

// The ending of the first terminated line; "\r\n" when no line has one.
[[nodiscard]] std::string_view detectEOL(const std::vector<line>& lines);

// `lines` with `added` at position `at`; a formerly last line before it gets `eol`.
[[nodiscard]] std::vector<line> insert(std::vector<line> lines, size_t at, line added,
                                       std::string_view eol);

}  // namespace talmora::gameconfig
