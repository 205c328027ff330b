/*
 * Parses command-line flags into caller-owned variables. String, Bool, Int64 and Strings each
 * register a Flag with a setter closure, replacing any flag of the same name. Parse walks the
 * arguments until the first non-flag or "--", letting parseOne consume one flag and its value, and
 * keeps the rest. A failure becomes a FlagOutcome with exit code 2 and the usage text; -help or
 * -h, when not defined, give exit code 0 with the usage. ParseInteger accepts a sign, base
 * prefixes and underscores.
 */
#include "core/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/ascii.h"
#include "core/text.h"

namespace talmora::core {
namespace {

std::optional<bool> parseBool(std::string_view s) {
  // Only these exact spellings count, so "yes" or "TRUE " is a parse error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Underscores only between digits (or after a base prefix), as number literals allow.
bool underscoreOK(std::string_view s) {
  // `saw` records the last class seen: '^' for the start, '0' for a digit, '_' for an underscore,
  // '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (AsciiLower(s[1]) == 'b' || AsciiLower(s[1]) == 'o' || AsciiLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = AsciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') ||
        (hex && AsciiLower(s[i]) >= 'a' && AsciiLower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      // An underscore must follow a digit or a prefix, so "_1" and "1__0" fail while "0x_1"
      // passes.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore is rejected, as in "1_".
  return saw != '_';
}

// Strips a base prefix from `s` and gives the base it names.
unsigned takeBase(std::string_view& s) {
  // The caller ensures `s` is not empty.
  if (s[0] != '0') return 10;
  // "0x" alone is too short, so it falls through to octal, where 'x' then fails as a digit.
  if (s.size() >= 3) {
    const std::pair<char, unsigned> prefixes[] = {{'b', 2}, {'o', 8}, {'x', 16}};
    for (auto [letter, base] : prefixes) {
      if (AsciiLower(s[1]) == letter) {
        s.remove_prefix(2);
        return base;
      }
    }
  }
  s.remove_prefix(1);
  // A bare leading zero means octal: "017" gives 15, and "0" leaves nothing to read and gives 0.
  return 8;
}

// Everything between the first pair of backquotes in `help` names the value; the quotes
// are dropped from the help text.
std::pair<std::string, std::string> valueName(const std::string& help) {
  // "write `file` here" gives the name "file" and the text "write file here".
  const size_t open = help.find('`');
  if (open == std::string::npos) return {"", help};
  const size_t close = help.find('`', open + 1);
  if (close == std::string::npos) return {"", help};
  std::string name = help.substr(open + 1, close - open - 1);
  std::string text = help.substr(0, open) + name + help.substr(close + 1);
  return {std::move(name), std::move(text)};
}

}  // namespace

Expected<int64_t> ParseInteger(std::string_view text) {
  // Made fresh on each call, so callers cannot match it with Is.
  const Error parseError = Error::New("parse error");
  std::string_view s = text;
  if (s.empty()) return Fail(parseError);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(parseError);
  const std::string_view digitsWithPrefix = s;
  const unsigned base = takeBase(s);
  // For negatives the limit is 2^63, so the smallest int64 can be parsed.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'z') {
      d = static_cast<unsigned>(AsciiLower(c) - 'a' + 10);
    } else {
      return Fail(parseError);
    }
    if (d >= base) return Fail(parseError);
    // Checked before multiplying: in base 10, once n is 922337203685477580, the digit 8 gives
    // (limit-8)/10 = 922337203685477579 < n, which is out of range.
    if (n > (limit - d) / base) return Fail(Error::New("value out of range"));
    n = n * base + d;
  }
  // Checked after the digits, on the literal with its prefix, so that "0x_1" is judged as a whole.
  if (underscores && !underscoreOK(digitsWithPrefix)) return Fail(parseError);
  // 2^63 has no positive int64 to negate, so the minimum is returned directly.
  if (negative && n == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
  if (negative) return -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

FlagSet::FlagSet(std::string program)
    : name(program), header(fmt::format("Usage of {}:\n", program)) {}

void FlagSet::define(Flag flag) {
  // A redefined name replaces the old flag and moves it to the end; Usage sorts anyway.
  std::erase_if(flags, [&](const Flag& f) { return f.name == flag.name; });
  flags.push_back(std::move(flag));
}

void FlagSet::String(std::string name, std::string* target, std::string help, Check check) {
  // A default is shown only when the target holds a value at definition time.
  std::string def = target->empty() ? "" : Quote(*target);
  define({std::move(name), Kind::String, std::move(help), std::move(def),
          [target, check = std::move(check)](std::string_view value) -> Status {
            // The check runs before the assignment, so a rejected value leaves the target
            // unchanged.
            if (check) {
              if (auto ok = check(value); !ok) return ok;
            }
            target->assign(value);
            return {};
          }});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  define({std::move(name), Kind::Bool, std::move(help), *target ? "true" : "",
          [target](std::string_view value) -> Status {
            const std::optional<bool> b = parseBool(value);
            if (!b) return Fail(Error::New("parse error"));
            *target = *b;
            return {};
          }});
}

void FlagSet::Int64(std::string name, int64_t* target, std::string help) {
  define({std::move(name), Kind::Int, std::move(help), *target == 0 ? "" : std::to_string(*target),
          [target](std::string_view value) -> Status {
            auto n = ParseInteger(value);
            if (!n) return Fail(n.error());
            *target = *n;
            return {};
          }});
}

void FlagSet::Strings(std::string name, std::vector<std::string>* target, std::string help) {
  define({std::move(name), Kind::Strings, std::move(help), "",
          [target](std::string_view value) -> Status {
            // Each occurrence appends one value, and no default is shown.
            target->emplace_back(value);
            return {};
          }});
}

void FlagSet::SetUsageHeader(std::string text) { header = std::move(text); }

const FlagSet::Flag* FlagSet::lookup(std::string_view name) const {
  for (const Flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, &Flag::name);
  std::string out = header;
  for (const Flag* f : sorted) {
    auto [value, help] = valueName(f->help);
    if (value.empty() && f->kind == Kind::String) value = "string";
    if (value.empty() && f->kind == Kind::Int) value = "int";
    if (value.empty() && f->kind == Kind::Strings) value = "value";
    std::string line = fmt::format("  -{}", f->name);
    if (!value.empty()) line += " " + value;
    // A one-letter bare flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += help;
    if (!f->defaultText.empty()) line += fmt::format(" (default {})", f->defaultText);
    out += line + "\n";
  }
  return out;
}

FlagOutcome FlagSet::UsageError(std::string_view message) const {
  return {.Exit = 2, .Output = fmt::format("{}\n{}", message, Usage())};
}

FlagOutcome FlagSet::Parse(std::span<const std::string> args) {
  rest.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // Stops at the first argument that is not a flag; a lone "-" counts as an argument.
    if (s.size() < 2 || s[0] != '-') break;
    if (s == "--") {
      ++i;
      break;
    }
    if (auto done = parseOne(args, i)) return *done;
  }
  rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::optional<FlagOutcome> FlagSet::parseOne(std::span<const std::string> args, size_t& i) {
  const std::string& s = args[i++];
  // One dash or two are treated the same.
  std::string name = s.substr(s[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return UsageError("bad flag syntax: " + s);
  }
  std::optional<std::string> value;
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  const Flag* f = lookup(name);
  if (f == nullptr) {
    // -help and -h reach here only when no flag of that name is defined.
    if (name == "help" || name == "h") return FlagOutcome{.Exit = 0, .Output = Usage()};
    return UsageError("flag provided but not defined: -" + name);
  }
  if (f->kind == Kind::Bool) {
    // A bare bool flag means true and never takes the next argument; "true" always parses, so a
    // failure means `value` was given.
    if (auto ok = f->set(value.value_or("true")); !ok) {
      return UsageError(fmt::format("invalid boolean value {} for -{}: {}", Quote(*value), name,
                                    ok.error().Message()));
    }
    return std::nullopt;
  }
  if (!value) {
    // A value flag that ends the arguments, such as a final "-name", is an error.
    if (i >= args.size()) return UsageError("flag needs an argument: -" + name);
    value = args[i++];
  }
  if (auto ok = f->set(*value); !ok) {
    return UsageError(fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name,
                                  ok.error().Message()));
  }
  return std::nullopt;
}

}  // namespace talmora::core
