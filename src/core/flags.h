// Command-line flags with one set of rules for every program of the project: "-name" or
// "--name"; the value after "=" or in the next argument; a bare boolean flag means true
// and never takes the next argument; parsing stops at the first argument that is not a
// flag, or after "--"; -h or -help asks for the usage. A FlagSet belongs to one thread,
// and the targets it writes must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talmora::core {

// What a parse came to. When Exit is set the program ends now with that status after
// writing Output to standard error: 0 when help was asked for, 2 for a usage error.
struct FlagOutcome {
  std::optional<int> Exit;
  std::string Output;
};

class FlagSet {
 public:
  // Judges a string flag's value as it is set; an error is a usage error naming the flag.
  using Check = std::function<Status(std::string_view value)>;

  // `name` names the program (or the program and subcommand) in "Usage of <name>:".
  explicit FlagSet(std::string name);

  // Each flag writes to its target as it is parsed; the target's value when the flag is
  // defined is its default, shown in the usage unless it is empty, false or 0. A word in
  // backquotes inside `help` names the value in the usage: "signing key `KEYFILE`".
  void String(std::string name, std::string* target, std::string help, Check check = {});
  void Bool(std::string name, bool* target, std::string help);
  void Int64(std::string name, int64_t* target, std::string help);
  // A flag that may be given many times; each value is appended to the target.
  void Strings(std::string name, std::vector<std::string>* target, std::string help);

  // Replaces the usage's first line, "Usage of <name>:".
  void SetUsageHeader(std::string header);

  [[nodiscard]] FlagOutcome Parse(std::span<const std::string> args);
  // The arguments after the flags, once Parse has run.
  [[nodiscard]] const std::vector<std::string>& Args() const { return rest; }
  // The header, then every flag sorted by name with its help and default.
  [[nodiscard]] std::string Usage() const;
  // A usage error found after parsing, such as a missing flag or argument: exit status 2,
  // the message and the usage.
  [[nodiscard]] FlagOutcome UsageError(std::string_view message) const;

 private:
  enum class Kind { String, Bool, Int, Strings };
  struct Flag {
    std::string name;
    Kind kind;
    std::string help;
    std::string defaultText;  // empty: not shown
    std::function<Status(std::string_view)> set;
  };

  void define(Flag flag);
  [[nodiscard]] const Flag* lookup(std::string_view name) const;
  // Parses one flag at args[i], advancing i; a set outcome ends the parse.
  [[nodiscard]] std::optional<FlagOutcome> parseOne(std::span<const std::string> args, size_t& i);

  std::string name;
  std::string header;
  std::vector<Flag> flags;
  std::vector<std::string> rest;
};

// An integer written as a program text would write it: an optional sign, then decimal, or
// octal after "0" or "0o", binary after "0b", hexadecimal after "0x"; "_" may separate
// digits. The error text is "parse error" or "value out of range".
[[nodiscard]] Expected<int64_t> ParseInteger(std::string_view text);

}  // namespace talmora::core
