#include "launcher/flags.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>

#include "core/build_settings.h"
#include "core/text.h"

namespace talmora::launcher {
namespace {

enum class Kind { String, Bool, Int };

struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// In the order the usage listing shows them (sorted by name).
constexpr std::array<Flag, 4> flags{{
    {"cdn", Kind::String, "update server base URL (for local testing)"},
    {"debug", Kind::Bool, "enable WebView2 dev tools and verbose logging"},
    {"game-dir", Kind::String, "game folder (default: the folder of this exe)"},
    {"restarted-from", Kind::Int,
     "internal: pid of the launcher that relaunched us after a self-update"},
}};

const Flag* lookup(std::string_view name) {
  for (const Flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores only between digits (or after a base prefix), as number literals allow.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An integer literal with its base taken from its prefix (0b, 0o, 0x, 0 for octal);
// the error text is "parse error" or "value out of range".
std::optional<int64_t> parseInt(std::string_view s, std::string& err) {
  err = "parse error";
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::string_view digitsWithPrefix = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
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
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (n > (limit - d) / base) {
      err = "value out of range";
      return std::nullopt;
    }
    n = n * base + d;
  }
  if (underscores && !underscoreOK(digitsWithPrefix)) return std::nullopt;
  if (negative && n == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
  if (negative) return -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

std::string defaultText(const Flag& f) {
  if (f.name == "cdn") return std::string(build::UpdateURL);
  return {};
}

void set(Options& o, const Flag& f, std::string value) {
  if (f.name == "cdn") o.cdn = std::move(value);
  if (f.name == "game-dir") o.gameDir = std::move(value);
}

ParsedCommandLine fail(ParsedCommandLine out, std::string_view program, const std::string& msg) {
  out.exitStatus = 2;
  out.output = msg + "\n" + Usage(program);
  return out;
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Flag& f : flags) {
    std::string line = fmt::format("  -{}", f.name);
    if (f.kind == Kind::String) line += " string";
    if (f.kind == Kind::Int) line += " int";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.help;
    // Zero defaults (empty text, false, 0) are not shown.
    if (const std::string def = defaultText(f); !def.empty()) {
      line += fmt::format(" (default {})", core::Quote(def));
    }
    out += line + "\n";
  }
  return out;
}

ParsedCommandLine ParseCommandLine(std::span<const std::string> args, std::string_view program) {
  ParsedCommandLine out;
  out.options.cdn = std::string(build::UpdateURL);
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(std::move(out), program, "bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* f = lookup(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        out.exitStatus = 0;
        out.output = Usage(program);
        return out;
      }
      return fail(std::move(out), program, "flag provided but not defined: -" + name);
    }
    if (f->kind == Kind::Bool) {
      const std::optional<bool> b = hasValue ? parseBool(value) : std::optional<bool>(true);
      if (!b) {
        return fail(
            std::move(out), program,
            fmt::format("invalid boolean value {} for -{}: parse error", core::Quote(value), name));
      }
      out.options.debug = *b;
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(std::move(out), program, "flag needs an argument: -" + name);
    if (f->kind == Kind::Int) {
      std::string err;
      const std::optional<int64_t> n = parseInt(value, err);
      if (!n) {
        return fail(
            std::move(out), program,
            fmt::format("invalid value {} for flag -{}: {}", core::Quote(value), name, err));
      }
      out.options.restartedFrom = *n;
      continue;
    }
    set(out.options, *f, std::move(value));
  }
  return out;
}

}  // namespace talmora::launcher
